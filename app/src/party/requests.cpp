/*
 * Turns clicks in the party panel into tasks on the runtime and brings their results back.
 * party_request raises the shared busy count on the UI thread and spawns run_request, which awaits
 * one Operation and hands its error, if there is one, to post_outcome; that lowers the count again
 * on the UI thread. Join and create both pass through enter, which leaves the present room before
 * asking for the new one, and then through start_for, which is given the account epoch read at the
 * click. An answer that comes after that epoch has passed goes to leave_for_ended.
 */
#include "party/requests.h"

#include <optional>
#include <utility>

#include "auth/auth_client.h"
#include "backend/backend.h"
#include "party/proto.h"
#include "party/rest_answers.h"
#include "player/player.h"
#include "rt/join_handle.h"
#include "utils/json.h"
#include "utils/log.h"
#include "window/ui_post.h"

namespace party {

namespace json = player::json;
using player::rt::Task;

namespace {

// The request's outcome back on the UI thread. `counted`: busy was raised
// for it (the window existed when it started).
void post_outcome(ui::WeakWindow win, std::shared_ptr<RequestCount> count, bool counted,
                  std::optional<std::string> error) {
  ui::post_to_ui([win = std::move(win), count = std::move(count), counted, error = std::move(error)] {
    // Lowered before the window is looked up, so that the shared count stays right even when the
    // window has closed meanwhile.
    if (counted) --count->running;
    ui::AppWindow* w = win.upgrade();
    if (w == nullptr) return;
    // With two requests running, the first to end takes the count from 2 to 1 and busy stays on;
    // the second takes it to 0 and turns it off.
    if (count->running == 0) w->party().set_busy(false);
    // A success writes nothing, so a message left by another request that overlapped this one
    // stays on show.
    if (error) w->party().set_status(*error);
  });
}

// The arguments are taken by value, since this coroutine outlives the handler that spawned it.
Task<void> run_request(std::shared_ptr<WatchParty> party, Operation op, ui::WeakWindow win,
                       std::shared_ptr<RequestCount> count, bool counted) {
  auto running = op(party);
  player::Status outcome = co_await std::move(running);
  // Both are dropped before the outcome is posted, so a closure waiting for the UI thread keeps
  // neither the party nor the operation's captures alive. op has to last until here: an operation
  // that is itself a coroutine lambda would read its captures through it.
  party.reset();
  op = nullptr;
  std::optional<std::string> error;
  if (!outcome.ok()) error = outcome.error().what();
  post_outcome(std::move(win), std::move(count), counted, std::move(error));
}

// Leaves, then one POST whose answer is the room to enter.
Task<player::Result<Room>> enter(std::shared_ptr<WatchParty> p, std::string path, json::Value body) {
  // Nothing is read from the leave's result, so the POST goes out whichever way leaving went. When
  // the POST then fails, the old room has already been given up.
  auto leaving = p->leave(false);
  co_await std::move(leaving);
  auto calling = p->rest("POST", std::move(path), std::move(body));
  player::Result<std::string> text = co_await std::move(calling);
  if (!text.ok()) co_return player::Err(std::move(text).error());
  // A body that does not read as a Room comes back as an error in the same way as a failed call.
  co_return read_room(*text);
}

// The account that asked signed out (or lost its session) while the
// request ran: the room it was answered is not entered but left, with that
// account's token only; its error is not shown to whoever is signed in now.
Task<void> leave_for_ended(std::shared_ptr<WatchParty> p, const player::Result<Room>& room, AskedBy by) {
  // room refers to a local of the calling coroutine, so the caller must await this task before it
  // returns or moves the room out.
  QM_INFO(kLogTarget, "watch party: the account's session ended while entering a room; not entered");
  // Without a room in the answer there is no id to leave with.
  if (!room.ok()) co_return;
  auto asking = p->token_for(by.generation);
  std::optional<std::string> token = co_await std::move(asking);
  if (!token) {
    QM_INFO(kLogTarget, "watch party: no token of the ended account is left; its room is not left");
    co_return;
  }
  auto leaving = p->leave_taken(WatchParty::handle_of(room->room_id, room->is_host), false, std::move(token));
  co_await std::move(leaving);
}

// The result of host_call is dropped on purpose: it gives its own notice of a failure, and an
// error returned here would appear a second time in the status line.
Task<player::Status> host_control(std::shared_ptr<WatchParty> p, std::string method, std::string action,
                                  std::optional<json::Value> body) {
  auto calling = p->host_call(std::move(method), std::move(action), std::move(body));
  co_await std::move(calling);
  co_return player::ok_status();
}

// Success in every case, so a failed leave puts no message into the status line.
Task<player::Status> leave_room(std::shared_ptr<WatchParty> p, bool end_for_all) {
  auto leaving = p->leave(end_for_all);
  co_await std::move(leaving);
  co_return player::ok_status();
}

}  // namespace

// Null also when the back end's party is some other implementation of Party, because of the
// dynamic cast.
std::shared_ptr<WatchParty> watch_party_of(const backend::Backend& b) {
  return std::dynamic_pointer_cast<WatchParty>(b.party());
}

void party_request(const RequestDeps& d, Operation op) {
  std::shared_ptr<WatchParty> party = watch_party_of(*d.backend);
  if (!party) return;
  bool counted = false;
  // When the window is gone the operation still runs; counted then stays false and keeps
  // post_outcome from lowering a count that was not raised.
  if (ui::AppWindow* w = d.window.upgrade()) {
    // Raised before the spawn, because the task may finish on a runtime thread before spawn has
    // returned here.
    ++d.count->running;
    counted = true;
    w->party().set_busy(true);
    w->party().set_status("");
  }
  (void)player::rt::spawn(d.executor, run_request(std::move(party), std::move(op), d.window, d.count, counted),
                          kLogTarget);
}

// Without an auth client the generation is 0.
AskedBy asked_by(const backend::Backend& b, const WatchParty& p) {
  return {p.account_epoch(), b.auth_client ? b.auth_client->generation() : 0};
}

Task<player::Status> join_room(std::shared_ptr<WatchParty> p, std::string typed, std::optional<AskedBy> by) {
  // Taken before the first suspension, so that an account change during the leave or the POST
  // still shows as a different epoch below.
  if (!by) by = AskedBy{p->account_epoch(), 0};
  // Checked before enter is called, so a mistyped code does not cost the user the room they are
  // in.
  const std::optional<std::string> code = proto::normalize_code(typed);
  typed = {};
  if (!code) co_return player::Err(player::Error(p->host()->cs() ? "Kód má 8 číslic" : "The code has 8 digits"));
  auto entering = enter(p, "join", json::Value(json::Object{{"code", json::Value(*code)}}));
  player::Result<Room> room = co_await std::move(entering);
  if (room.ok() && p->start_for(by->epoch, *room, std::nullopt)) {
    QM_INFO(kLogTarget, "watch party: joined room ({}) for {}/{}", room->status, room->media_type, room->media_id);
    co_return player::ok_status();
  }
  // Reached with a room that was not started as well as with a failed request. Success is returned
  // in both cases, which leaves the status line as it is.
  if (p->account_epoch() != by->epoch) {
    auto leaving = leave_for_ended(p, room, *by);
    co_await std::move(leaving);
    co_return player::ok_status();
  }
  co_return player::Err(std::move(room).error());
}

Task<player::Status> create_room(std::shared_ptr<WatchParty> p, std::string media_type, std::int32_t media_id,
                                 std::optional<AskedBy> by) {
  if (!by) by = AskedBy{p->account_epoch(), 0};
  json::Value body(json::Object{{"media_type", json::Value(media_type)}, {"media_id", json::Value(media_id)}});
  auto entering = enter(p, "rooms", std::move(body));
  player::Result<Room> room = co_await std::move(entering);
  if (room.ok()) {
    // Read now, after the answer: the room starts from where the player is.
    std::optional<InitialCmd> initial;
    // A player held at 90.5 s gives (false, 90500), a running one (true, 90500). Without a player
    // initial stays empty, and the session then sends no opening command.
    if (const auto& pl = p->player()) initial = initial_state(pl->clock_position().position, pl->slots().hold.is_held());
    if (p->start_for(by->epoch, *room, initial)) {
      QM_INFO(kLogTarget, "watch party: created room for {}/{}", media_type, media_id);
      co_return player::ok_status();
    }
  }
  if (p->account_epoch() != by->epoch) {
    auto leaving = leave_for_ended(p, room, *by);
    co_await std::move(leaving);
    co_return player::ok_status();
  }
  co_return player::Err(std::move(room).error());
}

Task<player::Status> approve(std::shared_ptr<WatchParty> p, std::string member_id) {
  // The id becomes part of the path here and so goes through segment; kick sends it in the JSON
  // body instead. This is no coroutine: the strings are built at once and moved into
  // host_control's frame.
  return host_control(std::move(p), "POST", "lobby/" + segment(member_id) + "/approve", std::nullopt);
}

Task<player::Status> deny(std::shared_ptr<WatchParty> p, std::string member_id) {
  return host_control(std::move(p), "POST", "lobby/" + segment(member_id) + "/deny", std::nullopt);
}

Task<player::Status> kick(std::shared_ptr<WatchParty> p, std::string member_id) {
  return host_control(std::move(p), "POST", "kick", json::Value(json::Object{{"member_id", json::Value(member_id)}}));
}

Task<player::Status> set_locked(std::shared_ptr<WatchParty> p, bool locked) {
  // The body holds just the key that changed. The panel is not touched here: Session takes both
  // settings from the HostInfo message.
  return host_control(std::move(p), "PUT", "settings", json::Value(json::Object{{"locked", json::Value(locked)}}));
}

Task<player::Status> set_auto_approve(std::shared_ptr<WatchParty> p, bool on) {
  return host_control(std::move(p), "PUT", "settings", json::Value(json::Object{{"auto_approve", json::Value(on)}}));
}

Task<player::Status> rotate_code(std::shared_ptr<WatchParty> p) {
  // The answer is dropped as well; the session takes a new code for the panel from HostInfo.
  return host_control(std::move(p), "POST", "code/rotate", std::nullopt);
}

InitialCmd initial_state(std::chrono::nanoseconds position, bool paused) {
  // The cast cuts towards zero, so 1,999,999 ns is 1 ms. A negative position becomes 0 below and
  // not a huge unsigned number.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(position).count();
  return {!paused, ms > 0 ? static_cast<std::uint64_t>(ms) : 0};
}

void party_react(const backend::Backend& b, const std::string& reaction) {
  std::shared_ptr<Party> p = b.party();
  if (!p || !p->active()) return;
  // The session applies the same test to reactions that come from the room.
  if (!proto::reaction_emoji(reaction)) return;
  p->send(Ctl{Ctl::React{reaction}});
}

// The handlers keep copies of what they need from d, so d need not outlive this call.
void register_party_handlers(ui::AppWindow& window, const RequestDeps& d) {
  ui::PartyUi& ui = window.party();
  ui.on_react([b = d.backend](const std::string& reaction) { party_react(*b, reaction); });
  ui.on_create([d] {
    // Copied at the click, so a title opened while the request runs does not change which title
    // the room is for.
    std::optional<backend::PlayingItem> item = d.backend->playing_item.get();
    if (!item) return;  // nothing open in the player: nothing at all
    // Looked up here just to read asked_by at the click; party_request looks it up again for the
    // task.
    std::shared_ptr<WatchParty> party = watch_party_of(*d.backend);
    if (!party) return;
    const AskedBy by = asked_by(*d.backend, *party);  // at the click
    party_request(d, [type = item->kind, id = item->id, by](std::shared_ptr<WatchParty> p) {
      return create_room(std::move(p), type, id, by);
    });
  });
  ui.on_join([d](const std::string& code) {
    std::shared_ptr<WatchParty> party = watch_party_of(*d.backend);
    if (!party) return;
    const AskedBy by = asked_by(*d.backend, *party);  // at the click
    party_request(d, [code, by](std::shared_ptr<WatchParty> p) { return join_room(std::move(p), code, by); });
  });
  // This handler and those below read no AskedBy, as no room comes back that could be entered for
  // the wrong account.
  ui.on_leave([d](bool end_for_all) {
    party_request(d, [end_for_all](std::shared_ptr<WatchParty> p) { return leave_room(std::move(p), end_for_all); });
  });
  ui.on_approve([d](const std::string& id) {
    party_request(d, [id](std::shared_ptr<WatchParty> p) { return approve(std::move(p), id); });
  });
  ui.on_deny([d](const std::string& id) {
    party_request(d, [id](std::shared_ptr<WatchParty> p) { return deny(std::move(p), id); });
  });
  ui.on_kick([d](const std::string& id) {
    party_request(d, [id](std::shared_ptr<WatchParty> p) { return kick(std::move(p), id); });
  });
  ui.on_set_locked([d](bool locked) {
    party_request(d, [locked](std::shared_ptr<WatchParty> p) { return set_locked(std::move(p), locked); });
  });
  ui.on_set_auto([d](bool on) {
    party_request(d, [on](std::shared_ptr<WatchParty> p) { return set_auto_approve(std::move(p), on); });
  });
  ui.on_rotate([d] { party_request(d, [](std::shared_ptr<WatchParty> p) { return rotate_code(std::move(p)); }); });
}

}  // namespace party
