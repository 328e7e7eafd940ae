// The raster worker "subtitle-raster": picks the most useful missing bitmap
// (next_job, under the overlay lock), bakes it without the lock (bake), and
// files it (store_baked, under the lock). Plain cues go through the plain-cue
// rasteriser; ASS frames through the ASS renderer, then a mask atlas or one
// CPU-composited picture. Also the process-wide ASS timing statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "renderers/subtitle/ass/composite.h"
#include "renderers/subtitle/ass/records.h"
#include "renderers/subtitle/overlay_state.h"

namespace player::renderers::subtitle {

struct AssJob {
  std::vector<size_t> events;
  int64_t key = -1;
  int64_t time_ms = 0;
  ass::RenderParams params;
  std::shared_ptr<const parsers::ass::AssScript> script;
  std::shared_ptr<ass::AssRenderer> renderer;
  std::shared_ptr<std::mutex> renderer_lock;
  float scale = 1.0f;
  bool reset_positions = false;
  bool scaled = false;
  bool composite_only = false;
};

struct RasterJob {
  std::string text;
  CueLayout layout;
  SubtitleStyle style;
  rasterizer::FontSet fonts;
  uint64_t generation = 0;
  uint32_t target_width = 0;
  uint32_t cue_height = 0;
  std::optional<AssJob> ass;
};

struct Baked {
  struct Plain {
    std::optional<rasterizer::CueImage> image;
  };
  struct Empty {};
  using AssFrame = std::variant<ass::Layers, ass::CompositedFrame, Empty>;
  std::variant<Plain, AssFrame> v;
};

// Nothing while the overlay has no fonts, no size, or everything wanted is baked.
std::optional<RasterJob> next_job(const Inner& inner);
// Without the overlay lock; takes the ASS renderer's lock for ASS jobs. A
// bake that throws (bad_alloc too) gives an empty result with one warning.
Baked bake(const RasterJob& job);
// Under the overlay lock: drops results of an older generation, adapts the
// render scale, stores at most kMaxBaked.
void store_baked(Inner& inner, const RasterJob& job, Baked result, double bake_ms);

// The worker thread's body; returns when `stop` is seen.
void raster_worker(std::shared_ptr<Shared> shared);

// Renderer-thread mode: one job, if any, chosen, baked and filed. True when
// something was filed.
bool bake_inline(Shared& shared);

// The process-wide statistics (their own leaf lock).
void perf_count_draw(DrawOutcome outcome);
struct PerfBake {
  double render_ms = 0, post_ms = 0;
  uint64_t events = 0, images = 0, pixels = 0;
  float scale = 1.0f;
  uint64_t cache_lookups = 0, cache_hits = 0;
};
void perf_record_bake(const PerfBake& b);
// For tests: the clock the statistics window reads, and its reset.
void perf_set_clock(std::function<std::chrono::steady_clock::time_point()> now);
void perf_reset();
// The line logged when a window closes (tests): empty while it stays open.
std::string perf_last_line();

// Milliseconds as a 64-bit float.
double elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace player::renderers::subtitle
