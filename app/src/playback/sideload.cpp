#include "playback/sideload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "parsers/sidecar/sidecar.h"
#include "shell/cause_text.h"
#include "utils/log.h"

namespace sideload {

namespace {

constexpr const char* kTarget = "quellmont_desktop";

player::Error read_error(const std::filesystem::path& path, int err) {
  return player::Error(
      fmt::format("cannot read {}: {}", path.string(), std::error_code(err, std::generic_category()).message()));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

player::Result<std::vector<uint8_t>> read_subtitle_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO is refused instead of waited on.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return player::Err(read_error(path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return player::Err(read_error(path, errno));
  if (!S_ISREG(st.st_mode))
    return player::Err(player::Error(fmt::format("cannot read {}: not a regular file", path.string())));
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return player::Err(player::Error("file is larger than 64 MiB"));
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return player::Err(read_error(path, errno));
    }
    if (n == 0) break;
    // The file may grow while we read: the limit holds for what is read.
    if (bytes.size() + static_cast<size_t>(n) > kMaxFileBytes)
      return player::Err(player::Error("file is larger than 64 MiB"));
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

player::rt::Task<Outcome> load_file(
    std::shared_ptr<Loader> loader, SideloadPlayer& player, std::string name, std::filesystem::path path, bool cs,
    std::function<bool()> still_current,
    std::function<player::rt::Task<player::Result<std::vector<uint8_t>>>(std::filesystem::path)> read_blocking) {
  auto lock = loader->one_at_a_time.lock();
  auto guard = co_await std::move(lock);
  const char* failed = cs ? "Titulky se nepoda\u0159ilo na\u010d\u00edst" : "Couldn't load subtitles";
  Outcome out;
  auto read = read_blocking(path);
  auto bytes = co_await std::move(read);
  if (!still_current()) {
    out.stale = true;
    co_return out;
  }
  if (!bytes.ok()) {
    QM_WARN(kTarget, "sidecar subtitles: {}: {}", name, bytes.error().full());
    out.toast = fmt::format("{}: {}", failed, text::cause_text(bytes.error().what(), cs));
    co_return out;
  }
  // Checked before the old track goes, so a rejected file keeps it.
  auto checked = player::parsers::sidecar::parse(*bytes, player::parsers::sidecar::SubtitleFormat::Auto, std::nullopt, 0);
  if (!checked.ok()) {
    const std::string e = checked.error().message();
    QM_WARN(kTarget, "sidecar subtitles: {}: {}", name, e);
    out.toast = fmt::format("{}: {}", failed, text::cause_text(e, cs));
    co_return out;
  }
  player.clear_external_subtitle_tracks();
  auto added = player.add_external_subtitle_track(std::move(*bytes), name);
  if (!added.ok()) {
    QM_WARN(kTarget, "sidecar subtitles: {}: {}", name, added.error().what());
    out.toast = fmt::format("{}: {}", failed, text::cause_text(added.error().what(), cs));
    co_return out;
  }
  player.set_subtitle_track(*added);
  auto t = player.get_tracks();
  if (!t.ok()) {
    QM_WARN(kTarget, "sidecar subtitles: get_tracks: {}", t.error().what());
    co_return out;
  }
  out.rows = tracks::build_subtitle_opts(*t, cs, name);
  out.selected = tracks::subtitle_menu_id(added->id);
  out.tracks = std::move(*t);
  out.toast = fmt::format("{}: {}", cs ? "Titulky" : "Subtitles", name);
  co_return out;
}

}  // namespace sideload
