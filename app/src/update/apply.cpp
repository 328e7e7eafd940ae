/*
 * Installs a staged update in two halves separated by the program's shutdown. on_apply_update runs
 * prepare_swap on the blocking pool, which judges the pending entry and its staged file, then
 * makes a checked copy in the AppImage's folder. The resulting plan goes into a mutex-guarded slot
 * before the window is asked to close, so whoever calls take_swap_request afterwards finds it and
 * can pass it to finish_swap for the rename and the launch. Copies that never reached the rename
 * are recognised by their name and deleted by remove_prepared_leftovers.
 */
#include "update/apply.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <QQuickWindow>

#include "rt/blocking.h"
#include "rt/join_handle.h"
#include "update/staging.h"
#include "utils/log.h"

extern char** environ;

namespace update {

namespace fs = std::filesystem;
using player::Err;
using player::Error;

namespace {

constexpr const char* kTarget = "quellmont_desktop";

// ".{AppImage name}.{16 hex}.new": 8 random bytes, lower-case hex.
constexpr std::size_t kCopyNameRandomBytes = 8;

std::mutex swap_m;
// Holds at most one plan: a second request replaces the first, and taking it empties the slot.
std::optional<SwapPlan> swap_slot;  // swap_m

// Reads errno, so it must run before any other call that could change it.
Error errno_error(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Copies until end of file from the current offsets and leaves both descriptors open for the
// caller. A write may take less than it was given: if 400,000 of 1,048,576 bytes go out, the inner
// loop continues at offset 400,000 with 648,576 left.
player::Status copy_fd(int from, int to) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(errno_error("reading the staged file"));
    if (n == 0) return player::ok_status();
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Err(errno_error("writing beside the AppImage"));
      off += w;
    }
  }
}

// Rebuilds the Release that the verify functions take from the fields check_and_download stored. A
// version that does not parse leaves the default one in place.
Release release_of(const backend::PendingUpdate& p) {
  Release r;
  if (auto v = parse_version(p.version)) r.version = *v;
  r.file = p.file;
  r.size = p.size;
  r.sha256 = p.sha256;
  r.sig = p.sig;
  return r;
}

player::Result<SwapPlan> copy_and_check(const backend::PendingUpdate& pending, const fs::path& appimage,
                                        const Release& r) {
  std::uint8_t rnd[kCopyNameRandomBytes];
  if (::getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return Err(errno_error("random name"));
  // Being in the target's own folder keeps the later rename within one directory, where it can
  // replace the AppImage in a single step.
  const fs::path tmp =
      appimage.parent_path() / ("." + appimage.filename().string() + "." + to_hex(rnd, sizeof rnd) + ".new");
  int in = ::open(pending.package_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return Err(errno_error("opening the staged file"));
  // O_EXCL makes an existing file of this name an error instead of overwriting it, and the mode
  // keeps the copy private to this user until fchmod.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    // The error text is built before close, which could change errno.
    Error e = errno_error(fmt::format("creating {}", tmp.string()));
    ::close(in);
    return Err(std::move(e));
  }
  // Closes only the output and removes the partial copy, so it may be used only while `out` is
  // still open; `in` is closed separately.
  auto fail = [&](Error e) -> player::Result<SwapPlan> {
    ::close(out);
    ::unlink(tmp.c_str());
    return Err(std::move(e));
  };
  auto copied = copy_fd(in, out);
  ::close(in);
  if (!copied) return fail(std::move(copied).error());
  if (::fsync(out) != 0) return fail(errno_error("syncing the new AppImage"));
  // fchmod ignores the umask, unlike the mode given to open.
  if (::fchmod(out, 0755) != 0) return fail(errno_error("making the new AppImage executable"));
  ::close(out);
  // The copy is what will run: it is checked, not the staged file.
  if (auto ok = verify_file(tmp, r); !ok) {
    ::unlink(tmp.c_str());
    return Err(std::move(ok).error());
  }
  return SwapPlan{tmp, appimage};
}

}  // namespace

// The two early checks set `stale`, because the entry or its staged file is then useless. A
// failure in copy_and_check, such as a full disk, leaves it false and the pending update can be
// tried again.
player::Result<SwapPlan> prepare_swap(const backend::PendingUpdate& pending, const fs::path& appimage,
                                      const PublicKey& key, bool& stale) {
  stale = false;
  const Release r = release_of(pending);
  if (!verify_release(key, r)) {
    stale = true;
    return Err(Error("the pending update's signature does not match the release key"));
  }
  if (auto staged = verify_file(pending.package_path, r); !staged) {
    stale = true;
    return Err(std::move(staged).error());
  }
  return copy_and_check(pending, appimage, r);
}

player::Result<int> finish_swap(const SwapPlan& plan) {
  // A failed rename does not return: the unused copy is removed and the launch below starts
  // whatever the target path still holds, so the user gets a running program either way.
  if (::rename(plan.prepared.c_str(), plan.target.c_str()) != 0) {
    QM_ERROR(kTarget, "apply update: renaming {} over {}: {}", plan.prepared.string(), plan.target.string(),
             std::strerror(errno));
    ::unlink(plan.prepared.c_str());
  }
  // Detached: a new session, so the new instance does not end with ours.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const std::string path = plan.target.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) return Err(Error(fmt::format("starting {}: {}", path, std::strerror(rc))));
  QM_INFO(kTarget, "update: started {}", path);
  return static_cast<int>(pid);
}

bool is_prepared_copy_name(std::string_view name, std::string_view appimage_name) {
  constexpr std::string_view suffix = ".new";
  constexpr std::size_t hex = 2 * kCopyNameRandomBytes;
  // With a 10-character AppImage name the length must be 1 + 10 + 1 + 16 + 4 = 32. Fixing the
  // length first keeps the indexing and substr calls below in range.
  if (appimage_name.empty() || name.size() != 1 + appimage_name.size() + 1 + hex + suffix.size()) return false;
  if (name[0] != '.' || name.substr(1, appimage_name.size()) != appimage_name) return false;
  std::string_view rest = name.substr(1 + appimage_name.size());
  if (rest[0] != '.' || !rest.ends_with(suffix)) return false;
  for (char c : rest.substr(1, hex))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::size_t remove_prepared_leftovers(const fs::path& appimage) {
  const std::string own = appimage.filename().string();
  const int dir = ::open(appimage.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    return 0;
  }
  // Names are gathered first and deleted afterwards, so the folder does not change while readdir
  // walks it.
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(listing)) {
    if (is_prepared_copy_name(e->d_name, own)) found.emplace_back(e->d_name);
  }
  std::size_t removed = 0;
  for (const std::string& name : found) {
    // Only a file of this user: never a link, a folder or another's file.
    struct stat st {};
    // Looked up relative to the open folder, without following a link, so a link is seen as a link
    // and fails the regular-file test.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) {
      QM_INFO(kTarget, "update: removed {}, left by an install that did not finish",
              (appimage.parent_path() / name).string());
      ++removed;
    }
  }
  ::closedir(listing);  // closes dir too
  return removed;
}

void request_swap(SwapPlan plan) {
  std::lock_guard lock(swap_m);
  swap_slot = std::move(plan);
}

std::optional<SwapPlan> take_swap_request() {
  std::lock_guard lock(swap_m);
  return std::exchange(swap_slot, std::nullopt);
}

void on_apply_update(const UpdaterPtr& u, ui::AppWindow& window) {
  auto pending = u->backend->pending_update.with([](auto& p) { return p; });
  if (!pending || !u->key) return;
  // The coroutine takes its state as parameters, which are kept in its frame; captures would die
  // with this lambda object when the handler returns.
  auto run = [](UpdaterPtr u, ui::WeakWindow win, backend::PendingUpdate pending) -> player::rt::Task<void> {
    auto prepare = [u, pending]() -> std::pair<player::Result<SwapPlan>, bool> {
      auto installed = u->installed();
      if (!installed) return {Err(std::move(installed).error()), false};
      bool stale = false;
      auto plan = prepare_swap(pending, *installed, *u->key, stale);
      return {std::move(plan), stale};
    };
    auto preparing = player::rt::run_blocking(u->blocking, std::move(prepare));
    auto [plan, stale] = co_await std::move(preparing);
    // Unless the failure is stale, the pending update stays and the handler can be run again.
    if (!plan) {
      QM_ERROR(kTarget, "apply update: {}", plan.error().full());
      if (stale) {
        // The next check downloads it again.
        u->backend->pending_update.with([](auto& p) { p.reset(); });
        set_update_status(win, std::string(), false);
      }
      co_return;
    }
    // The slot is filled before the close is posted, so the plan is there by the time the closing
    // window leads to shutdown.
    request_swap(std::move(plan).value());
    win.post([](ui::AppWindow& w) {
      QM_INFO(kTarget, "apply update: closing the window to install");
      if (w.window()) w.window()->close();
    });
  };
  (void)player::rt::spawn(u->executor, run(u, window.as_weak(), std::move(*pending)), kTarget);
}

}  // namespace update
