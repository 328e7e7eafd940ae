/*
 * Delivers wakes as Wake grants, each marked with whether it must be handed on if dropped.
 * notified() takes the stored permit or queues; the two notify calls fill grants under m_ and wake
 * the waiters after releasing it.
 */
#include "rt/notify.h"

#include <vector>

namespace player::rt {

Notify::~Notify() {
  std::vector<detail::WaiterPtr<Wake>> left;
  {
    std::lock_guard lock(m_);
    left = waiters_.take_all();
  }
  detail::wake_all(left, true);
}

void Notify::notify_one() {
  detail::WaiterPtr<Wake> w;
  {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
      permit_ = true;
      return;
    }
    w = waiters_.pop();
    w->grant.emplace(this, true);
  }
  w->wake(false);
}

void Notify::notify_waiters() {
  std::vector<detail::WaiterPtr<Wake>> all;
  {
    std::lock_guard lock(m_);
    all = waiters_.take_all();
    // With false, a dropped wake is not handed on: everyone queued at this point is being woken
    // anyway.
    for (auto& w : all) w->grant.emplace(this, false);
  }
  detail::wake_all(all);
}

Task<void> Notify::notified() {
  auto reg = [this](const detail::WaiterPtr<Wake>& w) {
    std::lock_guard lock(m_);
    if (permit_) {
      // Taken from the stored permit: put back if this waiter is dropped.
      permit_ = false;
      w->grant.emplace(this, true);
      return true;
    }
    waiters_.push(w);
    return false;
  };
  auto unlink = [this](detail::Waiter<Wake>& w) { return this->unlink(w); };
  Wake wake = co_await detail::park<Wake>(1, reg, unlink);
  // Disarms the grant; otherwise its destructor would call notify_one() and a wake already used
  // would reach another waiter or leave a permit.
  wake.consume();
}

std::size_t Notify::waiters() const {
  std::lock_guard lock(m_);
  return waiters_.size();
}

bool Notify::unlink(detail::Waiter<Wake>& w) {
  std::lock_guard lock(m_);
  return waiters_.remove(w);
}

}  // namespace player::rt
