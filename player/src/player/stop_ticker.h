// The periodic waits of a task that a stop signal cuts short.
//
// Racing a fresh timer against a fresh wait on the signal every time costs
// two coroutines, a cancellation and a thrown exception each time, and wakes
// several runtime threads for a tick that then does next to nothing (a
// paused playback's watchdog). Here one waiter on the signal serves the
// ticker's whole life: when the signal is raised it cancels the ticker's
// timer through the task's own strand, so a wait is one timer wait.
//
// Use from within one task started by rt::spawn (its code runs on a strand
// of its own) and keep the ticker inside that task.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "player/signals.h"
#include "rt/join_handle.h"
#include "rt/task.h"
#include "rt/timeout.h"

namespace player::player {

class StopTicker {
 public:
  explicit StopTicker(std::shared_ptr<StopSignal> stop);
  ~StopTicker();
  StopTicker(const StopTicker&) = delete;
  StopTicker& operator=(const StopTicker&) = delete;

  // Waits `d`: true when it elapsed, false once the signal is raised (at
  // once when it already is). Cancelling the task throws operation_aborted,
  // as rt::sleep does.
  rt::Task<bool> sleep(std::chrono::steady_clock::duration d);

  // Runs `op` against `d` and the signal: its value, or nullopt when the
  // time ran out or the signal was raised first (stopped() tells which).
  // As with rt::timeout, `op` is cancelled and unwound before this returns,
  // a value it still ended with is returned, and its exception is rethrown.
  template <class T>
  rt::Task<std::optional<T>> within(std::chrono::steady_clock::duration d, rt::Task<T> op);
  // The same for an operation without a value: true when it ended first.
  rt::Task<bool> within(std::chrono::steady_clock::duration d, rt::Task<void> op);

  bool stopped() const { return stop_->is_set(); }
  // Timed waits started so far (sleeps and races), each one timer armed.
  uint64_t timed_waits() const { return timed_waits_; }

  struct Impl {
    explicit Impl(const boost::asio::any_io_executor& ex) : strand(ex), timer(ex) {}
    boost::asio::any_io_executor strand;  // the owning task's
    boost::asio::steady_timer timer;      // touched only on `strand`
    rt::JoinHandle<void> waiter;
  };

 private:
  // Makes the timer and the signal's waiter on the first wait.
  rt::Task<void> start();

  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<Impl> impl_;
  uint64_t timed_waits_ = 0;
};

template <class T>
rt::Task<std::optional<T>> StopTicker::within(std::chrono::steady_clock::duration d, rt::Task<T> op) {
  namespace asio = boost::asio;
  if (stop_->is_set()) co_return std::nullopt;
  if (!impl_) {
    auto started = start();
    co_await std::move(started);
  }
  impl_->timer.expires_after(d);
  ++timed_waits_;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, rt::detail::as_optional<T>(std::move(op)), asio::deferred),
      impl_->timer.async_wait(asio::deferred));
  auto res = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto& order = std::get<0>(res);
  if (!std::get<1>(res)) co_return std::move(std::get<2>(res));
  if (order[0] == 0) std::rethrow_exception(std::get<1>(res));
  if (stop_->is_set()) co_return std::nullopt;
  rt::detail::throw_if_timer_aborted(std::get<3>(res));  // the task itself was cancelled
  co_return std::nullopt;
}

}  // namespace player::player
