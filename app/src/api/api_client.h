// ApiClient: the application's client of the service's REST API. One per
// process, built by the back end and shared by every controller.
//
// Every request carries, in this order: Authorization "Bearer {token}",
// Accept-Language (the state's `language`, "en" when unset), User-Agent
// (http::user_agent()), the seven device headers of config::device_headers,
// then the body headers of a request with a body. Each attempt is admitted
// by the client's Guard (device-management paths go past it) and sent through
// the application balancer.
//
// GETs (get, get_fetched): a client error of the same path seen in the last
// 8 s is answered from memory; overlapping GETs of one path (the exact text,
// case and query included) share one run of at most three attempts: 408 and
// 429 are retried at once, 5xx other than 501 and transport failures after
// net_guard::backoff(n, 4 s); refusals are never retried.
//
// Calls with a body (call, send_unit and its wrappers): one attempt, no
// memory, no coalescing.
//
// Threads: every operation may run from any runtime task at once. The flight
// map and the negative cache have their own short locks, never held across a
// wait; the application state is locked only to copy the language, test the
// token or create the device id. The client must outlive its operations (hold
// it through its shared handle). Log target "quellmont_desktop::http".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/models/api_models.h"
#include "api/token_source.h"
#include "net/api_types.h"
#include "net/balancer.h"
#include "net/http_error.h"
#include "net/neg_cache.h"
#include "net/net_guard.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/once_cell.h"
#include "rt/task.h"
#include "storage/app_state.h"
#include "utils/json.h"
#include "utils/result.h"

using SharedState = std::shared_ptr<player::rt::AsyncLocked<AppState>>;

struct GetOptions {
  // A 404 is an expected answer (an optional resource): it still fails the
  // GET and is remembered, but the guard counts it neither toward its 4xx
  // budget nor as a failure of the family.
  bool expect_not_found = false;
};

// What a request sends as its body.
struct Body {
  enum class Kind : std::uint8_t { None, Empty, Json };
  Kind kind = Kind::None;
  std::string json;  // Json only: compact JSON text

  static Body none() { return {}; }
  static Body empty() { return {Kind::Empty, {}}; }
  static Body of_json(const player::json::Value& v);
};

// What tests and the back end may change; defaults are the real ones.
struct ApiClientConfig {
  std::string base_url;  // empty: "https://" + build host + "/api/"
  net_guard::Clock clock = net_guard::Clock::real();
  std::function<std::int64_t()> unix_now;                    // wall seconds; empty: system clock
  std::function<player::Status(const AppState&)> save_state;  // empty: storage::save
};

// The map of GETs in flight: one shared result per path while it runs.
class Flights {
 public:
  using Cell = player::rt::OnceCell<Attempt>;
  // A copy of the result of key's flight; `work` (a callable returning
  // Task<Attempt>) runs only when this caller holds the right to fill.
  template <class Work>
  player::rt::Task<Attempt> run(std::string key, Work work);
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Cell>> map_;  // mu_
};

class ApiClient {
 public:
  static constexpr std::chrono::seconds kNegativeTtl{8};
  static constexpr std::uint32_t kMaxAttempts = 3;
  // Most answer body bytes of one request; a longer answer fails at the
  // limit ("answer body exceeds the limit of … bytes") and is not retried.
  static constexpr std::uint64_t kBodyLimit = 16ull << 20;

  static std::shared_ptr<ApiClient> create(balancer::Balancer balancer, std::shared_ptr<TokenSource> auth,
                                           SharedState state, ApiClientConfig config = {});
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // The answer of any status; errors: the sign-in error unchanged, or a
  // NoAnswer's error.
  player::rt::Task<player::Result<Fetched>> get_fetched(std::string path, GetOptions options = {});

  // The 2xx answer read with `read` (Result<T>(const json::Value&)); a
  // non-2xx answer is http::error_from; a body that does not fit fails with
  // "parsing JSON from {path}: {body, cut}" over the reader's error.
  template <class T, class Reader>
  player::rt::Task<player::Result<T>> get(std::string path, Reader read, GetOptions options = {});
  // The same with json::read_as<T> (bool, strings, numbers, vectors of them).
  template <class T>
  player::rt::Task<player::Result<T>> get(std::string path) {
    auto read = [](const player::json::Value& v) { return player::json::read_as<T>(v); };
    return get<T>(std::move(path), read);
  }
  // An answer model (api/models read_answer<T>) read from the body parsed once.
  template <class T>
  player::rt::Task<player::Result<T>> get_answer(std::string path, GetOptions options = {}) {
    auto read = [](const player::json::Value& v) { return api::models::read_answer<T>(v); };
    return get<T>(std::move(path), read, options);
  }
  // A 404 (expected, see GetOptions) gives nothing instead of an error.
  template <class T, class Reader>
  player::rt::Task<player::Result<std::optional<T>>> get_optional(std::string path, Reader read);

  // One attempt of any method; the status is not judged.
  player::rt::Task<player::Result<CallAnswer>> call(std::string method, std::string path,
                                                    std::optional<player::json::Value> body);
  // call with this access token rather than the session's: a session's
  // last request after the session itself is gone.
  player::rt::Task<player::Result<CallAnswer>> call_as(std::string token, std::string method, std::string path,
                                                       std::optional<player::json::Value> body);
  // One attempt; 2xx is success, any other answer the http::error_from error.
  player::rt::Task<player::Status> send_unit(std::string method, std::string path, Body body);
  player::rt::Task<player::Status> delete_unit(std::string path) { return send_unit("DELETE", std::move(path), Body::none()); }
  player::rt::Task<player::Status> post_json_unit(std::string path, const player::json::Value& body) {
    return send_unit("POST", std::move(path), Body::of_json(body));
  }
  // PUT with an empty body (Content-Length 0).
  player::rt::Task<player::Status> put_empty_unit(std::string path) { return send_unit("PUT", std::move(path), Body::empty()); }

  // One attempt with the token given. The family serves device-management
  // requests, which are not admitted by the guard; others take theirs from
  // the path. `expected_404`: see GetOptions.
  player::rt::Task<Attempt> send_once(std::string method, std::string path, std::string token, Body body,
                                      net_guard::Family family, bool expected_404 = false);

  // The device id sent with every request; created and saved on first need,
  // then fixed for the run. Never fails (a failed save is a warning).
  player::rt::Task<std::string> device_id();
  // The access token's expiry (Unix seconds) once it stays valid for at
  // least margin_secs, refreshing the session first when needed (once for
  // concurrent callers). Errors: the refresh's error, or "no session".
  player::rt::Task<player::Result<std::int64_t>> fresh_token_expiry(std::int64_t margin_secs);
  // Renews the session now, however long its access token has left: the
  // service refused that token. The refresh's error when it failed.
  player::rt::Task<player::Status> renew_session();
  // A session is stored (a refused refresh removes it).
  player::rt::Task<bool> has_session();

  // Woken when an answer outside "Device/" and "WatchParty/" reports the
  // device limit; one stored wake-up at most.
  player::rt::Notify& device_limit() { return device_limit_; }
  net_guard::Guard& guard() { return guard_; }
  const std::string& base_url() const { return base_url_; }
  // For tests and diagnostics.
  std::size_t flights_in_progress() const { return flights_.size(); }

 private:
  ApiClient(balancer::Balancer balancer, std::shared_ptr<TokenSource> auth, SharedState state, ApiClientConfig config);
  player::rt::Task<Attempt> get_with_retry(std::string path, std::string token, GetOptions options);
  player::rt::Task<player::Result<Fetched>> send_with_token(std::string method, std::string path, Body body);
  std::int64_t unix_now() const;

  const std::string base_url_;
  balancer::Balancer balancer_;
  std::shared_ptr<TokenSource> auth_;
  SharedState state_;
  ApiClientConfig config_;
  player::rt::Notify device_limit_;
  net_guard::Guard guard_;
  player::rt::OnceCell<std::string> device_id_cell_;
  Flights flights_;
  net_guard::NegCache<Fetched> neg_cache_;
};

namespace api_detail {
// The body read as one JSON value, or the "parsing JSON from" error.
player::Result<player::json::Value> parse_body(std::string_view path, const Fetched& f);
// A reader's error under the "parsing JSON from {path}: {body}" context.
player::Error read_failure(std::string_view path, const Fetched& f, player::Error cause);
}  // namespace api_detail

// ---- templates ----

template <class Work>
player::rt::Task<Attempt> Flights::run(std::string key, Work work) {
  std::shared_ptr<Cell> cell;
  {
    std::lock_guard lock(mu_);
    auto& slot = map_[key];
    if (!slot) slot = std::make_shared<Cell>();
    cell = slot;
  }
  auto filling = cell->get_or_init(std::move(work));
  std::reference_wrapper<const Attempt> filled = co_await std::move(filling);
  Attempt copy = filled.get();
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end() && it->second == cell) map_.erase(it);
  }
  co_return copy;
}

template <class T, class Reader>
player::rt::Task<player::Result<T>> ApiClient::get(std::string path, Reader read, GetOptions options) {
  auto fetching = get_fetched(path, options);
  player::Result<Fetched> f = co_await std::move(fetching);
  if (!f.ok()) co_return player::Err(std::move(f).error());
  if (f->status < 200 || f->status > 299) co_return player::Err(http::error_from(*f, path));
  auto value = api_detail::parse_body(path, *f);
  if (!value.ok()) co_return player::Err(std::move(value).error());
  player::Result<T> r = read(*value);
  if (!r.ok()) co_return player::Err(api_detail::read_failure(path, *f, std::move(r).error()));
  co_return r;
}

template <class T, class Reader>
player::rt::Task<player::Result<std::optional<T>>> ApiClient::get_optional(std::string path, Reader read) {
  auto fetching = get_fetched(path, GetOptions{.expect_not_found = true});
  player::Result<Fetched> f = co_await std::move(fetching);
  if (!f.ok()) co_return player::Err(std::move(f).error());
  if (f->status == 404) co_return std::optional<T>();
  if (f->status < 200 || f->status > 299) co_return player::Err(http::error_from(*f, path));
  auto value = api_detail::parse_body(path, *f);
  if (!value.ok()) co_return player::Err(std::move(value).error());
  player::Result<T> r = read(*value);
  if (!r.ok()) co_return player::Err(api_detail::read_failure(path, *f, std::move(r).error()));
  co_return std::optional<T>(std::move(r).value());
}
