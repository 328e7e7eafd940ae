// A value delivered once, from any thread, to one coroutine waiting for it.
// Internal to the HTTP layer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace player::net::detail {

template <typename T>
class OneShot {
 public:
  // The first value wins; later ones are dropped.
  void complete(T v) {
    std::function<void(T)> w;
    {
      std::lock_guard lock(m_);
      if (fired_) return;
      fired_ = true;
      if (!waiter_) {
        value_.emplace(std::move(v));
        return;
      }
      w = std::move(waiter_);
    }
    w(std::move(v));
  }

  bool fired() const {
    std::lock_guard lock(m_);
    return fired_;
  }

  // Waits for the value. A cancellation calls on_cancel (from the
  // canceller's thread), which must lead to complete().
  boost::asio::awaitable<T> wait(std::function<void()> on_cancel) {
    // Named initiation: g++ 12 mishandles temporaries inside co_await.
    auto init = [this, &on_cancel](auto handler) { start(std::move(handler), on_cancel); };
    std::optional<T> r = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                              void(std::optional<T>)>(init, boost::asio::use_awaitable);
    co_return std::move(*r);
  }

  template <typename H>
  void start(H handler, std::function<void()> on_cancel) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto ex = boost::asio::get_associated_executor(handler);
    auto h = std::make_shared<H>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([on_cancel](boost::asio::cancellation_type) { if (on_cancel) on_cancel(); });
    }
    auto deliver = [h, ex, slot](T v) mutable {
      boost::asio::post(ex, [h, slot, v = std::move(v)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move (*h)(std::optional<T>(std::move(v)));
      });
    };
    std::unique_lock lock(m_);
    if (value_) {
      T v = std::move(*value_);
      value_.reset();
      lock.unlock();
      deliver(std::move(v));
      return;
    }
    waiter_ = std::move(deliver);
  }

  mutable std::mutex m_;
  bool fired_ = false;
  std::optional<T> value_;
  std::function<void(T)> waiter_;
};

}  // namespace player::net::detail
