/*
 * Holds the handle of the current watch-party session, at most one, behind session_mu_, and turns
 * room actions into REST calls. Starting swaps in a new handle and spawns a session that owns the
 * receiving end of its control channel and shares the handle's host and timeline cells. Leaving
 * has two steps: the handle is taken out under the lock, then the REST call runs on it with the
 * lock released. A generation number identifies one session and the account epoch marks when an
 * account ended, so late work can tell that its session or account is gone.
 */
#include "party/watch_party.h"

#include <fmt/format.h>

#include "api/api_client.h"
#include "api/models/api_models_fields.h"
#include "party/rest_answers.h"
#include "player/player.h"
#include "utils/log.h"

namespace party {

namespace json = player::json;
using player::rt::Task;

std::string segment(std::string_view id) { return api::path_segment(id); }

std::shared_ptr<WatchParty> WatchParty::create(Parts parts) {
  return std::shared_ptr<WatchParty>(new WatchParty(std::move(parts)));
}

bool WatchParty::active() const {
  std::lock_guard lock(session_mu_);
  return session_.has_value();
}

std::optional<std::string> WatchParty::room_id() const {
  std::lock_guard lock(session_mu_);
  if (!session_) return std::nullopt;
  return session_->room_id;
}

// Empty in two cases: no session, or a session whose timeline cell holds no value yet, as it does
// right after start_for creates it.
std::optional<TimelineState> WatchParty::timeline() const {
  std::lock_guard lock(session_mu_);
  if (!session_ || !session_->timeline) return std::nullopt;
  auto t = session_->timeline->get();
  if (!t) return std::nullopt;
  return t->state;
}

std::optional<control::Timeline> WatchParty::timeline_now() const {
  std::lock_guard lock(session_mu_);
  if (!session_ || !session_->timeline) return std::nullopt;
  return session_->timeline->get();
}

std::optional<SessionHandle> WatchParty::replace_session(SessionHandle h) {
  std::lock_guard lock(session_mu_);
  // The move leaves session_ engaged with a moved-from handle; the assignment below overwrites it
  // before the lock is released.
  std::optional<SessionHandle> old = std::move(session_);
  session_ = std::move(h);
  return old;
}

// The generation check keeps a late cleanup from removing a successor: if session 4 finishes after
// session 5 was installed, clear_session_of(4) returns false and leaves 5 in place.
bool WatchParty::clear_session_of(std::uint64_t generation) {
  std::optional<SessionHandle> gone;  // dropped after the unlock
  {
    std::lock_guard lock(session_mu_);
    if (session_ && session_->generation == generation) gone = std::exchange(session_, std::nullopt);
  }
  return gone.has_value();
}

bool WatchParty::is_current(std::uint64_t generation) const {
  std::lock_guard lock(session_mu_);
  return session_ && session_->generation == generation;
}

void WatchParty::reset_rate() const {
  if (parts_.player) parts_.player->stats()->rate.millionths.store(0);  // 0 is exactly 1.0
}

void WatchParty::start(Room room, std::optional<InitialCmd> initial) {
  (void)start_for(account_epoch_.load(), std::move(room), initial);
}

// Returns false, with nothing installed or spawned, when the account ended after the caller read
// the epoch: read 3, take(true) makes it 4, start_for(3) is refused. The comparison must stay
// under session_mu_, where take increments the epoch, or an account end could slip in between
// check and install.
bool WatchParty::start_for(std::uint64_t epoch, Room room, std::optional<InitialCmd> initial) {
  auto [tx, rx] = player::rt::unbounded_channel<SessionCtl>();
  auto is_host = std::make_shared<SharedCell<bool>>(room.is_host);
  auto timeline = std::make_shared<SharedCell<std::optional<control::Timeline>>>();
  std::optional<SessionHandle> old;  // dropped after the unlock
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(session_mu_);
    if (account_epoch_.load() != epoch) return false;
    generation = ++generations_;
    // The room id and both cells are copied here because the originals are moved into
    // spawn_session below.
    old = std::exchange(session_, SessionHandle{room.room_id, is_host, std::move(tx), timeline, generation});
  }
  old.reset();
  spawn_session(std::move(room), initial, std::move(is_host), std::move(timeline), std::move(rx), generation);
  return true;
}

// The receiver dies on return, so no session reads what is sent through this handle.
SessionHandle WatchParty::handle_of(std::string room_id, bool is_host) {
  auto [tx, rx] = player::rt::unbounded_channel<SessionCtl>();
  return SessionHandle{std::move(room_id), std::make_shared<SharedCell<bool>>(is_host), std::move(tx),
                       std::make_shared<SharedCell<std::optional<control::Timeline>>>(), 0};
}

Task<std::optional<std::string>> WatchParty::token_for(std::uint64_t generation) const {
  if (!parts_.token_for) co_return std::nullopt;
  auto asking = parts_.token_for(generation);
  std::optional<std::string> token = co_await std::move(asking);
  co_return token;
}

// With no session the message is dropped silently.
void WatchParty::send(Ctl ctl) {
  std::lock_guard lock(session_mu_);
  if (session_) session_->ctl.send(SessionCtl{std::move(ctl)});
}

Task<void> WatchParty::leave(bool end_for_all) {
  std::optional<SessionHandle> h = take(false);
  if (!h) co_return;
  auto leaving = leave_taken(std::move(*h), end_for_all, std::nullopt);
  co_await std::move(leaving);
}

// An account end advances the epoch even when no session exists, so a start still under way for
// the old account is refused too. Leave goes out after the unlock, through a handle no longer
// reachable from session_.
std::optional<SessionHandle> WatchParty::take(bool account_end) {
  std::optional<SessionHandle> h;
  {
    std::lock_guard lock(session_mu_);
    if (account_end) ++account_epoch_;
    h = std::exchange(session_, std::nullopt);
  }
  if (h) h->ctl.send(SessionCtl{Leave{}});
  return h;
}

// Only a host ending the room for all sends DELETE rooms/{id}; every other combination sends POST
// rooms/{id}/leave. The host flag is read from the shared cell now, not fixed at the start. A
// failed call is just logged, and the local cleanup still follows.
Task<void> WatchParty::leave_taken(SessionHandle h, bool end_for_all, std::optional<std::string> token) {
  const bool host = h.is_host && h.is_host->get();
  const std::string room = "rooms/" + segment(h.room_id);
  std::string method = host && end_for_all ? "DELETE" : "POST";
  std::string path = host && end_for_all ? room : room + "/leave";
  auto calling = rest(std::move(method), std::move(path), std::nullopt, std::move(token));
  player::Result<std::string> r = co_await std::move(calling);
  if (!r.ok()) QM_WARN(kLogTarget, "watch party leave: {}", r.error().what());
  {
    // h was taken: a handle held now is a room entered since (a rejoin, or
    // the next account's), which keeps its rate and its panel.
    std::lock_guard lock(session_mu_);
    if (session_) co_return;
  }
  reset_rate();
  parts_.host->view(empty_view());
}

Task<player::Result<std::string>> WatchParty::rest(std::string method, std::string path,
                                                   std::optional<json::Value> body, std::optional<std::string> token) {
  // A placeholder, overwritten by whichever branch runs: call_as with an explicit token, call
  // without one.
  player::Result<CallAnswer> a = player::Err(player::Error("no answer"));
  if (token) {
    auto calling = parts_.api->call_as(std::move(*token), std::move(method), "WatchParty/" + path, std::move(body));
    a = co_await std::move(calling);
  } else {
    auto calling = parts_.api->call(std::move(method), "WatchParty/" + path, std::move(body));
    a = co_await std::move(calling);
  }
  if (!a.ok()) co_return player::Err(std::move(a).error());
  if (a->status >= 200 && a->status <= 299) co_return std::move(a->body);
  QM_WARN(kLogTarget, "watch party {}: HTTP {}", path, a->status);
  const bool cs = parts_.host->cs();  // asked only now that the answer is in
  co_return player::Err(rest_error(a->status, a->retry_after, cs));
}

Task<void> WatchParty::host_call(std::string method, std::string action, std::optional<json::Value> body) {
  // A copy of the id, so the lock is not held while the request is suspended.
  std::optional<std::string> room = room_id();
  if (!room) co_return;
  auto calling = rest(std::move(method), fmt::format("rooms/{}/{}", segment(*room), action), std::move(body));
  player::Result<std::string> r = co_await std::move(calling);
  if (!r.ok()) parts_.host->notice(r.error().what());
}

// Calls the API directly instead of through rest, since a refusal here is an ordinary answer to
// log, not an error to word for the user. False covers no room, a failed call and any status
// outside 200 to 299.
Task<bool> WatchParty::next_episode_accepted(std::int32_t from_media_id) {
  std::optional<std::string> room = room_id();
  if (!room) co_return false;
  json::Value body(json::Object{{"from_media_id", json::Value(from_media_id)}});
  auto calling = parts_.api->call("POST", fmt::format("WatchParty/rooms/{}/next", segment(*room)), std::move(body));
  player::Result<CallAnswer> a = co_await std::move(calling);
  if (!a.ok()) {
    QM_WARN(kLogTarget, "watch party: next: {}", a.error().full());
    co_return false;
  }
  if (a->status >= 200 && a->status <= 299) co_return true;
  QM_INFO(kLogTarget, "watch party: next from {}: HTTP {}", from_media_id, a->status);
  co_return false;
}

// The verdict is dropped; next_episode_accepted has already logged a failed or refused call.
Task<void> WatchParty::next_episode(std::int32_t current_media_id) {
  auto asking = next_episode_accepted(current_media_id);
  co_await std::move(asking);
}

}  // namespace party
