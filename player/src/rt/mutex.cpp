/*
 * Grants the lock and passes it from holder to holder. lock() either takes it at once or queues a
 * waiter, and release(), reached through Guard, gives it to the next one in line. State changes
 * under m_; waiters are woken after m_ is released.
 */
#include "rt/mutex.h"

#include <vector>

namespace player::rt {

void AsyncMutex::Guard::unlock() {
  // m_ is cleared before release() runs, so a second unlock() or the later destructor does
  // nothing.
  if (AsyncMutex* m = std::exchange(m_, nullptr)) m->release();
}

AsyncMutex::~AsyncMutex() {
  std::vector<detail::WaiterPtr<Guard>> left;
  {
    std::lock_guard lock(m_);
    left = waiters_.take_all();
  }
  detail::wake_all(left, true);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto reg = [this](const detail::WaiterPtr<Guard>& w) {
    std::lock_guard lock(m_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      // The move leaves the temporary Guard empty, so its destructor does not call release(),
      // which would lock m_ again and deadlock.
      w->grant.emplace(Guard(this));
      return true;
    }
    waiters_.push(w);
    return false;
  };
  auto unlink = [this](detail::Waiter<Guard>& w) { return this->unlink(w); };
  co_return co_await detail::park<Guard>(1, reg, unlink);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(m_);
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(m_);
  return locked_;
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lock(m_);
  return waiters_.size();
}

void AsyncMutex::release() {
  detail::WaiterPtr<Guard> next;
  {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock stays taken: ownership moves straight to the next waiter.
    next = waiters_.pop();
    next->grant.emplace(Guard(this));
  }
  next->wake(false);
}

bool AsyncMutex::unlink(detail::Waiter<Guard>& w) {
  std::lock_guard lock(m_);
  return waiters_.remove(w);
}

}  // namespace player::rt
