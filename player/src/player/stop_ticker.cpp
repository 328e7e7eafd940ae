/*
 * Gives one task timed waits that end early when a stop signal is raised. The first wait creates a
 * shared timer and spawns one waiter on the signal; later waits just re-arm that timer. A raised
 * signal reaches a wait as a timer cancellation, so each wait tests the stop flag afterwards to
 * tell a stop from the task's own cancellation. Only one wait may be pending at a time, because
 * re-arming cancels the previous one.
 */
#include "player/stop_ticker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace player::player {

namespace asio = boost::asio;

namespace {

// Holds the timer's state only weakly while waiting, so a ticker that is gone leaves nothing to
// cancel.
rt::Task<void> cancel_on_stop(std::shared_ptr<StopSignal> stop, std::weak_ptr<StopTicker::Impl> weak) {
  co_await stop->wait();
  std::shared_ptr<StopTicker::Impl> impl = weak.lock();
  if (!impl) co_return;
  // Copied out first because the lambda's capture empties impl in the same call. The cancel is
  // posted because the timer may be touched only on the owner's strand.
  const asio::any_io_executor strand = impl->strand;
  asio::post(strand, [impl = std::move(impl)] { impl->timer.cancel(); });
}

}  // namespace

StopTicker::StopTicker(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}

// Without the abort, the waiter would stay suspended until the signal is raised. If no wait ever
// ran, there is no waiter.
StopTicker::~StopTicker() {
  if (impl_) impl_->waiter.abort();
}

rt::Task<void> StopTicker::start() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  impl_ = std::make_shared<Impl>(ex);
  // A raise from here on posts its cancel behind this turn of the strand,
  // so it finds the wait that follows (or the caller's flag test next time).
  impl_->waiter = rt::spawn(ex, cancel_on_stop(stop_, impl_), "player::player");
}

rt::Task<bool> StopTicker::sleep(std::chrono::steady_clock::duration d) {
  if (stop_->is_set()) co_return false;
  if (!impl_) {
    auto started = start();
    co_await std::move(started);
  }
  impl_->timer.expires_after(d);
  ++timed_waits_;
  auto waited = impl_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(waited);
  // Tested before the error: a stop shows up as an aborted wait too, and must return false instead
  // of throwing.
  if (stop_->is_set()) co_return false;
  if (ec) throw boost::system::system_error(ec);  // the task itself was cancelled
  co_return true;
}

rt::Task<bool> StopTicker::within(std::chrono::steady_clock::duration d, rt::Task<void> op) {
  if (stop_->is_set()) co_return false;
  if (!impl_) {
    auto started = start();
    co_await std::move(started);
  }
  impl_->timer.expires_after(d);
  ++timed_waits_;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The first side to finish cancels the other, and the group completes only after both have
  // ended, so op is fully unwound here.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       impl_->timer.async_wait(asio::deferred));
  auto res = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto& order = std::get<0>(res);
  // No exception means op completed, which counts as success even if the timer fired first.
  if (!std::get<1>(res)) co_return true;
  // op's exception is passed on only if op finished first; after a timeout it is normally just the
  // effect of its cancellation.
  if (order[0] == 0) std::rethrow_exception(std::get<1>(res));
  if (stop_->is_set()) co_return false;
  rt::detail::throw_if_timer_aborted(std::get<2>(res));
  co_return false;
}

}  // namespace player::player
