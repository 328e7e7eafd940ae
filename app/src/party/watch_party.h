// WatchParty: the process's one watch-party handle, the concrete Party the
// playback controls hold. It keeps at most one running session's
// SessionHandle and makes the party's REST calls.
//
// Threads: every operation may be called from the UI thread or a runtime
// task. `session_mu_` guards `session_`; it is held only for one look, copy
// or swap, never across a wait or a PartyHost call, and is taken before a
// handle's timeline cell (timeline()).
//
// REST: paths follow "WatchParty/" of the API client; room and member ids go
// in as one percent-encoded segment each (segment()). Log target
// "quellmont_desktop::party".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "net/net_guard.h"
#include "party/party.h"
#include "party/records.h"
#include "party/rest_answers.h"
#include "party/session.h"
#include "rt/task.h"
#include "utils/json.h"
#include "utils/result.h"

class ApiClient;
namespace balancer {
class Balancer;
}
namespace player::player {
class Player;
}

namespace party {

inline constexpr std::string_view kLogTarget = "quellmont_desktop::party";
// A leave the program waits for (a session's end, shutdown) gets this long.
inline constexpr std::chrono::seconds kLeaveLimit{5};

// One path segment for an id: percent-encoded, and "." / ".." escaped so
// that no id can add, remove or change a segment.
std::string segment(std::string_view id);

class WatchParty final : public Party, public std::enable_shared_from_this<WatchParty> {
 public:
  struct Parts {
    std::shared_ptr<ApiClient> api;
    std::shared_ptr<balancer::Balancer> balancer;  // the socket dials through it
    std::shared_ptr<player::player::Player> player;  // may be null in tests
    std::shared_ptr<PartyHost> host;
    boost::asio::any_io_executor executor;
    // The session task's backoff waits; real timers unless a test sets it.
    std::optional<net_guard::Clock> waits;
    // A token of one sign-in generation's account only (AuthClient::
    // token_for); empty: none, an ended account's room is not left.
    std::function<player::rt::Task<std::optional<std::string>>(std::uint64_t)> token_for;
  };

  static std::shared_ptr<WatchParty> create(Parts parts);

  // ---- the session slot ----
  bool active() const override;
  std::optional<std::string> room_id() const;
  std::optional<TimelineState> timeline() const override;
  // The whole timeline of the last "state" message.
  std::optional<control::Timeline> timeline_now() const;
  // Stores h, returning the handle it replaces (dropping that closes its
  // channel unless its session holds another sender).
  std::optional<SessionHandle> replace_session(SessionHandle h);
  // The end of a session task: takes the handle only while it is this
  // start's (by generation, not room id: a rejoin of the same room is
  // newer). True when it was taken.
  bool clear_session_of(std::uint64_t generation);
  // The slot holds the handle of this start.
  bool is_current(std::uint64_t generation) const;
  // The normal playback rate again.
  void reset_rate() const;

  // Enters the room: a new handle replaces a held one (closing that
  // session's channel) and the session task is spawned, not awaited.
  // `initial` (playing, position ms) is what a created room starts from.
  void start(Room room, std::optional<InitialCmd> initial);
  // start, only while the account epoch is still `epoch` (compared where
  // the handle is stored, so that an account's end cannot fall between the
  // two). False: nothing entered.
  bool start_for(std::uint64_t epoch, Room room, std::optional<InitialCmd> initial);

  // Hands the command to the running session; dropped without one.
  void send(Ctl ctl) override;
  // Leaves without ending the room for everyone.
  player::rt::Task<void> leave() override { return leave(false); }
  // take(false), then leave_taken with the session's own token. Nothing at
  // all without a session.
  player::rt::Task<void> leave(bool end_for_all);

  // ---- leaving: take, then leave_taken ----
  // Takes the handle now and tells the session to leave, so that nothing
  // more goes out on its socket. `account_end`: the account that made it is
  // signing out or lost its session; the account epoch moves on, so a
  // create or join still under way starts no session (start_for).
  std::optional<SessionHandle> take(bool account_end);
  // The one leave call (or, for the host with end_for_all, the room's end)
  // of a taken handle, with `token` when given (an ended session's), else
  // the session's; a failed call is only logged. Then the normal rate and
  // the empty view, unless a newer session has started meanwhile.
  player::rt::Task<void> leave_taken(SessionHandle h, bool end_for_all, std::optional<std::string> token);
  // A handle of a room no session runs in (a room answered after its
  // account ended, a session's end), for leave_taken.
  static SessionHandle handle_of(std::string room_id, bool is_host);
  // Moves on at every take(true).
  std::uint64_t account_epoch() const { return account_epoch_.load(); }
  // A token of the account of this sign-in generation only (AuthClient::
  // token_for); nothing without Parts::token_for.
  player::rt::Task<std::optional<std::string>> token_for(std::uint64_t generation) const;

  // ---- REST ----
  // The body text of a 2xx answer; else the rest_error text (warning
  // "watch party {path}: HTTP {status}"), or the client's own error when
  // no answer came. `path` follows "WatchParty/".
  player::rt::Task<player::Result<std::string>> rest(std::string method, std::string path,
                                                     std::optional<player::json::Value> body,
                                                     std::optional<std::string> token = std::nullopt);
  // rest on rooms/{room}/{action} of the current room; a failure goes to
  // PartyHost::notice. Without a session: nothing at all.
  player::rt::Task<void> host_call(std::string method, std::string action, std::optional<player::json::Value> body);
  // True when the server accepted moving the room on from this title.
  player::rt::Task<bool> next_episode_accepted(std::int32_t from_media_id);
  player::rt::Task<void> next_episode(std::int32_t current_media_id) override;

  const std::shared_ptr<ApiClient>& api() const { return parts_.api; }
  const std::shared_ptr<balancer::Balancer>& host_balancer() const { return parts_.balancer; }
  const std::shared_ptr<player::player::Player>& player() const { return parts_.player; }
  const std::shared_ptr<PartyHost>& host() const { return parts_.host; }
  const boost::asio::any_io_executor& executor() const { return parts_.executor; }
  net_guard::Clock waits() const { return parts_.waits ? *parts_.waits : net_guard::Clock::real(); }

 private:
  explicit WatchParty(Parts parts) : parts_(std::move(parts)) {}

  // The session task of one room (session_task.cpp).
  void spawn_session(Room room, std::optional<InitialCmd> initial, std::shared_ptr<SharedCell<bool>> is_host,
                     std::shared_ptr<SharedCell<std::optional<control::Timeline>>> timeline,
                     player::rt::UnboundedReceiver<SessionCtl> ctl, std::uint64_t generation);

  const Parts parts_;
  std::atomic<std::uint64_t> generations_{0};
  std::atomic<std::uint64_t> account_epoch_{0};
  mutable std::mutex session_mu_;
  std::optional<SessionHandle> session_;  // session_mu_
};

}  // namespace party
