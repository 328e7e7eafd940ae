/*
 * Both waits end on a steady_timer bound to the caller's executor; sleep counts d from when the
 * task is first awaited, not from the call.
 */
#include "rt/sleep.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace player::rt {

Task<void> sleep(std::chrono::steady_clock::duration d) {
  co_await sleep_until(std::chrono::steady_clock::now() + d);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point t) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace player::rt
