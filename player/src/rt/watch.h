// Watch<T>: a latest-value cell with a version counter.
//
// Thread-safe. Every set() stores the value and bumps the version (starting
// at 0 for the initial value), waking everyone in changed(). changed(seen)
// returns the latest value once version() > seen; readers that fall behind
// see only the newest value, never a queue of them.
// The cell must outlive every pending changed().
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "rt/task.h"
#include "rt/wait_queue.h"

namespace player::rt {

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    std::vector<detail::WaiterPtr<bool>> left;
    {
      std::lock_guard lock(m_);
      left = waiters_.take_all();
    }
    detail::wake_all(left, true);
  }

  void set(T v) {
    std::vector<detail::WaiterPtr<bool>> woken;
    {
      std::lock_guard lock(m_);
      value_ = std::move(v);
      ++version_;
      woken = waiters_.take_all();
      for (auto& w : woken) w->grant.emplace(true);
    }
    detail::wake_all(woken);
  }

  T get() const {
    std::lock_guard lock(m_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(m_);
    return version_;
  }
  // Value and version read together.
  std::pair<T, std::uint64_t> snapshot() const {
    std::lock_guard lock(m_);
    return {value_, version_};
  }

  Task<T> changed(std::uint64_t seen_version) {
    auto reg = [this, seen_version](const detail::WaiterPtr<bool>& w) {
      std::lock_guard lock(m_);
      if (version_ > seen_version) {
        w->grant.emplace(true);
        return true;
      }
      waiters_.push(w);
      return false;
    };
    auto unlink = [this](detail::Waiter<bool>& w) {
      std::lock_guard lock(m_);
      return waiters_.remove(w);
    };
    co_await detail::park<bool>(1, reg, unlink);
    co_return get();
  }

 private:
  mutable std::mutex m_;
  T value_;                          // m_
  std::uint64_t version_ = 0;        // m_
  detail::WaitList<bool> waiters_;   // m_
};

}  // namespace player::rt
