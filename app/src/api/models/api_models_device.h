// Devices registered to the account ("Device/Devices" answer) and how each is
// classified for display. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"

namespace api::models {

// Codes as the service may send them.
enum class ClientKind : uint8_t { Unknown = 0, Android = 1, Ios = 2, Console = 3, Electron = 4, Web = 5, Manager = 6 };
enum class DevicePlatform : uint8_t { Unknown = 0, Windows = 1, Linux = 2, MacOs = 3, Ios = 4, Android = 5 };
enum class FormFactor : uint8_t { Unknown = 0, Mobile = 1, Desktop = 2, Tv = 3 };

struct DeviceResponse {
  std::string device_id;
  std::string device_name;  // may be base64; see decode_device_name
  std::string user_agent;
  std::string ip;
  std::string last_usage;  // the service's date-time text as received
  DevicePlatform platform = DevicePlatform::Unknown;
  FormFactor type = FormFactor::Unknown;
  ClientKind client = ClientKind::Unknown;
  bool is_current = false;  // the device making the request
  bool is_protected = false;

  // Fills what the service left Unknown from the id, name and user agent.
  std::tuple<ClientKind, DevicePlatform, FormFactor> classify() const;
};

// Field readers of "client", "platform" and "type": a number or a free text;
// unknown ones give Unknown, only a non-string non-integer fails.
player::Result<ClientKind> de_client(const player::json::Value& v);
player::Result<DevicePlatform> de_platform(const player::json::Value& v);
player::Result<FormFactor> de_type(const player::json::Value& v);

player::Result<DeviceResponse> read_device(const player::json::Value& v);
// The whole "Device/Devices" answer: a top-level array of devices, parsed
// (for ApiClient::get) or as text.
player::Result<std::vector<DeviceResponse>> read_devices(const player::json::Value& v);
player::Result<std::vector<DeviceResponse>> parse_devices(std::string_view body);

// The readable name: a printable UTF-8 base64 decoding, else the trimmed name.
std::string decode_device_name(std::string_view name);
// Stable; most recently used first, unreadable "lastUsage" last.
void sort_devices(std::vector<DeviceResponse>& devices);

}  // namespace api::models
