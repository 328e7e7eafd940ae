/*
 * Turns the service's device records into the rows and messages that the window shows, in Czech or
 * English. device_rows sorts the records, classifies each one and builds its detail line from the
 * parts that are known; push_devices puts the result on the device-limit page. The label helpers
 * return an empty text for an unknown value, which the detail line then leaves out.
 */
#include "session/device_rows.h"

#include <string_view>

#include <fmt/format.h>

#include "shell/cause_text.h"

namespace session {

namespace {

using api::models::ClientKind;
using api::models::DevicePlatform;
using api::models::FormFactor;

std::string_view platform_label(DevicePlatform p) {
  switch (p) {
    case DevicePlatform::Windows: return "Windows";
    case DevicePlatform::Linux: return "Linux";
    case DevicePlatform::MacOs: return "macOS";
    case DevicePlatform::Ios: return "iOS";
    case DevicePlatform::Android: return "Android";
    case DevicePlatform::Unknown: break;
  }
  return {};
}

// Unlike the label, an unknown platform still gets a key, so a row is never without one.
std::string_view icon_key(DevicePlatform p) {
  switch (p) {
    case DevicePlatform::Windows: return "windows";
    case DevicePlatform::Linux: return "linux";
    case DevicePlatform::MacOs: return "macos";
    case DevicePlatform::Ios: return "ios";
    case DevicePlatform::Android: return "android";
    case DevicePlatform::Unknown: break;
  }
  return "unknown";
}

std::string_view form_label(FormFactor f) {
  switch (f) {
    case FormFactor::Mobile: return "Mobile";
    case FormFactor::Desktop: return "PC";
    case FormFactor::Tv: return "TV";
    case FormFactor::Unknown: break;
  }
  return {};
}

// A text of nothing but white space comes back empty, so it adds no part to the detail line. The
// result is a view into `s` and must not outlive it.
std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// "2024-05-01T12:34:56Z" -> "2024-05-01 12:34": cut to the minute where byte
// 16 starts a character.
std::string date_text(std::string s) {
  for (char& c : s)
    if (c == 'T') c = ' ';
  // A text of 16 bytes or fewer stays whole. Where byte 16 is a UTF-8 continuation byte (10xxxxxx)
  // the cut would split a character, so the text is left uncut.
  if (s.size() > 16 && (static_cast<unsigned char>(s[16]) & 0xC0) != 0x80) s.resize(16);
  return s;
}

}  // namespace

std::vector<ui::DeviceItem> device_rows(std::vector<api::models::DeviceResponse> devices,
                                    const std::optional<std::string>& current_id, bool cs) {
  api::models::sort_devices(devices);
  std::vector<ui::DeviceItem> rows;
  rows.reserve(devices.size());
  for (auto& d : devices) {
    auto [kind, platform, form] = d.classify();
    std::string detail;
    // Puts the separator only between parts that exist: Windows and Desktop give "Windows · PC",
    // an unknown platform with Desktop just "PC".
    auto add = [&](std::string_view part) {
      if (part.empty()) return;
      if (!detail.empty()) detail += " · ";
      detail += part;
    };
    add(platform_label(platform));
    add(form_label(form));
    if (kind == ClientKind::Web) add("Web");
    add(trim(d.ip));
    const std::string date = date_text(d.last_usage);
    if (!date.empty()) add(std::string(cs ? "naposledy použito " : "last used ") + date);

    std::string name = api::models::decode_device_name(d.device_name);
    // The manager is recognised by its kind or by its decoded name, and gets a fixed name in both
    // languages.
    if (kind == ClientKind::Manager || name == "Manager") {
      name = "Quellmont Manager";
    } else if (name.empty()) {
      name = cs ? "Neznámé zařízení" : "Unknown device";
    }
    ui::DeviceItem row;
    // Has to be known before `removable`, which is false for this device. Both lines compare
    // device_id, so it is moved into the row only after them.
    row.current = d.is_current || (current_id && *current_id == d.device_id);
    row.removable = !row.current && !d.is_protected && d.device_id != "Manager" && kind != ClientKind::Manager;
    row.platform = kind == ClientKind::Manager ? "manager" : std::string(icon_key(platform));
    row.id = std::move(d.device_id);
    row.detail = std::move(detail);
    row.name = std::move(name);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Texts left from earlier are cleared before the page is shown.
void push_devices(ui::AppWindow& window, std::vector<api::models::DeviceResponse> devices,
                  const std::optional<std::string>& current_id, bool cs) {
  window.set_devices(device_rows(std::move(devices), current_id, cs));
  window.set_devices_message("");
  window.set_login_status("");
  window.set_screen("devices");
}

std::string settings_devices_message(const FetchedDevices& fetched, bool cs) {
  using F = FetchedDevices::Failure;
  // The cause is kept in English and put into words only here, so the same failure can be shown
  // again after a language change.
  const std::string cause = text::cause_text(fetched.cause, cs);
  switch (fetched.failure) {
    case F::None: return {};
    case F::List:
      return fmt::format("{}: {}", cs ? "Zařízení se nepodařilo načíst" : "The devices could not be loaded", cause);
    case F::Removal:
      return fmt::format("{}: {}", cs ? "Zařízení se nepodařilo odebrat" : "The device could not be removed", cause);
  }
  return {};
}

}  // namespace session
