/*
 * Resolves the per-user directories from the environment, with the home directory as fallback, and
 * creates directories on request. The config, data and cache lookups differ only in the variable
 * and fallback folder they pass to base_dir. log_dir builds on data_dir and, unlike those three,
 * changes the disk.
 */
#include "shell/dirs.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

namespace dirs {
namespace fs = std::filesystem;
using player::Err;
using player::Error;
using player::Result;
using player::Status;

namespace {

constexpr const char* kNoHome = "could not determine config directory for this platform";

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* out = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir) {
    return fs::path(out->pw_dir);
  }
  return std::nullopt;
}

Result<fs::path> base_dir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v) {
    fs::path p(v);
    // A relative value is passed over: XDG_CONFIG_HOME=conf still gives .config/quellmont-desktop
    // under the home directory.
    if (p.is_absolute()) return p / kAppId;
  }
  auto home = home_dir();
  if (!home) return Err(Error(kNoHome));
  return *home / fallback / kAppId;
}

}  // namespace

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(Error(ec.message()).context(fmt::format("creating {}", dir.string())));
  return player::ok_status();
}

Result<fs::path> config_dir() { return base_dir("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> data_dir() { return base_dir("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> cache_dir() { return base_dir("XDG_CACHE_HOME", ".cache"); }

Result<fs::path> log_dir() {
  QM_TRY(auto dir, data_dir());
  fs::path logs = dir / "logs";
  QM_TRY_STATUS(create_dirs(logs));
  return logs;
}

}  // namespace dirs
