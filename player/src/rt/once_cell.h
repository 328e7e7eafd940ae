// OnceCell<T>: a value set at most once, filled by a single flight.
//
// Thread-safe. get_or_init / get_or_try_init run one filler at a time; other
// callers wait in arrival order. When the filler fails (error result or
// exception) or is cancelled, the right to fill passes to the next waiter,
// which runs its own filler. Once set, the value never changes and get()
// reads it without locking.
// set() while a filler runs succeeds; the filler's later value is dropped.
// The cell must outlive every pending get_or_init.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/task.h"
#include "rt/wait_queue.h"
#include "utils/result.h"

namespace player::rt {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  ~OnceCell() {
    std::vector<detail::WaiterPtr<Ticket>> left;
    {
      std::lock_guard lock(m_);
      left = waiters_.take_all();
    }
    detail::wake_all(left, true);
  }

  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // false when a value is already there.
  bool set(T v) {
    std::vector<detail::WaiterPtr<Ticket>> woken;
    {
      std::lock_guard lock(m_);
      if (ready_.load(std::memory_order_relaxed)) return false;
      store_locked(std::move(v), woken);
    }
    detail::wake_all(woken);
    return true;
  }

  // F() returns Task<T>. The reference stays valid as long as the cell.
  template <class F>
  Task<std::reference_wrapper<const T>> get_or_init(F f) {
    for (;;) {
      if (const T* v = get()) co_return std::cref(*v);
      Ticket t = co_await acquire();
      if (!t.right()) continue;
      auto fill = f();
      T value = co_await std::move(fill);
      co_return std::cref(commit(std::move(value), t));
    }
  }

  // F() returns Task<Result<T, E>>. A failed fill is returned to its caller
  // only; the next waiter tries its own.
  template <class F, class R = typename std::invoke_result_t<F>::value_type,
            class E = typename R::error_type>
  Task<Result<std::reference_wrapper<const T>, E>> get_or_try_init(F f) {
    for (;;) {
      if (const T* v = get()) co_return std::cref(*v);
      Ticket t = co_await acquire();
      if (!t.right()) continue;
      auto fill = f();
      R r = co_await std::move(fill);
      if (!r.ok()) co_return Err(std::move(r).error());  // t hands the right on
      co_return std::cref(commit(std::move(r).value(), t));
    }
  }

 private:
  // A waiter's grant: either the right to fill (handed on if dropped) or
  // "the value is there now".
  class Ticket {
   public:
    Ticket(OnceCell* c, bool right) : c_(right ? c : nullptr) {}
    Ticket(Ticket&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (c_) c_->pass_right();
    }
    bool right() const { return c_ != nullptr; }
    void used() { c_ = nullptr; }

   private:
    OnceCell* c_;
  };

  Task<Ticket> acquire() {
    auto reg = [this](const detail::WaiterPtr<Ticket>& w) {
      std::lock_guard lock(m_);
      if (ready_.load(std::memory_order_relaxed)) {
        w->grant.emplace(this, false);
        return true;
      }
      if (!filling_) {
        filling_ = true;
        w->grant.emplace(this, true);
        return true;
      }
      waiters_.push(w);
      return false;
    };
    auto unlink = [this](detail::Waiter<Ticket>& w) {
      std::lock_guard lock(m_);
      return waiters_.remove(w);
    };
    co_return co_await detail::park<Ticket>(1, reg, unlink);
  }

  const T& commit(T v, Ticket& t) {
    t.used();
    std::vector<detail::WaiterPtr<Ticket>> woken;
    {
      std::lock_guard lock(m_);
      filling_ = false;
      if (!ready_.load(std::memory_order_relaxed)) store_locked(std::move(v), woken);
    }
    detail::wake_all(woken);
    return *value_;
  }

  void pass_right() {
    detail::WaiterPtr<Ticket> next;
    {
      std::lock_guard lock(m_);
      if (ready_.load(std::memory_order_relaxed) || waiters_.empty()) {
        filling_ = false;
        return;
      }
      next = waiters_.pop();
      next->grant.emplace(this, true);
    }
    next->wake(false);
  }

  void store_locked(T v, std::vector<detail::WaiterPtr<Ticket>>& woken) {
    value_.emplace(std::move(v));
    ready_.store(true, std::memory_order_release);
    woken = waiters_.take_all();
    for (auto& w : woken) w->grant.emplace(this, false);
  }

  mutable std::mutex m_;
  std::optional<T> value_;              // written once under m_, then read-only
  std::atomic<bool> ready_{false};
  bool filling_ = false;                // m_
  detail::WaitList<Ticket> waiters_;    // m_
};

}  // namespace player::rt
