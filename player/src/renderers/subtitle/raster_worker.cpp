/*
 * Chooses the next subtitle bitmap to make, bakes it and stores it, either in the worker's loop or
 * on the drawing thread through bake_inline. next_job copies what a bake needs into a RasterJob
 * under the overlay lock; bake then runs without that lock, and store_baked takes the result back
 * under it if the generation still matches. Measured bake times feed back into how far ahead
 * ass_job aims and at what scale it renders. A separate, process-wide set of statistics with its
 * own lock collects bakes and draws and logs a summary line.
 */
#include "renderers/subtitle/raster_worker.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "renderers/subtitle/ass/renderer.h"
#include "utils/log.h"

namespace player::renderers::subtitle {

namespace {

constexpr const char* kTarget = "player::renderers::subtitle";

// Saturating float → integer, NaN as 0.
int64_t sat_i64(double v) {
  if (std::isnan(v)) return 0;
  // Converting a double outside the integer's range is undefined, so the limit is set slightly
  // below the largest int64_t.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}
uint32_t sat_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// Sums and peaks for one logging window, guarded by m.
struct Perf {
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> start;
  uint32_t frames = 0;
  double render_sum = 0, post_sum = 0, worst = 0;
  uint64_t peak_events = 0, peak_images = 0, peak_pixels = 0;
  // The first two are running totals from the renderer; the _start values hold them as they stood
  // when the window began, so a window's share is the difference.
  uint64_t lookups = 0, hits = 0, lookups_start = 0, hits_start = 0;
  uint32_t exact = 0, held = 0, missing = 0;
  float least_scale = 1.0f;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::string last_line;

  // With m held.
  void window_rule() {
    auto t = now();
    if (!start) start = t;
    double secs = std::chrono::duration<double>(t - *start).count();
    if (secs < 5.0) return;
    uint64_t runs = lookups - lookups_start;
    // The divisors are raised to at least 1, so a window without bakes or cache lookups prints
    // zeros instead of dividing by zero.
    std::string line = fmt::format(
        "[subs/ass] perf {:.1f}s: {} frames baked, render avg {:.1f} max {:.1f} ms, composite avg {:.1f} ms, peak {} "
        "events / {} images / {:.2f} Mpx | draws exact {} held {} missing {} | scale {:.2f} | composite cache {:.0f}% "
        "of {} runs",
        secs, frames, render_sum / std::max<uint32_t>(frames, 1), worst, post_sum / std::max<uint32_t>(frames, 1),
        peak_events, peak_images, double(peak_pixels) / 1e6, exact, held, missing, least_scale,
        double(hits - hits_start) * 100.0 / double(std::max<uint64_t>(runs, 1)), runs);
    QM_INFO(kTarget, "{}", line);
    last_line = std::move(line);
    start = t;
    frames = 0;
    render_sum = post_sum = worst = 0;
    peak_events = peak_images = peak_pixels = 0;
    exact = held = missing = 0;
    least_scale = 1.0f;
    // The totals go on counting, so the new window starts from their present values rather than
    // from zero.
    lookups_start = lookups;
    hits_start = hits;
  }
};

Perf& perf() {
  static Perf p;
  return p;
}

bool has_exact(const Inner& in, const AssShow& show) { return in.exact_ass(show) != nullptr; }

// Uses the same 0 to 1000 ms range as shown_bitmap: true means drawing has a frame to hold while
// another is baked.
bool has_recent(const Inner& in, int64_t p) {
  for (const auto& b : in.baked) {
    if (!b->ass_events) continue;
    int64_t age = sat_sub(p, b->ass_time_ms);
    if (age >= 0 && age <= 1000) return true;
  }
  return false;
}

// Wants the text shown now and, after it, the text as it will be when the next cue starts, so that
// one is ready in time. The second includes cues still active at that moment. Returns nothing when
// both are baked.
std::optional<RasterJob> plain_job(const Inner& in) {
  if (in.target_width == 0 || in.target_height == 0) return std::nullopt;
  std::optional<std::pair<std::string, CueLayout>> cands[2];
  cands[0] = in.shown_at(in.pts_ms);
  auto [first, next] = in.wanted_indices(in.pts_ms);
  if (next) cands[1] = in.shown_at(in.cues[*next].start_ms);
  for (auto& c : cands) {
    if (!c) continue;
    if (Inner::ready_for(in.baked, c->first, c->second, in.target_width)) continue;
    RasterJob j;
    j.text = c->first;
    j.layout = c->second;
    j.style = in.style;
    // Dereferencing needs the check for fonts that next_job makes first.
    j.fonts = *in.fonts;
    j.generation = in.generation;
    j.target_width = in.target_width;
    j.cue_height = in.cue_height;
    return j;
  }
  return std::nullopt;
}

// Picks the ASS frame most worth baking: the current one, or one far enough ahead to be finished
// when playback reaches it. All times here are media milliseconds.
std::optional<RasterJob> ass_job(const Inner& in) {
  if (in.picture_width == 0 || in.picture_height == 0) return std::nullopt;
  const int64_t p = in.pts_ms;
  // The smoothed bake time plus a quarter as margin.
  const double B = 1.25 * in.bake_ms;
  const double F = in.frame_interval_ms > 0 ? in.frame_interval_ms : 33.0;
  const int64_t ceil_b = sat_i64(std::ceil(B));
  std::optional<AssShow> current = in.ass_show(p);
  std::optional<AssShow> ahead;
  if (current && current->key >= 0) {
    // Looks ahead by a whole number of frames, at least one. A bake time of 40 gives B = 50; with
    // F = 33 that is 2 steps, so the frame for 66 ms later is requested.
    double steps = std::max(std::ceil(B / F), 1.0);
    ahead = in.ass_show(sat_add(current->key, sat_i64(std::round(steps * F))));
  } else if (auto e = in.ass_next_edge(p)) {
    // A still picture changes only at the next edge. If the edge comes sooner than a bake takes,
    // the time moves past it: p = 1000, edge 1020 and ceil_b 50 give 1050.
    ahead = in.ass_show(std::max(*e, sat_add(p, ceil_b)));
  }
  // With a frame to hold, the current one is given up when it would be late anyway: if animated,
  // or if still but changing before a bake could end. Without one it is kept, as a late frame
  // beats none.
  if (current && has_recent(in, p)) {
    if (current->key >= 0) {
      current.reset();
    } else if (auto e = in.ass_next_edge(p); e && sat_sub(*e, p) < ceil_b) {
      current.reset();
    }
  }
  const AssShow* pick = nullptr;
  // The current frame goes first, and frames already baked are passed over.
  for (const auto* c : {&current, &ahead}) {
    if (!*c || has_exact(in, **c)) continue;
    pick = &**c;
    break;
  }
  if (!pick) return std::nullopt;

  const auto& script = *in.ass_track->script;
  const float pw = float(in.picture_width), ph = float(in.picture_height);
  // Fits the frame inside 1920x1080 with one factor for both sides and never enlarges: a 3840x2160
  // picture gives 0.5, a 1280x720 one 1.0.
  const float s0 = std::min({1920.0f / pw, 1080.0f / ph, 1.0f});
  bool scaled = pick->key >= 0;
  if (!scaled) {
    auto e = in.ass_next_edge(pick->time_ms);
    // Still frames that change again within 500 ms are treated like animation, since they too must
    // be baked quickly. Longer ones do not take the render_scale reduction.
    scaled = e && sat_sub(*e, pick->time_ms) < 500;
  }
  const float s = scaled ? s0 * in.render_scale : s0;
  // At least one pixel, however small the picture or scale.
  const uint32_t fw = std::max<uint32_t>(sat_u32(std::round(double(pw * s))), 1);
  const uint32_t fh = std::max<uint32_t>(sat_u32(std::round(double(ph * s))), 1);

  const ass::RenderParams params = ass::frame_params(script, fw, fh, in.video_width, in.video_height, in.style.size_scale);

  RasterJob j;
  j.style = in.style;
  j.fonts = *in.fonts;
  j.generation = in.generation;
  j.target_width = in.picture_width;
  j.cue_height = in.cue_height;
  AssJob a;
  a.events = pick->events;
  a.key = pick->key;
  a.time_ms = pick->time_ms;
  a.params = params;
  a.script = in.ass_track->script;
  // The job shares ownership of renderer and lock, so both outlive the bake even if the overlay
  // state changes meanwhile.
  a.renderer = in.ass_renderer;
  a.renderer_lock = in.ass_lock;
  a.scale = s;
  a.reset_positions = in.ass_reset;
  a.scaled = scaled;
  a.composite_only = in.composite_only;
  j.ass = std::move(a);
  return j;
}

// Renders one ASS frame and reduces the images to mask layers or a single composited picture. The
// renderer's lock is held throughout; the overlay lock must not be.
Baked bake_ass(const AssJob& a) {
  // The empty frame is still stored for these events, so the same job is not picked again at once.
  if (!a.renderer || !a.renderer_lock) return Baked{Baked::AssFrame{Baked::Empty{}}};
  std::lock_guard lock(*a.renderer_lock);
  // Positions remembered from before a backward seek or a track change must not influence this
  // frame.
  if (a.reset_positions && !a.renderer->fixed().empty()) a.renderer->fixed().clear();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<ass::combine::Image> images = a.renderer->render(a.script, a.events, a.time_ms, a.params);
  double render_ms = elapsed_ms(t0);
  auto t1 = std::chrono::steady_clock::now();
  Baked out{Baked::AssFrame{Baked::Empty{}}};
  uint64_t pixels = 0;
  std::optional<ass::Layers> layers;
  // Layers are preferred. Composition on the CPU serves composite_only and the case where no
  // layers come back; if it yields nothing either, the result stays Empty.
  if (!a.composite_only) layers = ass::layers(images, a.params.frame_w, a.params.frame_h);
  if (layers) {
    pixels = uint64_t(std::max(layers->bbox_w, 0)) * uint64_t(std::max(layers->bbox_h, 0));
    out.v = Baked::AssFrame{std::move(*layers)};
  } else if (auto c = ass::composite(images, a.params.frame_w, a.params.frame_h)) {
    pixels = uint64_t(std::max(c->width, 0)) * uint64_t(std::max(c->height, 0));
    out.v = Baked::AssFrame{std::move(*c)};
  }
  double post_ms = elapsed_ms(t1);
  QM_TRACE(kTarget, "[subs/ass] {} events -> {} images in {:.1f} + {:.1f} ms", a.events.size(), images.size(),
           render_ms, post_ms);
  // Read while the renderer's lock is still held, so the counters belong to this bake.
  auto [lookups, hits] = a.renderer->composite_counters();
  perf_record_bake(PerfBake{render_ms, post_ms, a.events.size(), images.size(), pixels, a.scale, lookups, hits});
  images.clear();
  return out;
}

}  // namespace

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (double(secs.count()) + double(ns.count()) / 1e9) * 1000.0;
}

void perf_count_draw(DrawOutcome o) {
  Perf& p = perf();
  std::lock_guard lock(p.m);
  switch (o) {
    case DrawOutcome::Exact:
      ++p.exact;
      break;
    case DrawOutcome::Held:
      ++p.held;
      break;
    case DrawOutcome::Missing:
      ++p.missing;
      break;
  }
  p.window_rule();
}

void perf_record_bake(const PerfBake& b) {
  Perf& p = perf();
  std::lock_guard lock(p.m);
  ++p.frames;
  p.render_sum += b.render_ms;
  // The maximum covers rendering and compositing together, unlike the two averages, which are kept
  // apart.
  p.worst = std::max(p.worst, b.render_ms + b.post_ms);
  p.post_sum += b.post_ms;
  p.peak_events = std::max(p.peak_events, b.events);
  p.peak_images = std::max(p.peak_images, b.images);
  p.peak_pixels = std::max(p.peak_pixels, b.pixels);
  p.least_scale = std::min(p.least_scale, b.scale);
  // A lower total means the counters started again. Without new baselines the unsigned difference
  // would wrap: after 500, a total of 20 must count as 20 runs.
  if (b.cache_lookups < p.lookups) p.lookups_start = p.hits_start = 0;
  p.lookups = b.cache_lookups;
  p.hits = b.cache_hits;
  p.window_rule();
}

// Replaces the time source of the logging window; an empty function restores the steady clock.
void perf_set_clock(std::function<std::chrono::steady_clock::time_point()> now) {
  Perf& p = perf();
  std::lock_guard lock(p.m);
  p.now = now ? std::move(now) : [] { return std::chrono::steady_clock::now(); };
}

// Clears the figures and the last line but keeps the clock that was set.
void perf_reset() {
  Perf& p = perf();
  std::lock_guard lock(p.m);
  auto now = std::move(p.now);
  p.start.reset();
  p.frames = 0;
  p.render_sum = p.post_sum = p.worst = 0;
  p.peak_events = p.peak_images = p.peak_pixels = 0;
  p.lookups = p.hits = p.lookups_start = p.hits_start = 0;
  p.exact = p.held = p.missing = 0;
  p.least_scale = 1.0f;
  p.last_line.clear();
  p.now = std::move(now);
}

std::string perf_last_line() {
  Perf& p = perf();
  std::lock_guard lock(p.m);
  return p.last_line;
}

// The caller holds the overlay lock. While an ASS track is present, plain text is not baked at
// all.
std::optional<RasterJob> next_job(const Inner& in) {
  if (!in.fonts) return std::nullopt;
  return in.ass_track ? ass_job(in) : plain_job(in);
}

// Lets no exception out, as one leaving the worker thread would end the process. A failure becomes
// an empty result of the job's own kind: store_baked relies on that kind, and the stored entry
// keeps the worker from retrying the same job in a tight loop.
Baked bake(const RasterJob& job) {
  try {
    if (job.ass) return bake_ass(*job.ass);
    return Baked{Baked::Plain{rasterizer::rasterize_cue(job.fonts, job.text, job.layout, job.target_width,
                                                         job.cue_height, job.style)}};
  } catch (const std::exception& e) {
    QM_WARN(kTarget, "[subs] bake failed: {}", e.what());
  } catch (...) {
    QM_WARN(kTarget, "[subs] bake failed: unknown exception");
  }
  if (job.ass) return Baked{Baked::AssFrame{Baked::Empty{}}};
  return Baked{Baked::Plain{}};
}

// Turns a result into an immutable bitmap and adds it to the list. Needs the overlay lock; t is
// the bake time in milliseconds.
void store_baked(Inner& in, const RasterJob& j, Baked r, double t) {
  // Style, size, track or cues changed during the bake, so the result, its timing included, is
  // discarded.
  if (j.generation != in.generation) return;
  if (j.ass) {
    // The first time is taken whole, later ones weigh a fifth: 50 followed by 100 gives 60.
    in.bake_ms = in.bake_ms <= 0 ? t : 0.2 * t + 0.8 * in.bake_ms;
    // Scale is reconsidered only after six scaled bakes since the last change, so the average can
    // settle at the new scale first.
    if (j.ass->scaled && ++in.scale_votes >= 6) {
      double F = in.frame_interval_ms > 0 ? in.frame_interval_ms : 33.0;
      // Inline bakes hold up the drawing thread, so their limits are tighter. With F = 33, the
      // worker shrinks above 66 ms and grows below 26.4; inline the limits are 16.5 and 8.25. The
      // gap between them prevents swinging back and forth.
      double high = in.inline_ass ? 0.5 * F : 2.0 * F;
      double low = in.inline_ass ? 0.25 * F : 0.8 * F;
      float rs = in.render_scale, next = rs;
      // Shrinks by 0.85 down to 0.5, and grows by dividing by 0.9 up to 1. Two slow rounds take
      // 1.0 to 0.85 and then about 0.72.
      if (rs > 0.5f && in.bake_ms > high)
        next = std::max(0.85f * rs, 0.5f);
      else if (rs < 1.0f && in.bake_ms < low)
        next = std::min(rs / 0.9f, 1.0f);
      if (next != rs) {
        in.render_scale = next;
        in.scale_votes = 0;
        QM_DEBUG(kTarget, "[subs/ass] render scale {:.2f} -> {:.2f} (bake {:.1f} ms)", rs, next, in.bake_ms);
      }
    }
  }
  ++in.bake_serial;
  auto b = std::make_shared<SubtitleBitmap>();
  if (auto* plain = std::get_if<Baked::Plain>(&r.v)) {
    // Without an image the bitmap keeps zero size but still carries its text, which marks that
    // text as done.
    if (plain->image) {
      b->rgba = std::move(plain->image->rgba);
      b->width = plain->image->width;
      b->height = plain->image->height;
      b->line_height = plain->image->line_height;
    }
    b->text = j.text;
    b->layout = j.layout;
    b->target_width = j.target_width;
  } else {
    auto& frame = std::get<Baked::AssFrame>(r.v);
    const AssJob& a = *j.ass;
    b->ass_events = a.events;
    b->ass_key = a.key;
    b->ass_time_ms = a.time_ms;
    b->target_width = j.target_width;
    // Converts frame pixels back to picture pixels: at scale 0.5 the factor is 2, so a left edge
    // at 100 becomes origin 200.
    b->inv_scale = a.scale > 0 ? 1.0f / a.scale : 1.0f;
    if (auto* l = std::get_if<ass::Layers>(&frame)) {
      b->width = uint32_t(std::max(l->bbox_w, 0));
      b->height = uint32_t(std::max(l->bbox_h, 0));
      b->origin = {float(l->bbox_x) * b->inv_scale, float(l->bbox_y) * b->inv_scale};
      // Comes after the box was read, because the layers are moved away here.
      b->layers = std::make_shared<const ass::Layers>(std::move(*l));
      b->is_ass_image = true;
    } else if (auto* c = std::get_if<ass::CompositedFrame>(&frame)) {
      b->width = uint32_t(std::max(c->width, 0));
      b->height = uint32_t(std::max(c->height, 0));
      b->origin = {float(c->x) * b->inv_scale, float(c->y) * b->inv_scale};
      b->rgba = std::move(c->rgba);
      b->is_ass_image = true;
    }
  }
  b->serial = in.bake_serial;
  QM_DEBUG(kTarget, "[subs] rasterized cue gen={} {}x{} at {}x{}", b->serial, b->width, b->height, j.target_width,
           in.target_height);
  in.baked.push_back(std::move(b));
  // The front is the oldest entry, so that is the one given up.
  if (in.baked.size() > kMaxBaked) in.baked.erase(in.baked.begin());
}

// Runs until stop is set. Its own shared_ptr keeps the state alive for as long as the thread uses
// it.
void raster_worker(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->m);
  for (;;) {
    if (shared->inner.stop) return;
    std::optional<RasterJob> job = next_job(shared->inner);
    if (!job) {
      // The lock is held from the search for a job until the wait begins, so a change made under
      // the lock cannot slip in between unnoticed. Spurious wakeups only cause another search.
      shared->cv.wait(lock);
      continue;
    }
    // Cleared before unlocking, because the job now carries the request. A seek during the bake
    // can then set it afresh for the next job.
    if (job->ass) shared->inner.ass_reset = false;
    lock.unlock();
    auto t0 = std::chrono::steady_clock::now();
    Baked result = bake(*job);
    double ms = elapsed_ms(t0);
    lock.lock();
    // Stop may have been requested while the lock was released.
    if (shared->inner.stop) return;
    store_baked(shared->inner, *job, std::move(result), ms);
  }
}

// Does at most one job on the calling thread and returns false when there was nothing to bake.
// True means a bake ran, even if its result was outdated and discarded.
bool bake_inline(Shared& shared) {
  std::optional<RasterJob> job;
  {
    std::lock_guard lock(shared.m);
    job = next_job(shared.inner);
    if (!job) return false;
    if (job->ass) shared.inner.ass_reset = false;
  }
  auto t0 = std::chrono::steady_clock::now();
  Baked result = bake(*job);
  double ms = elapsed_ms(t0);
  std::lock_guard lock(shared.m);
  // Set before store_baked, which chooses its scaling limits by it.
  shared.inner.inline_ass = job->ass.has_value();
  store_baked(shared.inner, *job, std::move(result), ms);
  return true;
}

}  // namespace player::renderers::subtitle
