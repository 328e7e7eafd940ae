/*
 * Lets a coroutine wait until the target flag is set, a time limit passes or a stop comes, and
 * lets racing loops send Ready just once. A wait tests the flags before suspending and again on
 * waking, so a flag set in between still decides the answer.
 */
#include "player/sync/video_at_target.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "player/events.h"
#include "rt/timeout.h"

namespace player::sync {

void VideoAtTarget::signal() { reached_.signal(); }

bool VideoAtTarget::emit_ready(player::EventBus& bus, std::chrono::nanoseconds at) {
  // exchange returns the old value, so of two racing callers one sees false and sends; the other
  // returns here.
  if (ready_sent_.exchange(true)) return false;
  bus.send(player::events::Ready{at});
  return true;
}

namespace {

rt::Task<void> first_of(player::StopSignal& a, player::StopSignal& b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto wa = a.wait();
  auto wb = b.wait();
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(wa), asio::deferred),
                                                       asio::co_spawn(ex, std::move(wb), asio::deferred));
  // wait_for_one cancels the slower wait, and the group completes after both have ended, so
  // neither outlives the signals it refers to.
  auto result = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)result;
}

}  // namespace

rt::Task<VideoAtTarget::Wait> VideoAtTarget::wait(std::chrono::steady_clock::duration timeout,
                                                   std::shared_ptr<player::StopSignal> stop) {
  if (reached()) co_return Wait::Reached;
  if (stop && stop->is_set()) co_return Wait::Stopped;
  bool in_time;
  if (stop) {
    auto op = first_of(reached_, *stop);
    in_time = co_await rt::timeout(timeout, std::move(op));
  } else {
    auto op = reached_.wait();
    in_time = co_await rt::timeout(timeout, std::move(op));
  }
  // Reached is tested before stop and wins when both are set.
  if (reached()) co_return Wait::Reached;
  if (stop && stop->is_set()) co_return Wait::Stopped;
  co_return in_time ? Wait::Reached : Wait::TimedOut;
}

}  // namespace player::sync
