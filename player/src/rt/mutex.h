// AsyncMutex: a FIFO lock that may be held across co_await.
//
// Thread-safe. Waiters are served strictly in arrival order; try_lock() never
// jumps the queue. A waiter cancelled while queued leaves the queue; one
// cancelled after being handed the lock passes it to the next waiter.
// The mutex must outlive every Guard and every pending lock().
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "rt/task.h"
#include "rt/wait_queue.h"

namespace player::rt {

class AsyncMutex {
 public:
  // Owns the lock while non-empty; releases it on destruction or unlock().
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return m_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Pending lock() calls fail with operation_aborted.
  ~AsyncMutex();

  Task<Guard> lock();
  // Succeeds only when the lock is free and nobody is queued.
  std::optional<Guard> try_lock();
  bool is_locked() const;
  std::size_t waiters() const;

 private:
  void release();
  bool unlink(detail::Waiter<Guard>& w);

  mutable std::mutex m_;
  bool locked_ = false;                // m_
  detail::WaitList<Guard> waiters_;    // m_
};

// A value reachable only through its AsyncMutex.
template <class T>
class LockedRef {
 public:
  LockedRef(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), v_(v) {}
  T& operator*() const { return *v_; }
  T* operator->() const { return v_; }
  T& get() const { return *v_; }

 private:
  AsyncMutex::Guard guard_;
  T* v_;
};

template <class T>
class AsyncLocked {
 public:
  template <class... Args>
  explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<LockedRef<T>> lock() {
    AsyncMutex::Guard g = co_await mutex_.lock();
    co_return LockedRef<T>(std::move(g), &value_);
  }
  std::optional<LockedRef<T>> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return LockedRef<T>(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace player::rt
