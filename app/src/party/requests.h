// The interface's party requests: the handlers of PartyUi's ten callbacks
// and the runner they share. A handler runs on the UI thread and returns at
// once; the request runs as a task on the runtime and posts its outcome
// back. While any request runs PartyUi.busy is true (counted: two quick
// clicks keep it until both end); a failed join or create puts its message
// into PartyUi.status. Host controls report their failures as a party
// notice (WatchParty::host_call); a failed leave is only logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "party/app_host.h"
#include "party/session.h"
#include "party/watch_party.h"
#include "rt/task.h"
#include "utils/result.h"
#include "window/app_window.h"

namespace backend {
struct Backend;
}

namespace party {

// What every handler keeps between calls.
struct RequestDeps {
  std::shared_ptr<backend::Backend> backend;  // reaches the party cell and the title playing
  ui::WeakWindow window;
  boost::asio::any_io_executor executor;      // the runtime's
  std::shared_ptr<RequestCount> count;        // shared with AppPartyHost
};

// The back end's party as the watch-party handle; null while the cell is
// empty.
std::shared_ptr<WatchParty> watch_party_of(const backend::Backend& b);

using Operation = std::function<player::rt::Task<player::Status>(std::shared_ptr<WatchParty>)>;

// UI thread. Nothing at all while the party cell is empty. Else busy on and
// the status emptied (when the window exists), the operation spawned; its
// outcome comes back to the UI thread: busy off once no request runs, a
// failure's message into the status line. A closed window drops it.
void party_request(const RequestDeps& d, Operation op);

// ---- what the requests run (runtime) ----

// The account a create or join was clicked for: the party's account epoch
// and the sign-in generation, both read at the click on the UI thread.
struct AskedBy {
  std::uint64_t epoch = 0;
  std::uint64_t generation = 0;
};
AskedBy asked_by(const backend::Backend& b, const WatchParty& p);

// Normalises the typed code ("The code has 8 digits" / "Kód má 8 číslic"
// and nothing else when it is not 8 digits), leaves the room the user is
// in, POSTs join and enters the answered room. Answered after the asking
// account ended (`by`; none: as at the call): not entered, no error shown,
// and the room is left with a token of that account only.
player::rt::Task<player::Status> join_room(std::shared_ptr<WatchParty> p, std::string typed,
                                           std::optional<AskedBy> by = std::nullopt);
// Leaves, POSTs rooms for the title and enters the answered room with the
// player's position and playing state read after the answer; an answer
// after the account ended as for join_room.
player::rt::Task<player::Status> create_room(std::shared_ptr<WatchParty> p, std::string media_type,
                                             std::int32_t media_id, std::optional<AskedBy> by = std::nullopt);
// The host's controls; a failure goes to PartyHost::notice, the outcome is
// always success. Nothing without a room.
player::rt::Task<player::Status> approve(std::shared_ptr<WatchParty> p, std::string member_id);
player::rt::Task<player::Status> deny(std::shared_ptr<WatchParty> p, std::string member_id);
player::rt::Task<player::Status> kick(std::shared_ptr<WatchParty> p, std::string member_id);
player::rt::Task<player::Status> set_locked(std::shared_ptr<WatchParty> p, bool locked);
player::rt::Task<player::Status> set_auto_approve(std::shared_ptr<WatchParty> p, bool on);
player::rt::Task<player::Status> rotate_code(std::shared_ptr<WatchParty> p);

// A created room's starting state: (playing, position in whole ms).
InitialCmd initial_state(std::chrono::nanoseconds position, bool paused);

// The react handler: the reaction into the running session when it is a
// known name; no request, no busy, no status.
void party_react(const backend::Backend& b, const std::string& reaction);

// Installs the ten handlers on the window's PartyUi, in the order react,
// create, join, leave, approve, deny, kick, set_locked, set_auto, rotate.
void register_party_handlers(ui::AppWindow& window, const RequestDeps& deps);

}  // namespace party
