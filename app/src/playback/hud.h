// The debug heads-up display: its switch, its rows and the snapshot save.
//
// HUD_VISIBLE is written by the switch handler (UI thread) and read by the
// refresher without a lock; the saved outcome has its own mutex, held only to
// replace, empty or copy it. The rows are built on the runtime and handed to
// the UI thread by the refresher's `post` function.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "playback/ui_present.h"
#include "player/debug_snapshot.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "utils/result.h"

namespace hud {

struct HudLine {
  std::string text;
  int32_t tone = 0;  // 0..7, coloured by the page
  friend bool operator==(const HudLine&, const HudLine&) = default;
};

struct HudSaved {
  std::string saved_message;
  bool save_failed = false;
};

extern std::atomic<bool> HUD_VISIBLE;

// The outcome of the last save since the HUD was switched on.
std::optional<HudSaved> saved();
void set_saved(std::optional<HudSaved> v);

// The rows from the snapshot's text lines and events, the gauge and the saved
// outcome: text lines (tone 0, then 1 "V ", 2 "A ", else 3), the two gauge
// rows (4), the newest ten events (5, or 6 for net/decode/surface/pipeline or
// an "error" text), the footer (7, or 6 after a failed save).
std::vector<HudLine> hud_lines_of(std::span<const std::string> text_lines,
                                  std::span<const player::player::DebugLogEntry> events, const UiPresent& g,
                                  const std::optional<HudSaved>& saved);
// The same over a snapshot, the process gauge and the saved outcome.
std::vector<HudLine> hud_lines(const player::player::DebugSnapshot& snapshot);

// The folder for the snapshot file: TMPDIR when it is an absolute path, else
// "/tmp" (an empty or relative TMPDIR counts as unset).
std::filesystem::path temp_dir(const char* tmpdir);

// Writes `json` as "quellmont-debug-{secs}.json" in `dir`: a new 0600 file
// created exclusively next to it (symlinks not followed), then renamed over
// the name, so a planted link or file is replaced, never written through.
// The temporary file is removed on failure. Returns the final path.
player::Result<std::filesystem::path> save_snapshot_file(std::string_view json, const std::filesystem::path& dir,
                                                         uint64_t secs);

// Handlers (UI thread). `notify` wakes the refresher.
void on_debug_hud_changed(bool visible, player::rt::Notify& notify);
// Saves `json` into temp_dir(getenv("TMPDIR")) under the current Unix second
// and records the outcome for the footer.
void on_debug_save_json(const std::string& json, player::rt::Notify& notify);

// The refresher: while HUD_VISIBLE, rows from `snapshot()` handed to `post`
// at once and then every second or at each notification; while off it waits
// for a notification alone. Never ends (cancel it).
player::rt::Task<void> hud_refresher(std::function<player::player::DebugSnapshot()> snapshot,
                                     std::function<void(std::vector<HudLine>)> post,
                                     std::shared_ptr<player::rt::Notify> notify);

}  // namespace hud
