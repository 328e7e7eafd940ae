// The text-track task: loads one selected subtitle representation and hands
// its fonts and cues to the video output. Four routes: a side-loaded file
// (cues already in memory), an ASS/SSA script fetched whole with its fonts,
// a WebVTT file fetched whole, and a segmented WebVTT track whose segments
// are fetched shortly before playback reaches them.
//
// Nothing cancels a task from outside: at fixed points it tests that its
// selection is still current and otherwise ends quietly (success, nothing
// more handed over). Every hand-over to the video output runs together with
// that test under the selected-subtitle slot's lock, so a task superseded by
// a newer selection can never queue after that selection's clear (the engine
// replaces the slot before it counts the selection and clears the output).
// Lock order: the selected-subtitle slot, the renderer's overlay slot, the
// overlay lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "player/locked.h"
#include "player/sinks.h"
#include "player/text/text.h"
#include "rt/task.h"
#include "tracks/segment.h"

namespace player::net {
class HttpClient;
}
namespace player::rt {
class Runtime;
}
namespace player::player {
class EventBus;
}

namespace player::text {

using SelectedSubtitle = player::Locked<std::optional<TextRepresenation>>;

// What a selection hands to its task. The shared handles are the engine's
// own (aliasing shared_ptrs into its shared slots are fine).
struct TextPlayInputs {
  TextRepresenation representation;  // a copy of the selected one
  uint32_t track_id = 0;             // its id
  std::optional<std::filesystem::path> font_cache_dir;  // copied at selection

  // Increased by every Player::stop; read once at the task's start.
  std::shared_ptr<const std::atomic<uint64_t>> stop_counter;
  // Increased by every selection and by switching subtitles off.
  std::shared_ptr<const std::atomic<uint64_t>> selection_counter;
  // The selection counter's value right after this selection increased it.
  uint64_t selection = 0;
  // The player's selected-subtitle slot.
  std::shared_ptr<SelectedSubtitle> selected;
  // Last known playback position in ms.
  std::shared_ptr<const std::atomic<uint64_t>> position_ms;

  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<player::VideoSink> video;
  // Its blocking pool runs the font cache's disk work; null: a thread of the
  // task's own for the length of the font fetch.
  rt::Runtime* runtime = nullptr;

  // For the completion: the failure event goes to `bus` (may be null);
  // `hold_end(selection, reason)` is Player::subtitle_hold_end, called only
  // when `hold` is set.
  std::shared_ptr<player::EventBus> bus;
  std::function<void(uint64_t selection, std::string_view reason)> hold_end;
  bool hold = false;  // is_ass and not side-loaded: playback waits for us

  // Limit of each ASS-route request; kTextRequestTimeout unless a test says.
  std::chrono::milliseconds request_timeout{0};
};

using TextPlayResult = Result<Unit, std::unique_ptr<SubtitleLoadError>>;

// Loads the track; success also when it ended quietly or was skipped. `in`
// must outlive the task.
rt::Task<TextPlayResult> text_play(const TextPlayInputs& in);

// The selection task: text_play, then the failure line and
// SubtitleTrackFailed event (unless a newer selection exists) and, with a
// hold, hold_end with "subtitles in" or "subtitles failed, playing on
// without them". Never throws; spawn it detached on the player's executor:
//   rt::spawn(executor, text::run_text_selection(std::move(inputs)), "player::player::text")
// The engine's counters and slot go in as aliasing shared_ptrs into its
// shared slots (seek epoch as the stop counter, text generation as the
// selection counter).
rt::Task<void> run_text_selection(TextPlayInputs in);

// The first segment not loaded whose (end − origin) > position and whose
// (start − origin) ≤ position + window, differences saturating at zero.
// `loaded` has at least as many flags as there are segments.
std::optional<size_t> next_text_segment(std::span<const tracks::Segment> segments, std::span<const bool> loaded,
                                        std::chrono::microseconds origin, std::chrono::microseconds position,
                                        std::chrono::microseconds window);

// The segmented route's look-ahead and idle wait.
inline constexpr std::chrono::seconds kTextLookAhead{60};
inline constexpr std::chrono::milliseconds kTextIdleWait{500};
// Each request of the ASS route (script, fonts) runs under this: playback
// waits for that route, and the client itself only has an idle limit.
inline constexpr std::chrono::seconds kTextRequestTimeout{60};
// Body caps: an ASS script, a WebVTT file or segment.
inline constexpr uint64_t kMaxScriptBytes = 64ull << 20;
inline constexpr uint64_t kMaxVttBytes = 16ull << 20;

}  // namespace player::text
