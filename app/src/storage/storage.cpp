#include "storage/storage.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "shell/dirs.h"
#include "shell/logging.h"
#include "storage/secrets.h"

namespace storage {
namespace fs = std::filesystem;
using player::Err;
using player::Error;
using player::Result;
using player::Status;

namespace {

constexpr const char* kTarget = "quellmont_desktop::storage";
Result<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(Error(std::strerror(errno)));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Err(Error(std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// "state.json.bad", then "state.json.bad.1", ...: the first name not taken.
fs::path bad_name(const fs::path& path, int n) {
  fs::path bad = path;
  bad += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
  return bad;
}

// Moves `from` to `to` unless `to` exists; errno on failure.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: check first (only this process names these files).
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Sets the unreadable file aside for the user before the defaults replace
// it: renamed (no read needed, so a file this process may not read is kept
// too), copied only when the rename cannot cross a device. An earlier copy
// is never overwritten.
void set_aside(const fs::path& path, const Error& why) {
  std::string failure;
  for (int n = 0; n < 1000; ++n) {
    const fs::path bad = bad_name(path, n);
    int err = rename_no_replace(path, bad);
    if (err == EEXIST) continue;
    if (err == EXDEV) {
      std::error_code ec;
      if (fs::copy_file(path, bad, fs::copy_options::none, ec)) err = 0;
      if (ec == std::errc::file_exists) continue;
      if (ec) failure = ec.message();
    } else if (err != 0) {
      failure = std::strerror(err);
    }
    if (failure.empty()) {
      QM_WARN(kTarget, "unreadable {} kept as {}: {}", path.string(), bad.string(), logging::detailed(why));
      return;
    }
    break;
  }
  if (failure.empty()) failure = "no free name";
  QM_WARN(kTarget, "keeping the unreadable {}: {}; {}", path.string(), failure, logging::detailed(why));
}

// The process id in a temporary name "state.json.tmp-{pid}-{n}", or 0.
pid_t temp_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  pid_t pid = 0;
  for (char c : name) {
    if (c == '-') return pid;
    if (c < '0' || c > '9' || pid > 4'000'000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return 0;
}

// Temporary files of a save that was killed before its rename. Only those
// of processes that are gone: a running instance may be saving right now.
void remove_stale_temp_files(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const pid_t owner = temp_owner(name, prefix);
    if (owner > 0 && (::kill(owner, 0) == 0 || errno != ESRCH)) continue;
    std::error_code rm;
    if (fs::remove(entry.path(), rm)) QM_INFO(kTarget, "removed {} left by an interrupted save", name);
  }
}

// The keyring entry always wins over the file; credentials found only in the
// file move to the keyring at once.
AppState merge_secrets(AppState parsed) {
  const bool plaintext = parsed.username.has_value() || parsed.token.has_value();
  if (auto secrets = read_secrets().secrets) {
    parsed.username = secrets->username;
    parsed.token = secrets->token;
    parsed.pending_revoke = secrets->pending_revoke;
    if (secrets->password) {
      if (auto st = save(parsed); !st) {
        QM_WARN(kTarget, "removing the stored password: {}", logging::detailed(st.error()));
      }
    }
  } else if (plaintext) {
    if (auto st = save(parsed); !st) {
      QM_WARN(kTarget, "migrating plaintext credentials to secure store: {}", logging::detailed(st.error()));
    }
  }
  return parsed;
}

}  // namespace

Result<fs::path> state_path() {
  QM_TRY(auto dir, dirs::config_dir());
  QM_TRY_STATUS(dirs::create_dirs(dir));
  return dir / "state.json";
}

Result<AppState> load() {
  QM_TRY(auto path, state_path());
  remove_stale_temp_files(path);
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) {
    forget_secrets();
    return AppState{};
  }
  // An unreadable file costs only its own settings: the session and the
  // owed revocations live in the keyring entry, which is read as usual.
  auto text = read_whole(path);
  if (!text) {
    set_aside(path, std::move(text).error().context(fmt::format("reading {}", path.string())));
    return merge_secrets(AppState{});
  }
  auto parsed = parse_state(*text);
  if (!parsed) {
    set_aside(path, std::move(parsed).error().context(fmt::format("parsing {}", path.string())));
    return merge_secrets(AppState{});
  }
  return merge_secrets(std::move(parsed).value());
}

Status save(const AppState& state) {
  QM_TRY(auto path, state_path());
  QM_TRY_STATUS(write_file_atomic(path, serialize_state(state)).context(fmt::format("writing {}", path.string())));
  save_secrets(state);
  return player::ok_status();
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(Error(std::strerror(errno)));
  auto fail = [&](int err) -> Status {
    ::close(fd);
    std::error_code ec;
    fs::remove(tmp, ec);
    return Err(Error(std::strerror(err)));
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    std::error_code ec;
    fs::remove(tmp, ec);
    return Err(Error(std::strerror(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    std::error_code ec;
    fs::remove(tmp, ec);
    return Err(Error(std::strerror(err)));
  }
  // The rename itself must reach the disk too.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return player::ok_status();
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no entropy source at all: nothing sane to return
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

std::string ensure_device_id(AppState& state) {
  if (!state.device_id) state.device_id = new_uuid_v4();
  return *state.device_id;
}

}  // namespace storage
