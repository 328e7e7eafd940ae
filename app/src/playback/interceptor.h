// PlaybackInterceptor: the application's RequestInterceptor, built once at
// the first open of a title and kept by the player's media HTTP client for
// the rest of the run.
//
// Each request is sorted by its URL alone (playback/link_urls.h):
// - a media link reference ("{id}:{ref}", or the last path segment of a URL
//   on the API origin) is resolved through the Link API (resolve_link) and
//   fetched from the media host without headers;
// - a request on the API origin is admitted by the API client's guard
//   (pacing, then the budget and breaker checks; no permit, no outcome) and
//   gets ten headers in this order: Authorization "Bearer {token}",
//   Accept-Language (state `language`, "en" when unset), User-Agent
//   "QuellmontConsole/{version} (Linux) embedded-player", the seven device
//   headers; a manifest URL also gets the manifest query from the state's
//   `preferred_switching` and `preferred_hdr`;
// - anything else passes unchanged with no headers.
// Every request logs one line (target "quellmont_desktop::quellmont_interceptor"):
// debug "interceptor {kind} in={url} -> {url} ({n} hdrs)" or warning
// "interceptor {kind} in={url} -> ERR {text}", URLs in urls::log_form.
//
// resolve_link: the key is "{id}:{ref}". A cached link is used while its
// valid-until lies more than 5 s ahead; a failure is remembered for 20 s
// ("Link API (remembered): {text}"); concurrent lookups of one key share one
// Link API call, run as a task of its own so that a caller that gives up
// (the client's interceptor time limit) neither cancels nor repeats it: the
// flight task fills the cache or the failure memory itself. Failures read
// "Link API: {text}" with the reference shown as "{id}:…". An unreadable
// "validUntil" keeps the link for 30 s; a link that is not absolute https
// (http only with allow_http) with a host is remembered as the failure
// "link is not an http(s) URL". The cache holds at most 512 links: at the
// cap the expired go first, then the one that expires first.
//
// Threads: intercept runs on any runtime worker, many at a time. The state's
// mutex is held only to copy fields; the cache's async mutex, the failure
// memory and the flight map are never held across the Link API call. Hold
// through the shared handle: flight tasks keep it alive until they end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "api/api_client.h"
#include "api/api_facade.h"
#include "api/token_source.h"
#include "net/interceptor.h"
#include "net/neg_cache.h"
#include "rt/join_handle.h"
#include "rt/mutex.h"
#include "rt/once_cell.h"
#include "rt/task.h"
#include "utils/rfc3339.h"
#include "utils/result.h"

namespace playback {

struct InterceptorOptions {
  // The player's client fetches plain http too (local tests only).
  bool allow_http = false;
  // Wall clock for valid-until checks; empty: the system clock.
  std::function<player::rfc3339::Nanos()> utc_now;
  // Monotonic clock of the failure memory; empty: steady_clock.
  net_guard::SteadyNow steady_now;
};

struct CachedLink {
  std::string link;
  player::rfc3339::Nanos valid_until;
};

// Room for one more link: at `cap` entries or more the entries not valid
// strictly after `now` go; when still at the cap, the one with the earliest
// valid-until goes.
void make_room(std::unordered_map<std::string, CachedLink>& links, player::rfc3339::Nanos now, std::size_t cap);

class PlaybackInterceptor final : public player::net::RequestInterceptor,
                                  public std::enable_shared_from_this<PlaybackInterceptor> {
 public:
  static constexpr std::size_t kMaxLinks = 512;
  static constexpr std::chrono::seconds kLinkMargin{5};
  static constexpr std::chrono::seconds kFailureTtl{20};
  static constexpr std::chrono::seconds kFallbackValidity{30};
  static constexpr const char* kTarget = "quellmont_desktop::quellmont_interceptor";

  // The guard is the API client's (api->client()->guard()); the API origin
  // is that of the client's base URL.
  static std::shared_ptr<PlaybackInterceptor> create(std::shared_ptr<TokenSource> auth, std::shared_ptr<Api> api,
                                                     SharedState state, InterceptorOptions options = {});

  player::rt::Task<player::Result<player::net::PreparedRequest>> intercept(std::string url,
                                                                            player::net::RequestKind kind) override;

  // The service API branch: admission, token, state, headers, manifest query.
  player::rt::Task<player::Result<player::net::PreparedRequest>> with_quellmont_headers(std::string url);
  // The media URL of a link reference (no headers, plain GET).
  player::rt::Task<player::Result<player::net::PreparedRequest>> resolve_link(std::int32_t id, std::string rest);

  // For tests and diagnostics.
  std::size_t cached_links();
  std::size_t flights_in_progress() const;

 private:
  // A lookup's result: the link, or the failure text (reference redacted).
  using Outcome = std::variant<CachedLink, std::string>;
  struct Flight {
    player::rt::OnceCell<Outcome> cell;
    std::optional<player::rt::JoinHandle<Outcome>> task;  // only the cell's current filler
  };

  PlaybackInterceptor(std::shared_ptr<TokenSource> auth, std::shared_ptr<Api> api, SharedState state,
                      InterceptorOptions options);
  player::rfc3339::Nanos utc_now() const;
  static player::rt::Task<Outcome> run_lookup(std::shared_ptr<PlaybackInterceptor> self, std::string key,
                                              std::int32_t id, std::string rest, std::shared_ptr<Flight> flight);
  player::rt::Task<void> insert_link(std::string key, CachedLink link);

  std::shared_ptr<TokenSource> auth_;
  std::shared_ptr<Api> api_;
  SharedState state_;
  net_guard::Guard& guard_;
  std::string origin_;
  InterceptorOptions options_;

  player::rt::AsyncMutex links_mu_;
  std::unordered_map<std::string, CachedLink> links_;  // links_mu_
  net_guard::NegCache<std::string> failures_;
  mutable std::mutex flights_mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // flights_mu_
};

}  // namespace playback
