// Opening a title: the `open` window callback turns a title id and kind into
// a playing title, and `retry_playback` opens the current title again.
//
// on_open (UI thread): resets the player page (texts, position, frame,
// loading "Starting…", no error, empty menus, selections and notice), shows
// the page, bumps `open_gen` and `stall_gen`, sets `opening` and spawns the
// open task. do_open (runtime), in order: the episode of a show; then under
// the back end's open lock: the request interceptor and retry policy (once
// per process), stopping the previous playback (its play task awaited 5 s,
// then aborted with a warning), the per-title bookkeeping, the title line
// (own task), the preferences, the manifest URL, the player's session
// (open_url, "Loading video…", prepare, tracks), queued progress drained
// (≤ 5 s), the start position, the start tracks, a party start paused, play.
//
// Generations: a task whose `open_gen` is no longer the latest (a newer open,
// or leaving the player) quits at its next await without touching anything;
// only the current task clears `opening` and shows its results (title line,
// menus, errors, `playing`). Failures reach the error overlay with the texts
// "seasons: {}", "This series has no episodes to play", "open_url: {}",
// "prepare: {}", "get_tracks: {}", "play: {}", and are logged as
// "open: {detail}" (target "quellmont_desktop").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "api/api_facade.h"
#include "api/token_source.h"
#include "backend/backend.h"
#include "playback/interceptor.h"
#include "rt/task.h"
#include "utils/result.h"
#include "window/app_window.h"

namespace playback::open {

inline constexpr const char* kTarget = "quellmont_desktop";
inline constexpr std::chrono::seconds kStopWait{5};
inline constexpr std::chrono::seconds kDrainWait{5};

struct OpenOptions {
  // Of the interceptor; empty: the back end's sign-in client.
  std::shared_ptr<TokenSource> token;
  InterceptorOptions interceptor;
};

// The start of a title with stored progress `percent` of `duration`: only
// when not finished and 0 < percent < 100.
std::optional<std::chrono::nanoseconds> resume_position(float percent, bool finished, std::chrono::nanoseconds duration);
// A duration as the log lines write it: "3600s", "12.5s", "250ms".
std::string duration_text(std::chrono::nanoseconds d);
// "{number}. {title}" for a number above 0, else the title alone.
std::string episode_line(std::optional<int32_t> number, const std::optional<std::string>& title);

// The episode to play of a show: its progress's "episodeId" when above 0,
// else the first episode of the lowest-numbered season that has any
// (seasons without a number last, the service's order kept among equals).
player::rt::Task<player::Result<int32_t>> episode_for_show(std::shared_ptr<Api> api, int32_t show_id, bool cs);

// Outcome of an open task that did not fail.
enum class Opened { Playing, Superseded };

// The open task of generation `gen` (see the head of this file).
player::rt::Task<player::Result<Opened>> do_open(backend::BackendPtr b, ui::WeakWindow window, int32_t id,
                                                 std::string kind, uint64_t gen, std::shared_ptr<OpenOptions> options);

// Ends the open in progress, if any: bumps `open_gen` and clears `opening`,
// so a late open task starts nothing. For leaving the player.
void supersede_open(backend::Backend& b);

// Registers `open` and `retry_playback` on `w`; the tasks run on `ex`. The
// back end must hold a player.
void register_open_handlers(ui::AppWindow& w, backend::BackendPtr b, boost::asio::any_io_executor ex,
                            OpenOptions options = {});

}  // namespace playback::open
