// The account's devices outside the sign-in flow: the settings page's list
// and its remove handler, and the watcher that opens the device-limit page
// when a later request of the signed-in user is refused for the limit.
//
// Threads: the handler runs on the event-loop thread, the rest on any; the
// work runs as tasks on the dependencies' executor and reaches the window
// only by posting. Log target "quellmont_desktop".
#pragma once

#include <memory>

#include "rt/join_handle.h"
#include "rt/task.h"
#include "session/session_handlers.h"
#include "window/app_window.h"

namespace session {

// Reloads the settings page's device list: settings_devices_loading becomes
// true (posted), then the rows replace settings_devices and the flag goes
// back to false. A failed fetch shows an empty list.
void refresh_settings_devices(const std::shared_ptr<const SessionDeps>& deps, ui::WeakWindow window);

// Builds settings_devices again from the last fetch in the interface's
// language now, asking nothing (event-loop thread); before any fetch it
// does nothing.
void relabel_settings_devices(const SessionDeps& deps, ui::AppWindow& window);

// Handles remove_settings_device(id): removes the device, logs a failure as
// "settings device remove: …", and refreshes the list either way. Called by
// register_session_handlers.
void register_settings_device_handler(ui::AppWindow& window, std::shared_ptr<const SessionDeps> deps);

// Runs until the API client's device-limit signal goes away: each wake-up
// (one stored while nobody waits) fetches the devices and, while a catalogue,
// title or person page is shown, opens the device-limit page with them; on
// any other page the list is dropped.
player::rt::Task<void> device_limit_watcher(std::shared_ptr<const SessionDeps> deps, ui::WeakWindow window);

// Spawns device_limit_watcher on the dependencies' executor. Its wait holds
// the dependencies from inside the API client's own signal, so nothing else
// ever frees them: shutdown aborts and joins the task.
player::rt::JoinHandle<void> start_device_limit_watcher(const std::shared_ptr<const SessionDeps>& deps,
                                                        ui::WeakWindow window);

}  // namespace session
