// The player's bus in order, read on the UI thread between spins.
#pragma once

#include <utility>
#include <variant>
#include <vector>

#include "player/events.h"
#include "rt/broadcast.h"

namespace playback::testing {

class EventLog {
 public:
  explicit EventLog(player::rt::BroadcastReceiver<player::player::PlayerEvent> rx) : rx_(std::move(rx)) {}

  // Takes in what the bus has sent since the last read (a lag notice is skipped).
  void pump() {
    while (auto e = rx_.try_recv())
      if (auto* ev = std::get_if<player::player::PlayerEvent>(&*e)) got_.push_back(std::move(*ev));
  }
  // Forgets everything sent so far.
  void clear() {
    pump();
    got_.clear();
  }
  // Every event of kind E since the last clear(), in order.
  template <class E>
  std::vector<E> of() {
    pump();
    std::vector<E> out;
    for (const auto& e : got_)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  // A generation began for a seek since the last clear().
  bool began_seek() {
    for (const auto& e : of<player::player::events::Buffering>())
      if (e.reason == player::player::BufferingReason::Seek) return true;
    return false;
  }

 private:
  player::rt::BroadcastReceiver<player::player::PlayerEvent> rx_;
  std::vector<player::player::PlayerEvent> got_;
};

}  // namespace playback::testing
