// Notify: a wake-up signal between tasks.
//
// Thread-safe. notify_one() wakes the oldest waiter, or stores one permit when
// nobody waits (several wakes with no waiter still store only one); the next
// notified() consumes that permit and returns at once. notify_waiters() wakes
// everyone waiting at that moment and stores nothing.
// A waiter cancelled after notify_one() picked it passes the wake on (to the
// next waiter, or back into the permit), so no wake is lost to a timeout.
// The Notify must outlive every pending notified().
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include "rt/task.h"
#include "rt/wait_queue.h"

namespace player::rt {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  // Pending notified() calls fail with operation_aborted.
  ~Notify();

  void notify_one();
  void notify_waiters();
  Task<void> notified();
  std::size_t waiters() const;

 private:
  // The grant of a waiter: a wake from notify_one() is handed on if dropped.
  class Wake {
   public:
    Wake(Notify* n, bool pass_on) : n_(n), pass_on_(pass_on) {}
    Wake(Wake&& o) noexcept : n_(std::exchange(o.n_, nullptr)), pass_on_(o.pass_on_) {}
    Wake& operator=(Wake&&) = delete;
    ~Wake() {
      if (n_ && pass_on_) n_->notify_one();
    }
    void consume() { n_ = nullptr; }

   private:
    Notify* n_;
    bool pass_on_;
  };

  bool unlink(detail::Waiter<Wake>& w);

  mutable std::mutex m_;
  bool permit_ = false;              // m_
  detail::WaitList<Wake> waiters_;   // m_
};

}  // namespace player::rt
