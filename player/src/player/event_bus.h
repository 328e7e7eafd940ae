// EventBus: the player's one broadcast channel of PlayerEvent, shared by
// every handle. send() first writes the event's text (if it has one) into
// the debug ring as kind "event", then broadcasts; it never waits for a
// receiver and never holds the ring lock while broadcasting. A receiver more
// than `capacity` events behind gets rt::Lagged{missed} and goes on with the
// oldest event still held. Events sent before the first subscribe reach only
// the ring. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>

#include "player/events.h"
#include "player/stats.h"
#include "rt/broadcast.h"

namespace player::player {

class EventBus {
 public:
  static constexpr size_t kCapacity = 64;

  EventBus(size_t capacity, std::shared_ptr<StatsState> stats);

  // The number of subscribers that got the event (0: nobody listens).
  size_t send(PlayerEvent event);
  rt::BroadcastReceiver<PlayerEvent> subscribe();
  size_t receiver_count() const { return sender_.receiver_count(); }
  const std::shared_ptr<StatsState>& stats() const { return stats_; }

 private:
  rt::BroadcastSender<PlayerEvent> sender_;
  std::shared_ptr<StatsState> stats_;
};

}  // namespace player::player
