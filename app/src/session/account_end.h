// What ends with an account's session: a sign-out, or the session found
// lost while signed in. The one policy for it:
//
// - at once, on the event loop (take): the account's party session is
//   taken, so nothing more goes out on its socket, a create or join still
//   under way for it enters nothing, and its panel is emptied;
// - then, on the runtime (finish), within kAccountEndLimit: the room is
//   left with a token of the ended session only (AuthClient::token_for);
//   with none left it is not left, and a log line says so. Never with the
//   next account's.
//
// A sign-out ends the session itself first (AuthClient::end_session, no
// request), so the next sign-in never waits for the leave or for the
// refresh token's revocation, which run after it, each within the limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "rt/task.h"
#include "window/app_window.h"

namespace backend {
struct Backend;
}
namespace party {
class AppPartyHost;
}

namespace session {

inline constexpr std::chrono::seconds kAccountEndLimit{10};

// The account's work, taken at its end; finished on the runtime.
using AccountEnd = std::function<player::rt::Task<void>(ui::AppWindow&, std::uint64_t generation)>;

// The policy over the back end's party and the party's host: takes the
// party session at the call, returns the task that leaves its room with the
// token of `generation`'s session only, bounded by kAccountEndLimit.
AccountEnd account_end(std::shared_ptr<backend::Backend> b, std::shared_ptr<party::AppPartyHost> host);

// At quit: the room the user is in is left (not ended for all) with the
// session's token, within party::kLeaveLimit; a host who quit would stay
// host, and a member would be let back without approval. Logs when the
// limit ends it.
player::rt::Task<void> leave_party_at_exit(std::shared_ptr<backend::Backend> b);

// `work` within kAccountEndLimit; `what` names it in the log line when the
// limit ends it.
player::rt::Task<void> bounded(player::rt::Task<void> work, const char* what);

}  // namespace session
