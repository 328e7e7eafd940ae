/*
 * Turns each URL the player wants to fetch into a prepared request: links are resolved through the
 * API, API addresses get a token and device headers, and the rest pass through unchanged. A link
 * is looked for in the cache, then among remembered failures, and only then asked for, with
 * simultaneous callers for the same key sharing one lookup. The lookup runs as a task of its own,
 * stores its result in the cache or the failure memory, and then fills the cell its callers wait
 * on. The link cache has a lock that is awaited, while the map of running lookups has a plain
 * mutex that is not held across a suspension.
 */
#include "playback/interceptor.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "net/net_guard.h"
#include "playback/link_urls.h"
#include "shell/build_config.h"
#include "shell/config.h"
#include "storage/storage.h"
#include "utils/log.h"

namespace playback {

using player::Err;
using player::Error;
using player::Result;
using player::net::PreparedRequest;
using player::net::RequestKind;
using player::rt::Task;

namespace {

PreparedRequest plain(std::string url) {
  PreparedRequest r;
  r.url = std::move(url);
  return r;
}

const std::string& player_user_agent() {
  static const std::string ua =
      fmt::format("{}/{} {} {}", "QuellmontConsole", build_config::kVersion, "(Linux)", "embedded-player");
  return ua;
}

}  // namespace

// Makes space for one more entry: expired links go first, and only if that is not enough does the
// one that expires soonest. With cap 2 and expiries 100 and 200, at time 150 the first is dropped
// as expired; at time 50 neither is, so the one at 100 is evicted.
void make_room(std::unordered_map<std::string, CachedLink>& links, player::rfc3339::Nanos now, std::size_t cap) {
  if (links.size() < cap) return;
  // An entry whose time equals `now` counts as expired.
  std::erase_if(links, [now](const auto& kv) { return !(kv.second.valid_until > now); });
  // The empty test matters for a cap of 0, where min_element would return end() and erasing that
  // is undefined.
  if (links.empty() || links.size() < cap) return;
  auto first = std::min_element(links.begin(), links.end(), [](const auto& a, const auto& b) {
    return a.second.valid_until < b.second.valid_until;
  });
  links.erase(first);
}

// Instances must be owned by a shared_ptr, because resolve_link calls shared_from_this to keep the
// object alive during a lookup.
std::shared_ptr<PlaybackInterceptor> PlaybackInterceptor::create(std::shared_ptr<TokenSource> auth,
                                                                 std::shared_ptr<Api> api, SharedState state,
                                                                 InterceptorOptions options) {
  return std::shared_ptr<PlaybackInterceptor>(
      new PlaybackInterceptor(std::move(auth), std::move(api), std::move(state), std::move(options)));
}

// guard_ and origin_ read the member api_, since the parameter has been moved from, and failures_
// reads options_ likewise. Members initialise in declaration order, so api_ and options_ must stay
// declared ahead of their users.
PlaybackInterceptor::PlaybackInterceptor(std::shared_ptr<TokenSource> auth, std::shared_ptr<Api> api,
                                         SharedState state, InterceptorOptions options)
    : auth_(std::move(auth)),
      api_(std::move(api)),
      state_(std::move(state)),
      guard_(api_->client()->guard()),
      origin_(urls::origin_of(api_->client()->base_url())),
      options_(std::move(options)),
      failures_(options_.steady_now ? options_.steady_now : net_guard::SteadyNow([] { return std::chrono::steady_clock::now(); })) {}

player::rfc3339::Nanos PlaybackInterceptor::utc_now() const {
  if (options_.utc_now) return options_.utc_now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Task<Result<PreparedRequest>> PlaybackInterceptor::intercept(std::string url, RequestKind kind) {
  const urls::Classified c = urls::classify(url, origin_);
  // The default for a URL that is neither a link nor an API address: same URL, no added headers,
  // so the token is not sent there.
  Result<PreparedRequest> r = plain(url);
  if (c.route == urls::Route::Link) {
    auto resolving = resolve_link(c.link.id, std::string(c.link.rest));
    r = co_await std::move(resolving);
  } else if (c.route == urls::Route::Api) {
    // Passes a copy, because the log lines below still need the original URL.
    auto preparing = with_quellmont_headers(url);
    r = co_await std::move(preparing);
  }
  if (r.ok()) {
    QM_DEBUG(kTarget, "interceptor {} in={} -> {} ({} hdrs)", player::net::kind_name(kind), urls::log_form(url),
             urls::log_form(r->url), r->headers.size());
  } else {
    QM_WARN(kTarget, "interceptor {} in={} -> ERR {}", player::net::kind_name(kind), urls::log_form(url),
            r.error().full());
  }
  co_return r;
}

Task<Result<PreparedRequest>> PlaybackInterceptor::with_quellmont_headers(std::string url) {
  const net_guard::Family family = net_guard::family_of(url);
  auto pacing = guard_.wait_turn(family, net_guard::file_name(url));
  co_await std::move(pacing);
  // Checked after the wait, so a refusal that began while this request was waiting its turn still
  // stops it, before a token is asked for.
  if (auto blocked = guard_.refusal(family)) co_return Err(blocked->to_error());

  auto ensuring = auth_->ensure_token();
  Result<std::string> token = co_await std::move(ensuring);
  if (!token.ok()) co_return Err(Error::format("ensure_token: {}", token.error().full()));

  std::string device_id, language;
  bool hdr = false, switching = false;
  {
    // The settings are copied inside this block so that the state lock is released before the
    // request is built. The device id is obtained under the same lock, as ensure_device_id works
    // on the locked state.
    auto locking = state_->lock();
    auto st = co_await std::move(locking);
    device_id = storage::ensure_device_id(*st);
    language = st->language.value_or("en");
    hdr = st->preferred_hdr;
    switching = st->preferred_switching;
  }

  PreparedRequest out;
  out.headers.reserve(10);
  out.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
  out.headers.emplace_back("Accept-Language", std::move(language));
  out.headers.emplace_back("User-Agent", player_user_agent());
  for (auto& [name, value] : config::device_headers(device_id)) out.headers.emplace_back(name, std::move(value));
  // The manifest query carries the user's switching and HDR choices; other URLs are moved through
  // as they are. This stays the last use of `url`.
  out.url = urls::wants_manifest_query(url) ? urls::with_manifest_query(url, switching, hdr) : std::move(url);
  co_return out;
}

Task<Result<PreparedRequest>> PlaybackInterceptor::resolve_link(std::int32_t id, std::string rest) {
  // The key joins id and rest, so two files under the same link id are cached, remembered as
  // failed and looked up separately.
  const std::string key = urls::link_key(id, rest);
  const auto now = utc_now();
  {
    auto locking = links_mu_.lock();
    auto lock = co_await std::move(locking);
    auto it = links_.find(key);
    // A link must outlast the margin, not just the present moment, so that it does not expire
    // between this answer and the fetch. One that falls inside the margin is looked up again
    // although it is still valid.
    if (it != links_.end() && it->second.valid_until > now + kLinkMargin) co_return plain(it->second.link);
  }
  // A recent failure is answered from memory, so a player that keeps retrying does not repeat the
  // API call until the entry runs out.
  if (auto remembered = failures_.get(key)) co_return Err(Error::format("Link API (remembered): {}", *remembered));

  const auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(flights_mu_);
    // Creates an empty slot for the first caller; later callers find the same Flight. The local
    // shared_ptr keeps it alive once the map entry is erased.
    auto& slot = flights_[key];
    if (!slot) slot = std::make_shared<Flight>();
    flight = slot;
  }
  // The cell's filler starts the lookup, outside the map's lock. Its own
  // task: a caller cancelled by its time limit leaves the lookup running,
  // and the next filler joins the same task.
  auto join = [self = shared_from_this(), ex, flight, key, id, rest]() -> Task<Outcome> {
    if (!flight->task) flight->task = player::rt::spawn(ex, run_lookup(self, key, id, rest, flight), kTarget);
    auto joining = flight->task->join();
    auto joined = co_await std::move(joining);
    // A task that ended without a value becomes a failure text in the outcome, so waiting callers
    // get an error and not a hang.
    if (!joined.ok()) co_return Outcome(std::string("lookup ended early: ") + joined.error().message);
    co_return std::move(joined).value();
  };
  auto waiting = flight->cell.get_or_init(join);
  // The reference points into the flight's cell and is still read after the erase below; `flight`
  // keeps it valid.
  std::reference_wrapper<const Outcome> outcome = co_await std::move(waiting);
  {
    std::lock_guard lock(flights_mu_);
    auto it = flights_.find(key);
    // Erases only its own flight: the lookup may have removed this one already and a later caller
    // may have put a new one under the same key.
    if (it != flights_.end() && it->second == flight) flights_.erase(it);
  }
  if (const auto* failure = std::get_if<std::string>(&outcome.get())) co_return Err(Error::format("Link API: {}", *failure));
  co_return plain(std::get<CachedLink>(outcome.get()).link);
}

// `self` and `flight` are held by value, so the interceptor and the cell outlive callers that have
// given up.
Task<PlaybackInterceptor::Outcome> PlaybackInterceptor::run_lookup(std::shared_ptr<PlaybackInterceptor> self,
                                                                   std::string key, std::int32_t id, std::string rest,
                                                                   std::shared_ptr<Flight> flight) {
  auto asking = self->api_->link(id, rest);
  Result<api::models::LinkResponse> answer = co_await std::move(asking);
  Outcome outcome;
  if (!answer.ok()) {
    // The error text goes through redact_ref with this id and rest before it is remembered,
    // returned or logged.
    outcome = urls::redact_ref(answer.error().full(), id, rest);
  } else if (!urls::is_fetchable_link(answer->link, self->options_.allow_http)) {
    outcome = std::string("link is not an http(s) URL");
  } else {
    auto valid = player::rfc3339::parse(answer->valid_until);
    // An expiry time that cannot be parsed does not reject the link; it gets the fallback validity
    // counted from now.
    outcome = CachedLink{std::move(answer->link), valid.ok() ? *valid : self->utc_now() + kFallbackValidity};
  }
  // Cache or failure memory is written before the cell is set and the flight removed, so whoever
  // comes after the flight has gone finds the answer there.
  if (const auto* failure = std::get_if<std::string>(&outcome)) {
    self->failures_.put(key, kFailureTtl, *failure);
  } else {
    auto inserting = self->insert_link(key, std::get<CachedLink>(outcome));
    co_await std::move(inserting);
  }
  // Sets the cell from the lookup itself, so the answer is in place even when the caller that was
  // filling it was cancelled.
  flight->cell.set(outcome);
  {
    // Also when every caller gave up waiting: the map only holds running flights.
    std::lock_guard lock(self->flights_mu_);
    auto it = self->flights_.find(key);
    if (it != self->flights_.end() && it->second == flight) self->flights_.erase(it);
  }
  co_return outcome;
}

Task<void> PlaybackInterceptor::insert_link(std::string key, CachedLink link) {
  // The time is read before waiting for the lock, so expiry is judged by the moment the insert was
  // asked for.
  const auto now = utc_now();
  auto locking = links_mu_.lock();
  auto lock = co_await std::move(locking);
  make_room(links_, now, kMaxLinks);
  links_.insert_or_assign(std::move(key), std::move(link));
}

std::size_t PlaybackInterceptor::cached_links() {
  auto lock = links_mu_.try_lock();
  // Does not wait: 0 can mean that the lock was taken, not only that the cache is empty.
  return lock ? links_.size() : 0;
}

std::size_t PlaybackInterceptor::flights_in_progress() const {
  std::lock_guard lock(flights_mu_);
  return flights_.size();
}

}  // namespace playback
