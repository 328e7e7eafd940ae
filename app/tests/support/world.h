// The local-service world of the app's end-to-end suites: the local service
// with its fault table and request log, a runtime and network scope for the
// clients, and the clients and back end built as start-up builds them,
// pointed at the service.
//
//   auto w = test_support::World::start(
//       {.service = localsvc::testing::catalogue_service({.extra_args = {"--access-lifetime", "95"}})});
//   ASSERT_TRUE(w.ok()) << w.error().full();
//   auto built = (*w)->backend({.device_id = "dev-1", .access_token = "tok"});
//
// Suites that share one service across their cases and run their clients on
// an io_context of their own use localsvc::testing::ServiceSuite and the
// configurations of clients.h without a World.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "backend/build_backend.h"
#include "net/net_context.h"
#include "rt/runtime.h"
#include "storage/app_state.h"
#include "support/clients.h"
#include "tools/local-service/testing/local_service.h"
#include "tools/local-service/testing/service_suite.h"

namespace test_support {

struct WorldOptions {
  localsvc::Options service = localsvc::testing::catalogue_service();
  unsigned workers = 2;
  unsigned blocking = 2;
};

struct BackendOptions {
  // The state as loaded at start-up; device_id and access_token go into it.
  AppState loaded;
  std::string device_id;
  // A stored session whose access token (good for an hour) decides the roles.
  std::optional<std::string> access_token;
  std::string ui_lang = "en";
  std::shared_ptr<player::player::Player> player;
  Saves saves = Saves::nowhere;
};

class World {
 public:
  static player::Result<std::unique_ptr<World>> start(WorldOptions o = {}) {
    auto s = localsvc::LocalService::start(std::move(o.service));
    if (!s.ok()) return player::Err(std::move(s).error());
    return std::unique_ptr<World>(new World(std::move(s).value(), o.workers, o.blocking));
  }

  // A fresh back end each time: no failure memory or coalescing shared with
  // another one.
  player::Result<backend::BuiltBackend> backend(BackendOptions o) {
    if (!o.device_id.empty()) o.loaded.device_id = o.device_id;
    if (o.access_token) o.loaded.token = StoredToken{*o.access_token, "refresh", std::time(nullptr) + 3600, INT64_MAX};
    auto built = backend::build_backend({.player = std::move(o.player),
                                         .net = net.context(),
                                         .loaded = std::move(o.loaded),
                                         .auth_config = auth_config(svc, o.saves),
                                         .api_config = api_config(svc, o.saves)});
    if (built.ok()) built->backend->ui_lang.set(o.ui_lang);
    return built;
  }

  localsvc::LocalService svc;
  player::rt::Runtime rt;
  player::net::NetScope net{rt.executor()};

 private:
  World(localsvc::LocalService s, unsigned workers, unsigned blocking) : svc(std::move(s)), rt(workers, blocking) {}
};

// One World for a suite's cases, as localsvc::testing::ServiceSuite keeps
// one service: started by the suite's SetUpTestSuite (start_world), ended
// after its last case, the service's faults and request log emptied before
// each case. A suite that overrides SetUp calls WorldSuite::SetUp() first.
template <class Suite>
class WorldSuite : public ::testing::Test {
 protected:
  static void start_world(WorldOptions o = {}) {
    auto w = World::start(std::move(o));
    ASSERT_TRUE(w.ok()) << w.error().full();
    world = std::move(w).value();
  }
  static void SetUpTestSuite() { start_world(); }
  static void TearDownTestSuite() { world.reset(); }
  void SetUp() override {
    ASSERT_TRUE(world) << "the suite's world did not start";
    ASSERT_TRUE(localsvc::testing::reset(world->svc));
  }

  static inline std::unique_ptr<World> world;
};

}  // namespace test_support
