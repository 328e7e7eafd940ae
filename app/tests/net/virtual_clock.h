// A clock whose sleeps return at once and move its time forward, for tests
// that run on one thread.
#pragma once

#include <memory>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/net_guard.h"

struct VirtualClock {
  struct S {
    net_guard::Instant now = net_guard::Instant{} + std::chrono::hours(1);
    std::vector<net_guard::Duration> sleeps;
  };
  std::shared_ptr<S> s = std::make_shared<S>();

  net_guard::Clock clock() const {
    auto st = s;
    return net_guard::Clock{[st] { return st->now; },
                            [st](net_guard::Duration d) -> player::rt::Task<void> {
                              st->sleeps.push_back(d);
                              st->now += d;
                              co_return;
                            }};
  }
  void advance(net_guard::Duration d) { s->now += d; }
};

template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  auto wrap = [](boost::asio::awaitable<T> t, std::optional<T>& o) -> boost::asio::awaitable<void> { o.emplace(co_await std::move(t)); };
  auto fut = boost::asio::co_spawn(io, wrap(std::move(task), out), boost::asio::use_future);
  io.restart();
  // Other tasks may still wait (e.g. on a notification): run until this one ends.
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  fut.get();
  return std::move(*out);
}
