// Plain locks of the back end and their order.
//
// Every plain lock of the back end has a rank. A thread takes plain locks
// only in increasing rank, so two sections can never wait for each other;
// in practice each section copies or swaps one value and takes no second
// lock. The async state lock (`Backend::app_state`) comes before all of
// them: a task may take plain locks while it holds the state, never await
// the state while it holds a plain lock.
//
// The order is checked per thread when checking is on (debug builds, or
// set_checking(true)): a violation calls the violation handler, by default
// one error record and abort(). Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

namespace backend {

// Lowest first: the order in which a thread may take them.
enum class LockRank : std::uint8_t {
  SkipState,
  CurrentTracks,
  PlayingItem,
  OpenStarted,
  LastProgress,
  OpenTask,
  PendingStart,
  SearchText,
  AudioLang,
  LoadedGrids,
  PendingUpdate,
  NavHistory,
  GridPages,
  AudioVolume,
  PartyCell,
  // Leaf locks of the shared types (UiLang): nothing is taken under them.
  Leaf,
};

std::string_view lock_name(LockRank rank);

namespace lock_order {

bool checking();
void set_checking(bool on);

// Receives the text of a violation; returns to let the lock be taken anyway.
using ViolationHandler = void (*)(std::string_view text);
// Returns the handler it replaces. nullptr restores the default.
ViolationHandler set_violation_handler(ViolationHandler handler);

// Before taking a lock of `rank` on this thread, and after releasing it.
void acquire(LockRank rank);
void release(LockRank rank);
// Before awaiting the state lock: no plain lock may be held. `what` names the
// caller in the violation text.
void expect_none_held(std::string_view what);
// Ranks this thread holds (bit per rank), for tests.
std::uint32_t held_mask();

}  // namespace lock_order

// A value behind a plain mutex of the given rank. Sections are short and never
// wait; `with` runs one under the lock and returns what it returns.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(LockRank rank, Args&&... args) : rank_(rank), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) with(F&& f) {
    Section s(*this);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    Section s(*this);
    return std::forward<F>(f)(std::as_const(value_));
  }
  T get() const {
    Section s(*this);
    return value_;
  }
  // The old value dies outside the lock.
  void set(T v) { (void)replace(std::move(v)); }
  // The old value; its destructor runs after the lock is released.
  T replace(T v) {
    Section s(*this);
    std::swap(value_, v);
    return v;
  }
  T take() { return replace(T{}); }
  LockRank rank() const { return rank_; }

 private:
  struct Section {
    explicit Section(const Guarded& g) : g_(g) {
      lock_order::acquire(g_.rank_);
      g_.m_.lock();
    }
    ~Section() {
      g_.m_.unlock();
      lock_order::release(g_.rank_);
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    const Guarded& g_;
  };

  const LockRank rank_;
  mutable std::mutex m_;
  T value_;  // m_
};

}  // namespace backend
