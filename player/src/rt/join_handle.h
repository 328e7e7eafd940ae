// Spawned tasks and their join handles.
//
// rt::spawn(executor, task) starts `task` on a strand of its own made from
// `executor`, so one task never runs on two threads at once while different
// tasks run in parallel. A spawn only queues the task: it never runs any of
// the task's code on the caller's stack, so the caller may hold a lock the
// task takes, and the task first runs once the caller's handler has
// returned (or on another thread). The JoinHandle is a shared view of the task's
// outcome: join() waits for it, abort() cancels the task at its next await,
// and dropping every handle detaches the task (it keeps running).
// An exception escaping the task is logged at its boundary as "panic: {}"
// under the target given to spawn and is reported to join().
// All members are thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/task.h"
#include "rt/wait_queue.h"
#include "utils/result.h"

namespace player::rt {

struct JoinError {
  enum class Kind { Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  std::string message;               // the exception's text, or "cancelled"
  std::exception_ptr exception;      // the escaped exception (Panicked only)

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_panic() const { return kind == Kind::Panicked; }
};

// What join() yields for a Task<T>: T itself, or Unit for Task<void>.
template <class T>
using JoinValue = std::conditional_t<std::is_void_v<T>, Unit, T>;

namespace detail {

// The outcome cell shared by a running task and its handles.
class JoinStateBase : public std::enable_shared_from_this<JoinStateBase> {
 public:
  JoinStateBase(boost::asio::any_io_executor strand, std::string_view target);
  virtual ~JoinStateBase();

  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Posts the cancellation to the task's strand; no-op once finished.
  void request_abort();
  // Parks until finished (honours cancellation of the caller).
  Task<void> wait_finished();
  // Blocks this (non-runtime) thread until finished or `give_up()` holds.
  template <class Pred>
  void wait_blocking(Pred give_up) {
    std::unique_lock lock(m_);
    while (!finished_.load(std::memory_order_relaxed) && !give_up())
      cv_.wait_for(lock, std::chrono::milliseconds(20));
  }

  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  // Drops what co_spawn installed in the slot (it holds the strand). Only
  // once the coroutine can no longer touch its cancellation state.
  void release_cancellation() { signal_.slot().clear(); }
  // Classifies an escaped exception and logs it as a panic unless aborted.
  JoinError failure(std::exception_ptr e) const;

 protected:
  // Marks finished and wakes joiners; `store` runs under the lock.
  template <class Store>
  void finish(Store store) {
    std::vector<WaiterPtr<bool>> joiners;
    boost::asio::any_io_executor strand;
    {
      std::lock_guard lock(m_);
      if (finished_.load(std::memory_order_relaxed)) return;
      store();
      finished_.store(true, std::memory_order_release);
      // A handle may outlive the runtime; the strand must not.
      strand.swap(strand_);
      joiners = waiters_.take_all();
      for (auto& w : joiners) w->grant.emplace(true);
    }
    cv_.notify_all();
    wake_all(joiners);
  }

  mutable std::mutex m_;

 private:
  bool unlink(Waiter<bool>& w);

  boost::asio::any_io_executor strand_;      // m_; dropped when finished
  std::string target_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
  std::condition_variable cv_;
  WaitList<bool> waiters_;                 // m_
  boost::asio::cancellation_signal signal_;  // emitted on strand_ only
};

template <class T>
class JoinState final : public JoinStateBase {
 public:
  using JoinStateBase::JoinStateBase;
  using Outcome = Result<JoinValue<T>, JoinError>;

  void complete(Outcome r) {
    finish([&] { outcome_.emplace(std::move(r)); });
  }
  // The outcome, once; later calls get a Cancelled error "already joined".
  Outcome take() {
    std::lock_guard lock(m_);
    if (!outcome_) return Err(JoinError{JoinError::Kind::Cancelled, "already joined", nullptr});
    Outcome r = std::move(*outcome_);
    outcome_.reset();
    return r;
  }

 private:
  std::optional<Outcome> outcome_;  // m_
};

// Marks the task cancelled when its frame is destroyed unfinished (runtime
// shut down while it was suspended).
template <class T>
struct FinishOnDrop {
  std::shared_ptr<JoinState<T>> st;
  ~FinishOnDrop() {
    if (st->finished()) return;
    st->complete(Err(JoinError{JoinError::Kind::Cancelled, "cancelled", nullptr}));
  }
};

// A new strand on `ex`. For io_context executors the strand is built on the
// concrete executor type so that it fits any_io_executor's small buffer.
boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& ex);

// co_spawn's completion handler. Its last copy goes when the coroutine has
// unwound (run to the end, or destroyed with the io_context), which is the
// moment the slot may be cleared, so no strand outlives the runtime.
struct SpawnDone {
  std::shared_ptr<JoinStateBase> st;
  explicit SpawnDone(std::shared_ptr<JoinStateBase> s) : st(std::move(s)) {}
  SpawnDone(SpawnDone&&) noexcept = default;
  SpawnDone& operator=(SpawnDone&&) = delete;
  ~SpawnDone() {
    if (st) st->release_cancellation();
  }
  void operator()(std::exception_ptr) {}
};

// The join state whose co_spawn call is on this thread's stack right now.
// A new strand's first dispatch from a thread of its io_context runs at once,
// inside co_spawn: run_joined then hops through the queue before the task.
const JoinStateBase*& spawning_here();
struct SpawningHere {
  const JoinStateBase* outer;
  explicit SpawningHere(const JoinStateBase* st) : outer(std::exchange(spawning_here(), st)) {}
  SpawningHere(const SpawningHere&) = delete;
  ~SpawningHere() { spawning_here() = outer; }
};

template <class T>
Task<void> run_joined(std::shared_ptr<JoinState<T>> st, Task<T> task) {
  FinishOnDrop<T> on_drop{st};
  try {
    if (spawning_here() == st.get()) {
      auto ex = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      st->complete(Unit{});
    } else {
      T value = co_await std::move(task);
      st->complete(std::move(value));
    }
  } catch (...) {
    st->complete(Err(st->failure(std::current_exception())));
  }
}

}  // namespace detail

template <class T = void>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}

  // The task's value, or how it ended. Call once; cancelling the caller
  // stops the wait, not the task.
  Task<Result<JoinValue<T>, JoinError>> join() {
    auto st = st_;
    co_await st->wait_finished();
    co_return st->take();
  }
  void abort() {
    if (st_) st_->request_abort();
  }
  bool is_finished() const { return !st_ || st_->finished(); }

  // For Runtime::block_on.
  const std::shared_ptr<detail::JoinState<T>>& state() const { return st_; }

 private:
  std::shared_ptr<detail::JoinState<T>> st_;
};

// Starts `task` on a new strand of `ex`. An empty target logs nothing for
// escaped exceptions (the caller rethrows them itself).
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, Task<T> task,
                    std::string_view target = "player::rt") {
  auto strand = detail::make_task_strand(ex);
  auto st = std::make_shared<detail::JoinState<T>>(strand, target);
  // The completion handler keeps the state (and so the cancellation signal
  // the coroutine's slot lives in) alive until the coroutine has unwound.
  auto slot = st->slot();
  detail::SpawningHere here(st.get());
  boost::asio::co_spawn(strand, detail::run_joined<T>(st, std::move(task)),
                        boost::asio::bind_cancellation_slot(slot, detail::SpawnDone(st)));
  return JoinHandle<T>(std::move(st));
}

}  // namespace player::rt
