// The REST facade on a test's own io_context against a local service: a
// fixed token, a state in memory carrying `device_id`, and the virtual clock
// for the cache's ages. Link app_api (or what links it) and
// local_service_suite.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api/api_facade.h"
#include "net/virtual_clock.h"
#include "support/clients.h"
#include "support/run_io.h"

namespace test_support {

struct IoApi {
  ::testing::AssertionResult start_api(const localsvc::LocalService& svc, const std::string& device_id) {
    (*state->try_lock())->device_id = device_id;
    auto b = http::build_balancer(net_scope.context());
    if (!b.ok()) return ::testing::AssertionFailure() << b.error().full();
    ApiClientConfig c = api_config(svc);
    c.clock = vc.clock();
    api = std::make_shared<Api>(ApiClient::create(std::move(b).value(), std::make_shared<FixedToken>(), state, std::move(c)));
    return ::testing::AssertionSuccess();
  }
  template <class T>
  T run(player::rt::Task<T> t) {
    return run_task(io, std::move(t));
  }

  boost::asio::io_context io;
  player::net::NetScope net_scope{io.get_executor()};
  VirtualClock vc;
  SharedState state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  std::shared_ptr<Api> api;
};

}  // namespace test_support
