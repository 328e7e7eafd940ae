// Fixed facts the client tells the service about itself, and the endpoints
// the environment may override.
//
// Thread-safe: the device name is computed once per process (first caller
// wins, concurrent first callers wait and share it); the rest reads the
// environment on every call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

using Header = std::pair<const char*, std::string>;

// The seven device headers in the order every service request carries them:
// Platform, Version, X-Device-Id, X-Device-Name (Base64 of the UTF-8 name),
// X-Platform, X-Type, X-Client.
std::vector<Header> device_headers(std::string_view device_id);

// The device name, resolved on the first call and kept for the process.
const std::string& hostname();

// COMPUTERNAME, HOSTNAME (trimmed, non-empty, valid UTF-8), then
// "/proc/sys/kernel/hostname" (or "/etc/hostname" only when the first cannot
// be read), then "console". Never empty.
std::string resolve_hostname();
// The same with the two files given, for tests.
std::string resolve_hostname(const std::string& kernel_file, const std::string& etc_file);

// QUELLMONT_CLIENT_ID when set and valid UTF-8 (even empty), else "desktop-player".
std::string client_id();

// QUELLMONT_UPDATE_URL when set and valid UTF-8, unchanged; else
// "https://" + the build's update host + "/desktop/linux/".
std::string update_feed();

}  // namespace config
