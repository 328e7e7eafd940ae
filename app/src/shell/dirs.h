// The per-user directories of the application (XDG base directories).
// Synchronous file-system calls; cheap, callable from any thread.
#pragma once

#include <filesystem>

#include "utils/result.h"

namespace dirs {

inline constexpr const char* kAppId = "quellmont-desktop";

// $XDG_*_HOME when absolute, else under the home directory (HOME, else the
// password database), each with kAppId appended. Errors with "could not
// determine config directory for this platform" without a home directory.
player::Result<std::filesystem::path> config_dir();  // not created
player::Result<std::filesystem::path> data_dir();    // not created
player::Result<std::filesystem::path> cache_dir();   // not created

// The data directory's "logs" folder, created.
player::Result<std::filesystem::path> log_dir();

// Creates `dir` with its parents; the error names it ("creating {}").
player::Status create_dirs(const std::filesystem::path& dir);

}  // namespace dirs
