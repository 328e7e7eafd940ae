/*
 * Both signals rest on a watched flag and share wait_for: StopSignal waits for true, HoldCell for
 * false. clear() lowers the flag before it runs the wakes, so a woken thread that checks the hold
 * finds it released.
 */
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

void HoldCell::clear() {
  cell_.set(false);
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    // Wakes are only collected under the lock and run after it, so a wake may itself call
    // on_clear().
    std::lock_guard lock(wakes_m_);
    for (const auto& w : wakes_)
      if (auto f = w.lock()) live.push_back(std::move(f));
  }
  for (const auto& f : live) (*f)();
}

std::shared_ptr<void> HoldCell::on_clear(std::function<void()> wake) {
  auto handle = std::make_shared<std::function<void()>>(std::move(wake));
  std::lock_guard lock(wakes_m_);
  // Dropped handles leave expired entries, which are swept at each registration.
  std::erase_if(wakes_, [](const auto& w) { return w.expired(); });
  wakes_.push_back(handle);
  return handle;
}
rt::Task<void> HoldCell::wait_clear() { return wait_for(cell_, false); }

}  // namespace player::player
