/*
 * Hands out counted permits in arrival order. acquire() takes them at once or queues with the
 * amount wanted; returned and added permits go through give_back(), which raises permits_ and lets
 * grant_locked() serve the queue. Count and queue change under m_, and waiters are woken after it
 * is released.
 */
#include "rt/semaphore.h"

#include <vector>

namespace player::rt {

void AsyncSemaphore::Permit::release() {
  AsyncSemaphore* s = std::exchange(s_, nullptr);
  std::size_t n = std::exchange(n_, 0);
  // Both fields are already cleared, so a repeated release() or the destructor cannot give the
  // same permits back twice.
  if (s && n > 0) s->give_back(n);
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : permits_(permits) {}

AsyncSemaphore::~AsyncSemaphore() {
  std::vector<detail::WaiterPtr<Permit>> left;
  {
    std::lock_guard lock(m_);
    left = waiters_.take_all();
  }
  detail::wake_all(left, true);
}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire(std::size_t n) {
  auto reg = [this, n](const detail::WaiterPtr<Permit>& w) {
    std::lock_guard lock(m_);
    if (waiters_.empty() && permits_ >= n) {
      permits_ -= n;
      w->grant.emplace(Permit(this, n));
      return true;
    }
    waiters_.push(w);
    return false;
  };
  auto unlink = [this](detail::Waiter<Permit>& w) { return this->unlink(w); };
  co_return co_await detail::park<Permit>(n, reg, unlink);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(m_);
  if (!waiters_.empty() || permits_ < n) return std::nullopt;
  permits_ -= n;
  return Permit(this, n);
}

void AsyncSemaphore::add_permits(std::size_t n) { give_back(n); }

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(m_);
  return permits_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(m_);
  return waiters_.size();
}

void AsyncSemaphore::give_back(std::size_t n) {
  std::vector<detail::WaiterPtr<Permit>> ready;
  {
    std::lock_guard lock(m_);
    permits_ += n;
    grant_locked(ready);
  }
  detail::wake_all(ready);
}

bool AsyncSemaphore::unlink(detail::Waiter<Permit>& w) {
  std::vector<detail::WaiterPtr<Permit>> ready;
  bool removed;
  {
    std::lock_guard lock(m_);
    removed = waiters_.remove(w);
    // A large request leaving the head may unblock the smaller ones behind it.
    if (removed) grant_locked(ready);
  }
  detail::wake_all(ready);
  return removed;
}

// The caller holds m_ and wakes ready after unlocking. With 3 permits free and requests for 2, 4
// and 1 queued, the 2 is granted, leaving 1; the loop stops at the 4, and the 1 behind it waits
// too.
void AsyncSemaphore::grant_locked(std::vector<detail::WaiterPtr<Permit>>& ready) {
  while (!waiters_.empty() && waiters_.front().want <= permits_) {
    // Read before pop() takes this waiter off the front.
    std::size_t n = waiters_.front().want;
    permits_ -= n;
    auto w = waiters_.pop();
    w->grant.emplace(Permit(this, n));
    ready.push_back(std::move(w));
  }
}

}  // namespace player::rt
