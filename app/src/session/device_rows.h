// The account's registered devices as rows of the device-limit page and the
// settings page's DEVICES section.
//
// device_rows is pure (any thread); push_devices runs on the event loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/models/api_models_device.h"
#include "window/app_window.h"

namespace session {

// What the settings list was last built from, so that a language change can
// label it again without asking the service. Event-loop thread only.
struct FetchedDevices {
  bool fetched = false;
  std::vector<api::models::DeviceResponse> devices;
  std::optional<std::string> current_id;
  // The last refresh's failure, its cause in English as the log has it.
  enum class Failure { None, List, Removal };
  Failure failure = Failure::None;
  std::string cause;
};

// The settings section's failure line in the interface's language; empty
// without a failure.
std::string settings_devices_message(const FetchedDevices& fetched, bool cs);

// Sorted most recently used first; `current_id` marks this device as well as
// the service's own "isCurrent".
std::vector<ui::DeviceItem> device_rows(std::vector<api::models::DeviceResponse> devices,
                                    const std::optional<std::string>& current_id, bool cs);

// Shows the device-limit page with these devices (event-loop thread).
void push_devices(ui::AppWindow& window, std::vector<api::models::DeviceResponse> devices,
                  const std::optional<std::string>& current_id, bool cs);

}  // namespace session
