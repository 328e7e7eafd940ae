/*
 * Races a void operation against a timer in a parallel group and turns the group's completion
 * order, exception and timer error into one result.
 */
#include "rt/timeout.h"

#include <boost/asio/error.hpp>

namespace player::rt {

namespace detail {

void throw_if_timer_aborted(const boost::system::error_code& ec) {
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace detail

Task<bool> timeout(std::chrono::steady_clock::duration d, Task<void> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto res = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto& order = std::get<0>(res);
  if (!std::get<1>(res)) co_return true;
  // Index 0 is op, so its exception is rethrown when it finished first; one thrown after the timer
  // won is taken as a timeout.
  if (order[0] == 0) std::rethrow_exception(std::get<1>(res));
  detail::throw_if_timer_aborted(std::get<2>(res));
  co_return false;
}

}  // namespace player::rt
