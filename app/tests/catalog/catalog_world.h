// The catalogue controllers' end-to-end tests: one local service, runtime and
// image cache per process (the image cache and the loader are once-cells), a
// window on the offscreen platform, and a fresh back end per catalogue.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "auth/auth_client.h"
#include "catalog/catalogue.h"
#include "catalog/fill_images.h"
#include "catalog/images/image_cache.h"
#include "catalog/push_catalog.h"
#include "net/http_error.h"
#include "net/net_context.h"
#include "rt/runtime.h"
#include "tools/local-service/testing/local_service.h"
#include "window/ui_post.h"

namespace catalog_test {

struct World {
  localsvc::LocalService svc;
  player::rt::Runtime rt{2, 2};
  player::net::NetScope net{rt.executor()};
};
inline World* world = nullptr;

inline QGuiApplication& app(const char* app_name) {
  static int argc = 1;
  static std::string name = app_name;
  static char* argv[] = {name.data(), nullptr};
  static QGuiApplication* instance = [] {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    auto* a = new QGuiApplication(argc, argv);
    ui::install_ui_poster();
    return a;
  }();
  return *instance;
}

// Starts the service over `catalogue` with the test images, the image cache
// in `cache_home` and the catalogue loader; once per process.
inline ::testing::AssertionResult start_world(const std::filesystem::path& cache_home, const std::string& catalogue) {
  std::filesystem::remove_all(cache_home);
  std::filesystem::create_directories(cache_home);
  ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
  auto s = localsvc::LocalService::start({.extra_args = {"--catalogue", catalogue, "--images-dir", QM_TEST_IMAGES_DIR}});
  if (!s.ok()) return ::testing::AssertionFailure() << s.error().full();
  world = new World{std::move(s).value()};
  auto b = http::build_balancer(world->net.context());
  if (!b.ok()) return ::testing::AssertionFailure() << "balancer: " << b.error().full();
  image_cache::init(std::make_shared<net_guard::Guard>(), world->svc.url("localhost", ""),
                    world->rt.blocking_executor());
  catalog::init_loader(world->rt.executor(), std::move(b).value());
  return ::testing::AssertionSuccess();
}

// A fresh back end each time: no failure memory or coalescing across
// catalogues. The stored session's access token decides the roles.
inline std::shared_ptr<catalog::Catalogue> make_catalogue(const std::string& token, const std::string& device_id) {
  auto bal = http::build_balancer(world->net.context());
  EXPECT_TRUE(bal.ok());
  auto b = std::make_shared<backend::Backend>();
  b->ui_lang.set("en");
  b->host_balancer = std::make_shared<balancer::Balancer>(bal.value());
  b->app_state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  {
    auto st = *b->app_state->try_lock();
    st->device_id = device_id;
    st->token = StoredToken{token, "refresh", std::time(nullptr) + 3600, INT64_MAX};
  }
  auth::AuthConfig ac;
  ac.base_url = world->svc.url("localhost", "/realms/quellmont/protocol/openid-connect/");
  ac.save_state = [](const AppState&) { return player::ok_status(); };
  b->auth_client = auth::AuthClient::create(bal.value(), b->app_state, std::move(ac));
  ApiClientConfig c;
  c.base_url = world->svc.url("localhost", "/api/");
  c.save_state = [](const AppState&) { return player::ok_status(); };
  b->api_client = ApiClient::create(std::move(bal).value(), b->auth_client, b->app_state, std::move(c));
  b->rest_api = std::make_shared<Api>(b->api_client);
  return std::make_shared<catalog::Catalogue>(b, world->rt.executor());
}

// Turns the event loop until done() holds; false after `limit` (generous:
// a loaded machine only makes it later).
template <class F>
bool until(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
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
