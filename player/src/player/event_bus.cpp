/*
 * Logs an event's text in the debug ring, then broadcasts the event.
 */
#include "player/event_bus.h"

namespace player::player {

EventBus::EventBus(size_t capacity, std::shared_ptr<StatsState> stats)
    : sender_(capacity), stats_(std::move(stats)) {}

size_t EventBus::send(PlayerEvent event) {
  // The text must be made before the event is moved away below.
  if (auto text = log_text(event)) stats_->debug.log("event", std::move(*text));
  return sender_.send(std::move(event));
}

rt::BroadcastReceiver<PlayerEvent> EventBus::subscribe() { return sender_.subscribe(); }

}  // namespace player::player
