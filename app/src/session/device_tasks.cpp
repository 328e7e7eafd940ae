/*
 * Keeps the settings page's device list up to date and shows the device-limit page when the client
 * signals that limit. A refresh or a removal runs on the runtime and ends in a post that updates
 * settings_fetched and draws the section from it. Since the last result is kept there,
 * relabel_settings_devices can draw it again in another language without a request. The watcher is
 * a separate endless task that does not touch that stored result.
 */
#include "session/device_tasks.h"

#include <boost/system/system_error.hpp>

#include "rt/join_handle.h"
#include "auth/sign_in_flow.h"
#include "session/device_rows.h"
#include "shell/logging.h"
#include "utils/log.h"

namespace session {

namespace {

constexpr const char* kTarget = "quellmont_desktop";

using Deps = std::shared_ptr<const SessionDeps>;

// English when no language callback is set.
bool cs(const SessionDeps& d) { return d.is_cs && d.is_cs(); }

// Takes the dependencies by reference, so the caller must keep them alive until the task is done;
// the callers here hold them in their own frames. The state lock is released when the id has been
// copied.
player::rt::Task<std::optional<std::string>> current_device(const SessionDeps& d) {
  if (!d.state) co_return std::nullopt;
  auto st = co_await d.state->lock();
  co_return st->device_id;
}

// A failed fetch keeps the rows shown before and says so: an empty list
// would tell the user there are no devices. A failed removal is said too,
// over the list fetched after it.
player::rt::Task<void> settings_refresh_task(Deps d, ui::WeakWindow weak, std::optional<std::string> removal_failure) {
  auto listing = d->api->devices();
  player::Result<std::vector<api::models::DeviceResponse>> got = co_await std::move(listing);
  if (!got.ok()) QM_WARN(kTarget, "settings device list: {}", logging::detailed(got.error()));
  auto reading = current_device(*d);
  std::optional<std::string> id = co_await std::move(reading);
  using F = FetchedDevices::Failure;
  // A failed removal outranks a failed fetch: if both fail, the page names the removal and the
  // fetch error is only in the log. If just the removal failed, the rows are still replaced by the
  // fresh ones.
  F failure = removal_failure ? F::Removal : got.ok() ? F::None : F::List;
  std::string cause = removal_failure ? *removal_failure : got.ok() ? std::string() : got.error().what();
  std::optional<std::vector<api::models::DeviceResponse>> devices;
  if (got.ok()) devices = std::move(got).value();
  // Labelled on the event loop, where a language change relabels: one made
  // while this fetch ran is not undone by its rows.
  weak.post([d, devices = std::move(devices), id = std::move(id), failure, cause = std::move(cause)](
                ui::AppWindow& w) mutable {
    FetchedDevices& last = *d->settings_fetched;
    // Skipped after a failed fetch, which leaves the earlier devices, current id and `fetched` as
    // they were.
    if (devices) last = {.fetched = true, .devices = std::move(*devices), .current_id = std::move(id)};
    last.failure = failure;
    last.cause = std::move(cause);
    // Draws from settings_fetched, so it must come after the updates above.
    relabel_settings_devices(*d, w);
    w.set_settings_devices_loading(false);
  });
}

// The loading flag is posted before the task is spawned, so the task's own post that clears it is
// queued later.
void start_refresh(const Deps& deps, ui::WeakWindow window, std::optional<std::string> removal_failure) {
  window.post([](ui::AppWindow& w) { w.set_settings_devices_loading(true); });
  (void)player::rt::spawn(deps->executor, settings_refresh_task(deps, window, std::move(removal_failure)), kTarget);
}

player::rt::Task<void> settings_remove_task(Deps d, ui::WeakWindow weak, std::string device) {
  auto removing = d->api->device_remove(std::move(device));
  player::Status removed = co_await std::move(removing);
  std::optional<std::string> failure;
  if (!removed.ok()) {
    QM_WARN(kTarget, "settings device remove: {}", logging::detailed(removed.error()));
    failure = removed.error().what();
  }
  // The list is fetched anew after success and failure alike, so the rows come from the service
  // and not from a guess at what the removal did.
  start_refresh(d, weak, std::move(failure));
}

}  // namespace

void refresh_settings_devices(const std::shared_ptr<const SessionDeps>& deps, ui::WeakWindow window) {
  start_refresh(deps, std::move(window), std::nullopt);
}

void relabel_settings_devices(const SessionDeps& deps, ui::AppWindow& window) {
  const FetchedDevices& last = *deps.settings_fetched;
  window.set_settings_devices_message(settings_devices_message(last, cs(deps)));
  // Before the first successful fetch there are no rows to label. The message is set above this
  // check, so a first fetch that failed is still reported.
  if (!last.fetched) return;
  window.set_settings_devices(device_rows(last.devices, last.current_id, cs(deps)));
}

void register_settings_device_handler(ui::AppWindow& window, std::shared_ptr<const SessionDeps> deps) {
  const ui::WeakWindow weak = window.as_weak();
  window.on_remove_settings_device([d = std::move(deps), weak](std::string device) {
    // Nothing is removed once the window is gone.
    if (!weak.upgrade()) return;
    (void)player::rt::spawn(d->executor, settings_remove_task(d, weak, std::move(device)), kTarget);
  });
}

// Each turn waits for one signal, fetches the devices and offers them to the window. The loop ends
// only when the wait throws a system_error.
player::rt::Task<void> device_limit_watcher(std::shared_ptr<const SessionDeps> deps, ui::WeakWindow window) {
  player::rt::Notify& signal = deps->api->client()->device_limit();
  for (;;) {
    try {
      auto waiting = signal.notified();
      co_await std::move(waiting);
    } catch (const boost::system::system_error&) {
      co_return;  // the client is going away
    }
    auto listing = auth::fetch_devices(*deps->api);
    std::vector<api::models::DeviceResponse> devices = co_await std::move(listing);
    auto reading = current_device(*deps);
    std::optional<std::string> id = co_await std::move(reading);
    const bool czech = cs(*deps);
    window.post([devices = std::move(devices), id = std::move(id), czech](ui::AppWindow& w) mutable {
      const std::string screen = w.screen();
      // Decided on the event loop by the screen shown at that moment; on any screen but these
      // three the fetched list is dropped and the user stays where they are.
      if (screen == "catalog" || screen == "detail" || screen == "person") push_devices(w, std::move(devices), id, czech);
    });
  }
}

// The handle goes to the caller, while the other tasks spawned here discard theirs.
player::rt::JoinHandle<void> start_device_limit_watcher(const std::shared_ptr<const SessionDeps>& deps,
                                                        ui::WeakWindow window) {
  return player::rt::spawn(deps->executor, device_limit_watcher(deps, std::move(window)), "quellmont_desktop");
}

}  // namespace session
