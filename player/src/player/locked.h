// Locked<T>: a value behind its own mutex, copied in and out only, so the
// lock is never held across a wait or while another is taken. Thread-safe.
#pragma once

#include <mutex>
#include <utility>

namespace player::player {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard lock(m_);
    return v_;
  }
  void set(T v) {
    T old;
    {
      std::lock_guard lock(m_);
      old = std::exchange(v_, std::move(v));
    }  // the old value is released outside the lock
  }
  T take() {
    std::lock_guard lock(m_);
    return std::exchange(v_, T{});
  }
  // The value, or `fallback` when the lock cannot be taken; never throws.
  T get_or(T fallback) const noexcept {
    try {
      return get();
    } catch (...) {
      return fallback;
    }
  }
  // f(value&) under the lock; f must not wait or take another slot's lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(v_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(m_);
    return std::forward<F>(f)(std::as_const(v_));
  }

 private:
  mutable std::mutex m_;
  T v_{};  // m_
};

}  // namespace player::player
