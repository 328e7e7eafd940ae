#include "player/stop_ticker.h"

#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/join_handle.h"

namespace player::player {

namespace asio = boost::asio;

struct StopTicker::Impl {
  explicit Impl(const asio::any_io_executor& ex) : strand(ex), timer(ex) {}
  asio::any_io_executor strand;  // the owning task's
  asio::steady_timer timer;      // touched only on `strand`
  rt::JoinHandle<void> waiter;
};

namespace {

rt::Task<void> cancel_on_stop(std::shared_ptr<StopSignal> stop, std::weak_ptr<StopTicker::Impl> weak) {
  co_await stop->wait();
  std::shared_ptr<StopTicker::Impl> impl = weak.lock();
  if (!impl) co_return;
  const asio::any_io_executor strand = impl->strand;
  asio::post(strand, [impl = std::move(impl)] { impl->timer.cancel(); });
}

}  // namespace

StopTicker::StopTicker(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}

StopTicker::~StopTicker() {
  if (impl_) impl_->waiter.abort();
}

rt::Task<bool> StopTicker::sleep(std::chrono::steady_clock::duration d) {
  if (stop_->is_set()) co_return false;
  if (!impl_) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    impl_ = std::make_shared<Impl>(ex);
    // A raise from here on posts its cancel behind this turn of the strand,
    // so it finds the wait below (or the flag test above on the next call).
    impl_->waiter = rt::spawn(ex, cancel_on_stop(stop_, impl_), "player::player");
  }
  impl_->timer.expires_after(d);
  auto waited = impl_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(waited);
  if (stop_->is_set()) co_return false;
  if (ec) throw boost::system::system_error(ec);  // the task itself was cancelled
  co_return true;
}

}  // namespace player::player
