// The catalogue controllers' end-to-end tests: one world (local service,
// runtime) and image cache per process (the image cache and the loader are
// once-cells), a window on the offscreen platform, and a fresh back end per
// catalogue.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "catalog/catalogue.h"
#include "catalog/fill_images.h"
#include "catalog/images/image_cache.h"
#include "catalog/push_catalog.h"
#include "net/http_error.h"
#include "net/net_context.h"
#include "support/offscreen_app.h"
#include "support/world.h"

namespace catalog_test {

using World = test_support::World;
inline World* world = nullptr;

inline QGuiApplication& app(const char* app_name) { return test_support::offscreen_app({.name = app_name}); }

// The image cache's guard (its breakers), as start_world gave it.
inline std::shared_ptr<net_guard::Guard> images_guard;

// Starts the world over `service`, the image cache in `cache_home` and the
// catalogue loader; once per process.
inline ::testing::AssertionResult start_world(const std::filesystem::path& cache_home, localsvc::Options service) {
  std::filesystem::remove_all(cache_home);
  std::filesystem::create_directories(cache_home);
  ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
  auto w = World::start({.service = std::move(service)});
  if (!w.ok()) return ::testing::AssertionFailure() << w.error().full();
  world = std::move(w).value().release();
  auto b = http::build_balancer(world->net.context());
  if (!b.ok()) return ::testing::AssertionFailure() << "balancer: " << b.error().full();
  images_guard = std::make_shared<net_guard::Guard>();
  image_cache::init(images_guard, world->svc.url("localhost", ""), world->rt.blocking_executor());
  catalog::init_loader(world->rt.executor(), std::move(b).value());
  return ::testing::AssertionSuccess();
}

// The same over `catalogue` with the test images.
inline ::testing::AssertionResult start_world(const std::filesystem::path& cache_home, const std::string& catalogue) {
  return start_world(cache_home, {.extra_args = {"--catalogue", catalogue, "--images-dir", QM_TEST_IMAGES_DIR}});
}

// A fresh back end each time (World::backend). The stored session's access
// token decides the roles.
inline std::shared_ptr<catalog::Catalogue> make_catalogue(const std::string& token, const std::string& device_id) {
  auto built = world->backend({.device_id = device_id, .access_token = token});
  EXPECT_TRUE(built.ok()) << built.error().full();
  if (!built.ok()) return nullptr;
  return std::make_shared<catalog::Catalogue>(built->backend, world->rt.executor());
}

// Turns the event loop until done() holds; false after `limit` (generous:
// a loaded machine only makes it later).
template <class F>
bool until(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
inline void pump(std::chrono::milliseconds d) {
  until([] { return false; }, d);
}

}  // namespace catalog_test
