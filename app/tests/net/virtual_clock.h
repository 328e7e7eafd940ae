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

#include "net/net_guard.h"
#include "support/run_io.h"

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

