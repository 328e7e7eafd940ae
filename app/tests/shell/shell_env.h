// Test helpers: scoped environment variables and a throwaway directory tree.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

namespace shell_test {

// Sets a variable, or unsets it when the value is null, and restores the former state on
// destruction, including having been unset. Objects for the same name may be nested, since they
// unwind in reverse order. Copying is ruled out because a copy would restore a second time.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The value is copied, as the pointer from getenv may no longer hold after setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1); else unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // The counter separates several directories in one process, the process id separates
    // processes.
    static int n = 0;
    path_ = std::filesystem::temp_directory_path() / fmt::format("qm-shell-{}-{}", ::getpid(), n++);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal without throwing out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A missing file reads as empty text.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// HOME and the three XDG homes inside one temporary directory.
struct Home {
  // Declared first because the variables below are built from its path; they are also restored
  // before the tree is deleted.
  TempDir dir;
  EnvVar home{"HOME", dir.path().c_str()};
  EnvVar config{"XDG_CONFIG_HOME", (dir.path() / "cfg").c_str()};
  EnvVar data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  EnvVar cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
  std::filesystem::path state_file() const { return dir.path() / "cfg/quellmont-desktop/state.json"; }
  std::filesystem::path logs() const { return dir.path() / "data/quellmont-desktop/logs"; }
};

}  // namespace shell_test
