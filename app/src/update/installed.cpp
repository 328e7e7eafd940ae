/*
 * Decides from APPIMAGE whether the running build can be replaced, testing the path, the file, its
 * owner and its folder in turn and returning the first reason against it.
 */
#include "update/installed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace update {

using player::Err;
using player::Error;

player::Result<std::filesystem::path> installed_build(const std::optional<std::string>& appimage) {
  if (!appimage || appimage->empty()) return Err(Error("APPIMAGE is not set (a build tree or a package)"));
  std::filesystem::path p(*appimage);
  if (!p.is_absolute()) return Err(Error(fmt::format("APPIMAGE {} is not an absolute path", *appimage)));
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link fails here even when its target is a
  // regular file.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Err(Error(fmt::format("{} is not a regular file", *appimage)));
  if (st.st_uid != ::geteuid()) return Err(Error(fmt::format("{} belongs to another user", *appimage)));
  // The folder is tested because its permissions, not the file's, govern adding and renaming
  // entries.
  if (::access(p.parent_path().c_str(), W_OK) != 0)
    return Err(Error(fmt::format("the folder of {} is not writable", *appimage)));
  return p;
}

player::Result<std::filesystem::path> installed_build() {
  const char* v = std::getenv("APPIMAGE");
  return installed_build(v ? std::optional<std::string>(v) : std::nullopt);
}

}  // namespace update
