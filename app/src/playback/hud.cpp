/*
 * Builds the debug display's rows, saves snapshots to disk and keeps the display fresh while it is
 * switched on. The switch handler and the save handler change shared state, the visible flag and
 * the last save outcome, and then wake the refresher where there is something new to show. The
 * refresher takes a snapshot, turns it into rows together with the presentation gauge and that
 * outcome, and hands them to its post function. State has to be stored before the notification,
 * since the woken refresher reads it straight away.
 */
#include "playback/hud.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "rt/timeout.h"
#include "utils/log.h"

namespace hud {

std::atomic<bool> HUD_VISIBLE{false};

namespace {

std::mutex g_saved_m;
std::optional<HudSaved> g_saved;  // g_saved_m

constexpr const char* kTarget = "quellmont_desktop";

// Lowers ASCII letters only, so the result does not depend on the locale. It matches anywhere in
// the text: "Decode ERROR 5" counts.
bool text_has_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("error") != std::string::npos;
}

int32_t event_tone(std::string_view kind, std::string_view text) {
  if (kind == "net" || kind == "decode" || kind == "surface" || kind == "pipeline" || text_has_error(text)) return 6;
  return 5;
}

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::optional<HudSaved> saved() {
  std::lock_guard lock(g_saved_m);
  // Returns a copy made under the lock, so the caller can format it without holding the mutex.
  return g_saved;
}

void set_saved(std::optional<HudSaved> v) {
  std::lock_guard lock(g_saved_m);
  g_saved = std::move(v);
}

std::vector<HudLine> hud_lines_of(std::span<const std::string> text_lines,
                                  std::span<const player::player::DebugLogEntry> events, const UiPresent& g,
                                  const std::optional<HudSaved>& saved) {
  std::vector<HudLine> rows;
  for (size_t i = 0; i < text_lines.size(); ++i) {
    const std::string& l = text_lines[i];
    int32_t tone = 3;
    // The first line is the heading by position, whatever its text, so it is tested before the
    // prefixes.
    if (i == 0)
      tone = 0;
    else if (l.starts_with("V "))
      tone = 1;
    else if (l.starts_with("A "))
      tone = 2;
    rows.push_back({l, tone});
  }
  // The gauge's counters are loaded one by one, so a row can mix values from just before and just
  // after a present. Averages are kept in microseconds: 41700 prints as 41.7 ms.
  rows.push_back({fmt::format("UI present {}  late {}  lag max {} ms  cadence {:.1f} ms  judder {}", g.presents.load(),
                              g.late_presents.load(), g.max_present_latency_ms.load(),
                              static_cast<double>(g.present_interval_ema_us.load()) / 1000.0,
                              g.off_cadence_presents.load()),
                  4});
  rows.push_back({fmt::format("UI int <25 {}  25-41 {}  42-58 {}  >58 {}   render avg {:.1f} ms  max {} ms",
                              g.gap_under_25ms.load(), g.gap_25_to_42ms.load(), g.gap_42_to_59ms.load(),
                              g.gap_59_to_200ms.load(), static_cast<double>(g.render_ema_us.load()) / 1000.0,
                              g.max_render_ms.load()),
                  4});
  // Index of the oldest event shown: with 14 events it is 4, so 4 to 13 appear. The size test
  // comes first because the unsigned subtraction would wrap for fewer than ten.
  const size_t first = events.size() > 10 ? events.size() - 10 : 0;
  for (size_t i = first; i < events.size(); ++i) {
    const auto& e = events[i];
    // The kind may be null, and a string_view must not be built from a null pointer.
    const std::string_view kind = e.kind ? e.kind : "";
    // The position prints as minutes and seconds: 125000 ms gives 2:05. Minutes are not folded
    // into hours, so 90 minutes shows as 90:00.
    rows.push_back({fmt::format("{:>6.1f}s {:>2}:{:02} {:<8} {}", e.t_s, e.position_ms / 60000,
                                (e.position_ms / 1000) % 60, kind, e.text),
                    event_tone(kind, e.text)});
  }
  if (!saved)
    rows.push_back({"d close   \u00b7   j save snapshot JSON", 7});
  else if (saved->save_failed)
    rows.push_back({saved->saved_message, 6});
  else
    rows.push_back({fmt::format("{}   \u00b7   d close", saved->saved_message), 7});
  return rows;
}

std::vector<HudLine> hud_lines(const player::player::DebugSnapshot& snapshot) {
  const auto text = snapshot.lines(0);
  return hud_lines_of(text, snapshot.events, UI_PRESENT, saved());
}

std::filesystem::path temp_dir(const char* tmpdir) {
  if (tmpdir && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

player::Result<std::filesystem::path> save_snapshot_file(std::string_view json, const std::filesystem::path& dir,
                                                         uint64_t secs) {
  // The name has whole-second resolution, so a second save in the same second replaces the first.
  const auto path = dir / fmt::format("quellmont-debug-{}.json", secs);
  // A fresh name beside the target: shared folders let others plant names,
  // so the file is created exclusively and never through a link.
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  int fd = -1;
  std::filesystem::path tmp;
  // Only a name collision is worth a new try with a fresh counter and random part; other errors,
  // such as a missing folder, end the loop at once. errno still holds the last open's error
  // afterwards.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir / fmt::format(".quellmont-debug-{}.{}.{:08x}.tmp", secs, counter.fetch_add(1), rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return player::Err(player::Error(os_error(errno)));
  // Takes the error by value, because close and unlink can overwrite errno before the message is
  // made.
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return player::Err(player::Error(os_error(err)));
  };
  size_t done = 0;
  while (done < json.size()) {
    // write may take only part of the data, so the loop goes on from `done`; a call interrupted by
    // a signal is simply repeated.
    const ssize_t n = ::write(fd, json.data() + done, json.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that came late, so it is checked before the rename. The
  // descriptor is given up even then, and -1 keeps `fail` from closing it twice.
  if (::close(fd) != 0) {
    fd = -1;
    return fail(errno);
  }
  fd = -1;
  // Both names are in the same folder, so the rename swaps the file in as a whole and a reader
  // never finds a half-written snapshot under the final name.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return path;
}

void on_debug_hud_changed(bool visible, player::rt::Notify& notify) {
  // Switching off sends no notification: the refresher sees the flag at its next wake. Clearing
  // the outcome lets the next opening start with the plain footer.
  HUD_VISIBLE.store(visible);
  if (visible)
    notify.notify_one();
  else
    set_saved(std::nullopt);
}

void on_debug_save_json(const std::string& json, player::rt::Notify& notify) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, which the unsigned name cannot hold, so
  // it becomes 0.
  const uint64_t secs = since.count() > 0 ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()) : 0;
  auto saved_to = save_snapshot_file(json, temp_dir(std::getenv("TMPDIR")), secs);
  if (!saved_to.ok()) {
    set_saved(HudSaved{fmt::format("save failed: {}", saved_to.error().what()), true});
  } else {
    QM_INFO(kTarget, "debug snapshot saved to {}", saved_to->string());
    set_saved(HudSaved{fmt::format("saved {}", saved_to->string()), false});
  }
  // Wakes the refresher after success and failure alike, so the footer changes now and not at the
  // next tick.
  notify.notify_one();
}

player::rt::Task<void> hud_refresher(std::function<player::player::DebugSnapshot()> snapshot,
                                     std::function<void(std::vector<HudLine>)> post,
                                     std::shared_ptr<player::rt::Notify> notify) {
  for (;;) {
    if (HUD_VISIBLE.load()) {
      std::vector<HudLine> rows;
      {
        // The inner block frees the snapshot before the wait, so it is not held for the second in
        // between.
        const auto snap = snapshot();
        rows = hud_lines(snap);
      }
      post(std::move(rows));
      // Timeout and notification lead to the same thing, another look at the flag, so the result
      // is dropped.
      auto wait = notify->notified();
      (void)co_await player::rt::timeout(std::chrono::seconds(1), std::move(wait));
    } else {
      auto wait = notify->notified();
      co_await std::move(wait);
    }
  }
}

}  // namespace hud
