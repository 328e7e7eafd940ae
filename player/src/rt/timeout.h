// Deadlines for operations.
//
// timeout(d, op) runs `op` against a timer. When the timer wins, `op` is
// cancelled and awaited until it has unwound (its destructors have run, what
// it held is released) before timeout returns nullopt / false. If `op` was
// already past its last wait and still ends with a value, that value is
// returned rather than dropped (a send that went through is not reported as
// timed out). An exception from `op` that finishes first is rethrown.
// Cancelling the caller cancels both and throws operation_aborted.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/task.h"

namespace player::rt {

namespace detail {

template <class T>
Task<std::optional<T>> as_optional(Task<T> op) {
  co_return co_await std::move(op);
}

// Throws when the caller itself was cancelled rather than the timer elapsing.
void throw_if_timer_aborted(const boost::system::error_code& ec);

}  // namespace detail

template <class T>
Task<std::optional<T>> timeout(std::chrono::steady_clock::duration d, Task<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::as_optional<T>(std::move(op)), asio::deferred),
      timer.async_wait(asio::deferred));
  auto res = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto& order = std::get<0>(res);
  if (!std::get<1>(res)) co_return std::move(std::get<2>(res));
  if (order[0] == 0) std::rethrow_exception(std::get<1>(res));
  detail::throw_if_timer_aborted(std::get<3>(res));
  co_return std::nullopt;
}

// true = `op` completed in time.
Task<bool> timeout(std::chrono::steady_clock::duration d, Task<void> op);

}  // namespace player::rt
