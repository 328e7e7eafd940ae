// AsyncSemaphore: a fair counting semaphore.
//
// Thread-safe. Waiters are served in arrival order: a large acquire at the
// head of the queue holds back later small ones until enough permits are
// free, so it is never starved. try_acquire() never jumps the queue.
// A waiter cancelled while queued leaves the queue (which may let the ones
// behind it through); one cancelled after its grant returns the permits.
// The semaphore must outlive every Permit and every pending acquire().
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/task.h"
#include "rt/wait_queue.h"

namespace player::rt {

class AsyncSemaphore {
 public:
  // Holds `count()` permits; returns them on destruction unless forgotten.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }
    // The permits are not returned: the semaphore shrinks by count().
    void forget() {
      s_ = nullptr;
      n_ = 0;
    }
    void release();
    std::size_t count() const { return n_; }

   private:
    friend class AsyncSemaphore;
    Permit(AsyncSemaphore* s, std::size_t n) : s_(s), n_(n) {}
    AsyncSemaphore* s_ = nullptr;
    std::size_t n_ = 0;
  };

  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  // Pending acquire() calls fail with operation_aborted.
  ~AsyncSemaphore();

  Task<Permit> acquire(std::size_t n = 1);
  std::optional<Permit> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  void give_back(std::size_t n);
  bool unlink(detail::Waiter<Permit>& w);
  // Grants from the head of the queue while permits last.
  void grant_locked(std::vector<detail::WaiterPtr<Permit>>& ready);

  mutable std::mutex m_;
  std::size_t permits_;                // m_
  detail::WaitList<Permit> waiters_;   // m_
};

}  // namespace player::rt
