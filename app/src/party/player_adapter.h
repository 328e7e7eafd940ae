// The shipped PlayerPort: the party's player operations on the real Player
// handle. Holds the handle weakly (the party must not keep a closed player
// alive); once the player is gone every call is a no-op and the clock reads
// stopped at 0.
#pragma once

#include <cstdint>

#include "party/session.h"
#include "player/player.h"

namespace party {

class PlayerAdapter final : public PlayerPort {
 public:
  explicit PlayerAdapter(const player::player::Player& player) : p_(player.downgrade()) {}

  Clock clock_position() override;
  bool paused() override;
  void pause_by_user() override;
  void seek(std::int64_t position_ms) override;
  void resume_after(std::int64_t delay_ms) override;
  bool is_passthrough() override;
  void set_rate(double rate) override;

 private:
  player::player::Player::Weak p_;
};

}  // namespace party
