/*
 * Forwards port calls to a weakly held player: each call locks the handle, works through the
 * result and lets it go on return. A failed lock gives false, a default clock or no action. Times
 * change here between the port's milliseconds and the player's finer durations.
 */
#include "party/player_adapter.h"

#include <chrono>
#include <limits>

#include "player/sync/rate.h"

namespace party {

namespace {

// Milliseconds from the room as nanoseconds, clamped rather than wrapped.
std::chrono::nanoseconds ms_to_ns(std::int64_t ms) {
  // The largest millisecond count whose nanoseconds fit 64 bits, 9223372036854; the conversion
  // multiplies by 1,000,000, and anything larger would overflow.
  constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kMaxMs) ms = kMaxMs;
  if (ms < -kMaxMs) ms = -kMaxMs;
  return std::chrono::milliseconds(ms);
}

}  // namespace

PlayerPort::Clock PlayerAdapter::clock_position() {
  auto p = p_.lock();
  if (!p) return {};
  const player::player::ClockPosition c = p->clock_position();
  // The cast truncates toward zero: 1,999,999 ns reads as 1 ms.
  return {std::chrono::duration_cast<std::chrono::milliseconds>(c.position).count(), c.extrapolated};
}

bool PlayerAdapter::paused() {
  auto p = p_.lock();
  return p && p->slots().hold.is_held();
}

void PlayerAdapter::pause_by_user() {
  if (auto p = p_.lock()) (void)p->pause_by_user();
}

void PlayerAdapter::seek(std::int64_t position_ms) {
  if (auto p = p_.lock()) p->seek(ms_to_ns(position_ms));
}

void PlayerAdapter::resume_after(std::int64_t delay_ms) {
  if (auto p = p_.lock()) p->resume_after(ms_to_ns(delay_ms));
}

bool PlayerAdapter::is_passthrough() {
  auto p = p_.lock();
  if (!p) return false;
  const auto& audio = p->slots().audio;
  return audio && audio->is_passthrough();
}

void PlayerAdapter::set_rate(double rate) {
  if (auto p = p_.lock()) player::sync::rate_set(p->stats()->rate, rate);
}

}  // namespace party
