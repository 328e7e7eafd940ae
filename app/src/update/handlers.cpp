/*
 * Connects the self-update to the window at start-up. make_updater comes first and gathers what a
 * check needs into one shared Updater; register_update_handlers then gives that object to both
 * background tasks and both button callbacks, which keep it alive through their copies. The window
 * is held weakly throughout.
 */
#include "update/handlers.h"

#include <utility>

#include "net/http_error.h"
#include "rt/sleep.h"
#include "shell/build_config.h"
#include "shell/config.h"
#include "update/apply.h"
#include "update/installed.h"
#include "update/staging.h"
#include "utils/log.h"

namespace update {

namespace {
constexpr const char* kTarget = "quellmont_desktop::update";
}

UpdaterPtr make_updater(backend::BackendPtr b, boost::asio::any_io_executor ex,
                        boost::asio::thread_pool::executor_type blocking) {
  // Parts that cannot be had do not stop start-up: an unreadable build version counts as 0.0.0, a
  // missing staging folder becomes an empty path, and the client stays null until it is built
  // below.
  auto u = std::make_shared<Updater>(Updater{
      .backend = b,
      .executor = ex,
      .blocking = blocking,
      .mirror_balancer = *b->host_balancer,
      .client = nullptr,
      .feed_url = [] { return config::update_feed(); },
      .key = built_in_key(),
      .current = parse_version(build_config::kVersion).value_or(Version{}),
      .installed = [] { return installed_build(); },
      .staging = staging_dir().value_or(std::filesystem::path()),
      .sleep = [](std::chrono::steady_clock::duration d) { return player::rt::sleep(d); },
  });
  auto options = http::client_builder(std::chrono::seconds(10));
  options.allow_http = false;
  // One client serves both feed and packages, so its ceiling is the largest package; requests set
  // their own lower body_limit.
  options.max_body_bytes = kMaxPackageBytes;
  options.user_agent = http::user_agent();
  auto client = player::net::Client::build(b->host_balancer->base()->context(), std::move(options));
  if (client) {
    u->client = std::move(client).value();
  } else {
    QM_WARN(kTarget, "update client: {}", client.error().text());
  }
  return u;
}

std::vector<player::rt::JoinHandle<void>> register_update_handlers(ui::AppWindow& window, const UpdaterPtr& u) {
  std::vector<player::rt::JoinHandle<void>> tasks;
  const ui::WeakWindow weak = window.as_weak();
  // Row 30 and 31.
  tasks.push_back(player::rt::spawn(u->executor, initial_update_check(u, weak), kTarget));
  tasks.push_back(player::rt::spawn(u->executor, hourly_update_check(u, weak), kTarget));
  // Row 32 and 33.
  window.on_check_updates([u, weak] {
    // Without a client the button does nothing. The handle is dropped, so a manual check is not
    // among the tasks returned for the shutdown.
    if (u->client) (void)player::rt::spawn(u->executor, do_update_check(u, weak, true), kTarget);
  });
  window.on_apply_update([u, weak] {
    if (ui::AppWindow* w = weak.upgrade()) on_apply_update(u, *w);
  });
  return tasks;
}

}  // namespace update
