// The CPU half of the subtitle overlay: the cue store, the active ASS track,
// the position and output sizes, the few baked bitmaps, and which of them is
// shown now. Everything lives in one Inner behind one lock (Shared), with one
// condition variable on which the raster worker sleeps. Nothing here touches
// the GPU.
//
// Inner's operations are called with Shared::m held. Baked results carry the
// generation they were made for; whatever invalidates them increments it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "parsers/ass/ass.h"
#include "parsers/vtt/cue.h"
#include "renderers/subtitle/rasterizer/rasterizer.h"
#include "subtitle_style.h"

namespace player::renderers::subtitle {

namespace ass {
class AssRenderer;
struct Layers;
}  // namespace ass

using parsers::vtt::CueLayout;
using parsers::vtt::VttCue;

// Cues beyond this (without an ASS track) are trimmed from the lowest start.
inline constexpr size_t kMaxCues = 100000;
inline constexpr size_t kMaxBaked = 3;

// One baked result, immutable once stored and shared with the renderer.
struct SubtitleBitmap {
  std::vector<uint8_t> rgba;  // premultiplied; empty for atlas and empty frames
  uint32_t width = 0, height = 0;
  uint32_t line_height = 0;
  std::string text;  // plain only
  CueLayout layout;
  uint32_t target_width = 0;
  std::optional<std::vector<size_t>> ass_events;  // ASS frames only
  int64_t ass_key = 0;
  int64_t ass_time_ms = 0;
  std::shared_ptr<const ass::Layers> layers;  // mask-atlas frame
  bool is_ass_image = false;
  std::array<float, 2> origin{0, 0};  // picture pixels
  float inv_scale = 1.0f;
  uint64_t serial = 0;
};
using BitmapPtr = std::shared_ptr<const SubtitleBitmap>;

struct AssTrack {
  std::vector<bool> animated;  // per event
  std::shared_ptr<const parsers::ass::AssScript> script;
};
// An event whose look changes on screen: an effect, or \move \fad \fade \t \k* \kt.
bool is_animated(const parsers::ass::AssEvent& event);

struct AssShow {
  std::vector<size_t> events;  // distinct, ascending
  int64_t key = -1;            // the time when an animated event is visible, else -1
  int64_t time_ms = 0;
  bool operator==(const AssShow&) const = default;
};

struct Shown {
  std::optional<size_t> first_active, last_active, next_cue;
  size_t active_count = 0;
  int64_t ass_key = 0;
  bool operator==(const Shown&) const = default;
};

// The draw outcomes counted for the statistics.
enum class DrawOutcome : uint8_t { Exact, Held, Missing };

struct Inner {
  Shown shown;
  std::vector<VttCue> cues;  // sorted by start, stable
  std::vector<BitmapPtr> baked;  // oldest first, ≤ kMaxBaked
  std::optional<AssTrack> ass_track;
  SubtitleStyle style;
  std::shared_ptr<std::mutex> ass_lock;  // guards ass_renderer
  std::shared_ptr<ass::AssRenderer> ass_renderer;
  int64_t pts_ms = 0;
  double frame_interval_ms = 0;
  double bake_ms = 0;
  std::optional<rasterizer::FontSet> fonts;
  uint64_t bake_serial = 0;
  uint64_t generation = 0;
  int64_t max_cue_ms = 0;
  float render_scale = 1.0f;
  uint32_t scale_votes = 0;
  uint32_t target_width = 0, target_height = 0, cue_height = 0;
  uint32_t picture_width = 0, picture_height = 0;
  uint32_t video_width = 0, video_height = 0;
  bool inline_ass = false;
  bool stop = false;
  bool ass_reset = false;
  bool composite_only = false;

  // Public operations' bodies (the overlay forwards under the lock).
  void add_cues(std::vector<VttCue>&& list);
  // True when what is shown changed (the worker must be woken).
  bool set_pts(int64_t p);
  void set_video_size(uint32_t w, uint32_t h);
  void clear();
  void set_style(const SubtitleStyle& s);
  // After add_ass_font added faces.
  void fonts_added();

  bool note_target(uint32_t w, uint32_t h, uint32_t cue_h);
  bool note_picture(uint32_t w, uint32_t h);
  BitmapPtr shown_bitmap(int64_t t, uint32_t target_w);

  struct Window {
    size_t lo, hi;  // candidates [lo, hi); hi = cues starting at or before t
  };
  Window window(int64_t t) const;
  std::optional<std::pair<std::string, CueLayout>> shown_at(int64_t t) const;
  std::optional<AssShow> ass_show(int64_t t) const;
  std::optional<int64_t> ass_next_edge(int64_t t) const;
  std::pair<std::optional<size_t>, std::optional<size_t>> wanted_indices(int64_t t) const;
  static BitmapPtr ready_for(std::span<const BitmapPtr> list, std::string_view text, const CueLayout& layout,
                             uint32_t width);
  // Exact ASS match (same events, same key or both ≥ 0 within 3 ms).
  BitmapPtr exact_ass(const AssShow& show) const;
  Shown compute_shown(int64_t t) const;

  void drop_baked() {
    baked.clear();
    ++generation;
  }
};

struct Shared {
  std::mutex m;
  std::condition_variable cv;  // the worker waits here
  Inner inner;  // m
};

// Saturating arithmetic on media times.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_sub(int64_t a, int64_t b);

}  // namespace player::renderers::subtitle
