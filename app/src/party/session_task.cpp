// The session task of one room: connects, runs the session, reconnects, and
// clears the handle at its end.
#include "party/watch_party.h"

#include "utils/log.h"

namespace party {

void WatchParty::spawn_session(Room room, std::optional<InitialCmd> /*initial*/,
                               std::shared_ptr<SharedCell<bool>> /*is_host*/,
                               std::shared_ptr<SharedCell<std::optional<control::Timeline>>> /*timeline*/,
                               player::rt::UnboundedReceiver<SessionCtl> /*ctl*/) {
  // No live connection yet: the room is held, commands wait in the channel.
  (void)room;
  QM_WARN(kLogTarget, "watch party: no live session");
}

}  // namespace party
