// Whether this process runs from an installed build the updater may replace:
// APPIMAGE names an absolute path to a regular file (not a link) owned by
// this user in a folder this user can write. Build trees and packages fail
// with the reason. Blocking (stat); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "utils/result.h"

namespace update {

// `appimage`: the value of APPIMAGE, none when unset.
player::Result<std::filesystem::path> installed_build(const std::optional<std::string>& appimage);
// The same for this process's environment.
player::Result<std::filesystem::path> installed_build();

}  // namespace update
