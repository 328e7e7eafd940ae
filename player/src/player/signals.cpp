#include "player/signals.h"

namespace player::player {

namespace {

// Waits until the cell holds `want`; the version read with the value closes
// the gap between test and wait.
rt::Task<void> wait_for(rt::Watch<bool>& cell, bool want) {
  for (;;) {
    auto [value, version] = cell.snapshot();
    if (value == want) co_return;
    bool seen = co_await cell.changed(version);
    if (seen == want) co_return;
  }
}

}  // namespace

void StopSignal::signal() {
  if (!cell_.get()) cell_.set(true);
}

rt::Task<void> StopSignal::wait() { return wait_for(cell_, true); }

void HoldCell::set() { cell_.set(true); }
void HoldCell::clear() { cell_.set(false); }
rt::Task<void> HoldCell::wait_clear() { return wait_for(cell_, false); }

}  // namespace player::player
