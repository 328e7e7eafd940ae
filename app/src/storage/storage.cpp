#include "storage/storage.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// Keeps the unreadable file for the user before the defaults replace it.
void keep_bad_copy(const fs::path& path) {
  fs::path bad = path;
  bad += ".bad";
  std::error_code ec;
  fs::copy_file(path, bad, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    QM_WARN(kTarget, "keeping a copy of the unreadable {}: {}", path.string(), ec.message());
  } else {
    QM_WARN(kTarget, "unreadable {} kept as {}", path.string(), bad.string());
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
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) {
    forget_secrets();
    return AppState{};
  }
  auto text = read_whole(path);
  if (!text) {
    forget_secrets();
    keep_bad_copy(path);
    return Err(std::move(text).error().context(fmt::format("reading {}", path.string())));
  }
  auto parsed = parse_state(*text);
  if (!parsed) {
    forget_secrets();
    keep_bad_copy(path);
    return Err(std::move(parsed).error().context(fmt::format("parsing {}", path.string())));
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
