/*
 * Turns a script and a time into the ordered images of one frame. render_with picks the events
 * showing, render_events takes the kept images of still ones and lays out the rest, finish_frame
 * sorts them and moves them apart, and drop_hidden gets the list once positions are final. Two
 * memories outlive a frame: fixed_ holds event positions and still_ holds finished images. Both
 * are keyed by event index, which means nothing in another script, so use_script clears them.
 * Resetting script_id_ is how a change of fonts or lanes makes the next frame rebuild every cache
 * set.
 */
#include "renderers/subtitle/ass/renderer.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <limits>
#include <thread>

#include "renderers/subtitle/ass/collisions.h"
#include "renderers/subtitle/ass/combine.h"
#include "renderers/subtitle/ass/event.h"
#include "renderers/subtitle/ass/lane_pool.h"
#include "renderers/subtitle/ass/profile.h"
#include "renderers/subtitle/ass/siphash.h"
#include "utils/log.h"

namespace player::renderers::subtitle::ass {
namespace {

constexpr std::string_view kTarget = "player::renderers::subtitle::ass";

int32_t sat32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::string family_list(const fonts::Face& face) {
  std::string out = "[";
  for (size_t i = 0; i < face.families.size(); ++i) {
    if (i) out += ", ";
    out += fonts::quoted(face.families[i]);
  }
  return out + "]";
}

// Faces become shared and immutable here, so that all cache sets, on whatever thread, can refer to
// the same objects instead of holding copies.
std::vector<fonts::FaceRef> wrap(std::vector<fonts::Face> faces) {
  std::vector<fonts::FaceRef> out;
  out.reserve(faces.size());
  for (auto& f : faces) out.push_back(std::make_shared<const fonts::Face>(std::move(f)));
  return out;
}

}  // namespace

// The reference shape is the layout resolution if the script sets both sides, else the video size.
// With neither, the reference stays 0 and aspect falls back to 1. Example: a 1920x1080 frame over
// 1440x1080 video without a layout resolution gives 1.778 / 1.333 = 1.333.
RenderParams frame_params(const parsers::ass::AssScript& script, uint32_t fw, uint32_t fh, uint32_t video_w,
                          uint32_t video_h, double user_scale) {
  RenderParams params;
  const bool layout_res = script.layout_res_x > 0 && script.layout_res_y > 0;
  double ref_w = 0, ref_h = 0;
  if (video_w != 0 && video_h != 0) {
    if (layout_res) {
      ref_w = script.layout_res_x, ref_h = script.layout_res_y;
    } else if (int32_t(video_w) > 0 && int32_t(video_h) > 0) {
      ref_w = video_w, ref_h = video_h;
    } else {
      // Reached when a video side is above INT32_MAX, as the cast then turns negative; the
      // script's play resolution stands in.
      ref_w = script.play_res_x, ref_h = script.play_res_y;
    }
    params.storage_set = true;
  } else if (layout_res) {
    ref_w = script.layout_res_x, ref_h = script.layout_res_y;
  }
  params.aspect = ref_w > 0 && ref_h > 0 && fw > 0 && fh > 0 ? (double(fw) / double(fh)) / (ref_w / ref_h) : 1.0;
  params.user_scale = user_scale;
  // Capping before the cast keeps a huge unsigned size from turning into a negative one.
  params.frame_w = static_cast<int32_t>(std::min<uint32_t>(fw, INT32_MAX));
  params.frame_h = static_cast<int32_t>(std::min<uint32_t>(fh, INT32_MAX));
  params.storage_w = static_cast<int32_t>(std::min<uint32_t>(video_w, INT32_MAX));
  params.storage_h = static_cast<int32_t>(std::min<uint32_t>(video_h, INT32_MAX));
  return params;
}

// The test n > 2 comes before the subtraction because size_t would wrap below zero. 1 or 2 threads
// give 1 lane, 4 give 3, and 8 give min(6, 3) + 1 = 4.
size_t lane_count(size_t n) { return std::min<size_t>(n > 2 ? n - 2 : 0, kMaxLanes - 1) + 1; }

size_t hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

std::vector<size_t> active_events(const parsers::ass::AssScript& script, std::span<const size_t> candidates,
                                  int64_t time_ms) {
  std::vector<size_t> out;
  for (size_t i : candidates) {
    if (i >= script.events.size()) continue;
    const auto& e = script.events[i];
    // start + duration may overflow for hostile times; compare the difference.
    if (e.start_ms <= time_ms && e.duration_ms > 0 && time_ms - e.start_ms < e.duration_ms) out.push_back(i);
  }
  // Candidates may come in any order and repeat. The ascending, unique result is a precondition of
  // the binary search in keep_still, and it gives render_events one position per event.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void move_images(EventImages& e, int64_t d, int32_t frame_h) {
  for (auto& img : e.images) {
    int64_t y = int64_t(img.y) + d, h = img.h, src_y = img.src_y;
    // Rows above the frame are cut from the top, and src_y advances by as many so the remaining
    // rows still show the right part of the bitmap. Example: y 10, h 50, src_y 0 moved by -30
    // gives y 0, h 30, src_y 20.
    if (y < 0) {
      h += y;
      src_y -= y;
      y = 0;
    }
    // The bottom cut changes only h: with y 1060, h 40 and a frame of 1080 rows, 20 remain. An
    // image wholly below the frame gets a negative h here, which the next test turns into 0.
    if (y + h >= frame_h) h = frame_h - y;
    if (h <= 0) {
      h = 0;
      y = 0;
    }
    img.y = sat32(y);
    img.h = sat32(h);
    img.src_y = sat32(src_y);
  }
}

// Works in two passes over the group. The first reserves the remembered boxes, so that events
// already on screen do not jump when a new one appears; the second finds room around them for
// events without a remembered box. Within a pass earlier entries win, so the group's order
// matters.
void fix_collisions(std::span<EventImages> group, FixedMap& fixed, int32_t frame_h, CollisionWork* work) {
  // An entry of no height (or a negative one, which the layout never makes)
  // takes no part: it stays where it was laid out.
  const auto takes_part = [](const EventImages& e) { return e.detect_collisions && e.height > 0 && e.width != 0; };
  Occupied occupied;
  for (auto& e : group) {
    if (!takes_part(e)) continue;
    // The lookup creates an empty entry for an event seen for the first time. Its height of 0 is
    // the mark by which the second pass knows that the event still needs a place.
    Fixed& f = fixed[e.event_index];
    if (f.height <= 0) continue;
    // A remembered box is only good for the height it was made for. Clearing it sends the event
    // through the second pass like a new one.
    if (f.height != e.height) {
      f = {};
      continue;
    }
    const Box r{f.top, int64_t(f.top) + f.height, f.left, int64_t(f.left) + f.width};
    if (occupied.overlaps_any(r)) {
      f = {};
      continue;
    }
    occupied.add(r);
    // The images sit at the freshly laid-out top, so the shift is the difference: remembered 850
    // and laid out at 900 moves them by -50.
    move_images(e, int64_t(f.top) - e.top, frame_h);
    e.top = f.top;
  }
  for (auto& e : group) {
    if (!takes_part(e)) continue;
    Fixed& f = fixed[e.event_index];
    if (f.height != 0) continue;
    const int64_t t = e.top, b = t + e.height, l = e.left, r = l + e.width;
    // fit returns the vertical shift for this box, 0 when it can stay. Example: top 900 and height
    // 50 with a shift of -50 reserve rows 850 to 900, and 850 is what the next frame finds in
    // fixed.
    const int64_t a = occupied.fit(t, b, l, r, e.shift_dir);
    occupied.add({t + a, b + a, l, r});
    if (a != 0) {
      move_images(e, a, frame_h);
      e.top = sat32(t + a);
    }
    f = {e.top, e.height, e.left, e.width};
  }
  if (work) work->visits += occupied.visits;
}

std::vector<combine::Image> finish_frame(std::vector<EventImages> events, FixedMap& fixed, int32_t frame_h) {
  // read_order breaks ties within a layer, and the stable sort keeps incoming order for equal
  // keys, so the drawing order is the same on each run.
  std::stable_sort(events.begin(), events.end(), [](const EventImages& a, const EventImages& b) {
    return std::tie(a.layer, a.read_order) < std::tie(b.layer, b.read_order);
  });
  // Each run of equal layers is fixed with its own set of occupied boxes, so events on different
  // layers may overlap.
  for (size_t i = 0; i < events.size();) {
    size_t j = i;
    while (j < events.size() && events[j].layer == events[i].layer) ++j;
    fix_collisions(std::span(events).subspan(i, j - i), fixed, frame_h);
    i = j;
  }
  // A low colour byte of 0xFF marks an image as invisible. Images cut to nothing by move_images
  // are dropped here too, by their height of 0.
  std::vector<combine::Image> out;
  for (auto& e : events)
    for (auto& img : e.images)
      if ((img.color & 0xFF) != 0xFF && img.w > 0 && img.h > 0) out.push_back(std::move(img));
  return out;
}

std::optional<EventImages> render_event(Caches& caches, const parsers::ass::AssScript& script, size_t event,
                                        int64_t time_ms, const RenderParams& params) {
  PhaseClock clock;
  auto laid = layout::lay_out(caches, script, event, time_ms, params, clock);
  if (!laid) return std::nullopt;
  auto& [text, state] = *laid;
  EventImages out;
  out.images = combine::render(text, state, caches);
  const double a0 = text.lines.empty() ? 0 : text.lines.front().ascender;
  const double S = params.aspect;
  // Converting a double outside the integer's range is undefined, so each value is clamped to 2e9
  // either way first, which also fits 32 bits. The box spans the borders as well as the text,
  // since it is what collision fixing keeps apart.
  out.top = sat32(int64_t(std::clamp(std::trunc(text.place_y - a0 - text.first_border), -2e9, 2e9)));
  out.height = sat32(int64_t(std::clamp(std::trunc(text.height + text.last_border + text.first_border), -2e9, 2e9)));
  // Horizontal layout units become frame pixels through S, while border_x is added unscaled. With
  // S 1.5, text_left 100, text_right 300, place_x 20 and border_x 2, left is trunc(178.5) = 178
  // and width is trunc(304.5) = 304.
  out.left = sat32(int64_t(std::clamp(std::trunc((text.text_left + text.place_x) * S - text.border_x + 0.5), -2e9, 2e9)));
  out.width = sat32(int64_t(std::clamp(std::trunc((text.text_right - text.text_left) * S + 2.0 * text.border_x + 0.5), -2e9, 2e9)));
  // The background needs the finished box, and goes in front of the list so that it is drawn
  // beneath the event's other images.
  if (state.border_style == 4)
    if (auto bg = combine::background(state, out.left, out.top, out.width, out.height))
      out.images.insert(out.images.begin(), std::move(*bg));
  clock.mark("raster");
  const auto& ev = script.events[event];
  out.read_order = ev.index;
  out.event_index = event;
  const int v = state.alignment & 12;
  out.shift_dir = v == 4 || v == 8 ? 1 : -1;
  out.layer = ev.layer;
  out.detect_collisions = state.detect_collisions;
  // Karaoke is checked apart from uses_time: a single karaoke glyph is enough to keep the event
  // out of the still store.
  out.still = !state.uses_time &&
              std::none_of(text.glyphs.begin(), text.glyphs.end(), [](const auto& g) { return g.karaoke_kind != 0; });
  return out;
}

// Defined here because the header only declares LanePool, and destroying pool_ needs the complete
// type.
AssRenderer::~AssRenderer() = default;

// caches_ is built from base_faces_, so base_faces_ must stay declared before it in the class.
AssRenderer::AssRenderer()
    : base_faces_(wrap(fonts::builtin_faces())), caches_(std::make_unique<Caches>(base_faces_, kCacheBudgetBytes)) {}

size_t AssRenderer::add_font(std::vector<uint8_t> bytes) {
  // The hash is taken before the bytes are moved away, and is recorded even if the file then
  // yields no faces.
  if (!font_hashes_.insert(font_hash(bytes)).second) return 0;
  auto faces = wrap(fonts::faces_from_bytes(fonts::FontData::shared(std::move(bytes)), fonts::kAdded));
  for (const auto& f : faces) {
    const std::string name = f->postscript_name ? *f->postscript_name
                             : !f->families.empty() ? f->families.front()
                                                    : std::string("?");
    QM_INFO(kTarget, "[subs/ass] font added: {} ({})", family_list(*f), name);
  }
  const size_t added = faces.size();
  // The new faces go first because earlier faces in the list are searched first.
  faces.insert(faces.end(), base_faces_.begin(), base_faces_.end());
  base_faces_ = std::move(faces);
  script_id_.reset();
  return added;
}

// Rebuilds everything that depends on the script or the face list. The script's own faces come
// before the base faces, so they take precedence.
void AssRenderer::use_script(const std::shared_ptr<const parsers::ass::AssScript>& script) {
  std::vector<fonts::FaceRef> faces;
  // Every face is scanned when a character falls back, so a script may not
  // bring faces or bytes without bound; a file repeated is read once.
  std::unordered_set<uint64_t> seen;
  uint64_t bytes = 0;
  size_t skipped = 0;
  for (const auto& font : script->fonts) {
    if (!seen.insert(font_hash(font.data)).second) continue;
    // A file that does not fit is skipped rather than ending the loop, so a smaller one after it
    // may still be read. A total of exactly 64 MiB is allowed.
    if (faces.size() >= kMaxScriptFaces || bytes + font.data.size() > kMaxScriptFontBytes) {
      ++skipped;
      continue;
    }
    auto read = wrap(fonts::faces_from_bytes(fonts::FontData::shared(font.data), fonts::kScript));
    bytes += font.data.size();
    // One file can hold several faces, so the last accepted one may pass the limit and is cut:
    // with 250 faces held, only 6 of its faces are kept.
    read.resize(std::min(read.size(), kMaxScriptFaces - faces.size()));
    faces.insert(faces.end(), read.begin(), read.end());
  }
  if (skipped)
    QM_WARN(kTarget, "[subs/ass] {} embedded font files not read: the script's fonts are limited to {} faces and {} MiB",
            skipped, kMaxScriptFaces, kMaxScriptFontBytes >> 20);
  faces.insert(faces.end(), base_faces_.begin(), base_faces_.end());
  const size_t lanes = lane_override_ ? std::clamp<size_t>(*lane_override_, 1, kMaxLanes)
                                      : lane_count(hardware_threads());
  const size_t budget = kCacheBudgetBytes / lanes;
  // The pool's threads work on the sets in lanes_, so the pool has to go before they are freed.
  pool_.reset();
  lanes_.clear();
  // One set per extra thread; the calling thread keeps its own, with the
  // whole budget while it renders alone (share_budget). The glyph store is
  // one for all, with one lane's budget: shared, it serves what each lane's
  // own kept, and a larger one only held more of typeset's per-frame borders.
  auto store = std::make_shared<GlyphStore>(budget);
  for (size_t i = 1; i < lanes; ++i) lanes_.push_back(std::make_unique<Caches>(faces, budget, store));
  caches_ = std::make_unique<Caches>(std::move(faces), kCacheBudgetBytes, std::move(store));
  script_id_ = script;
  fixed_.clear();
  still_.clear();
  still_bytes_ = 0;
  coverage_.new_script();
  complex_warned_ = false;
  // The cache sets were just replaced, so each new one must be pointed at the shared coverage
  // state again.
  for (auto* c : all_caches()) c->coverage = &coverage_;
}

std::vector<EventImages> AssRenderer::render_events(const parsers::ass::AssScript& script,
                                                    std::span<const size_t> active, int64_t time_ms,
                                                    const RenderParams& params, const RenderEventFn& render_event) {
  // Still events of earlier frames are taken as they were; the rest are laid out.
  std::vector<std::pair<size_t, EventImages>> all;
  std::vector<size_t> todo;  // positions in `active`
  for (size_t p = 0; p < active.size(); ++p) {
    if (auto it = still_.find(active[p]); it != still_.end()) {
      // This is a copy on purpose: finish_frame later shifts, cuts and moves out the images, while
      // the stored ones must stay as laid out.
      all.emplace_back(p, it->second.images);
      ++still_hits_;
    } else {
      todo.push_back(p);
    }
  }
  std::atomic<size_t> next{0};
  std::vector<std::vector<std::pair<size_t, EventImages>>> results(lanes_.size() + 1);
  // A failing event is dropped for this frame; the others still render.
  const auto work = [&](Caches& caches, std::vector<std::pair<size_t, EventImages>>& mine) {
    // The lanes draw indices from one shared counter, so each event is laid out once and a slow
    // one does not hold up the rest. Each lane appends to its own result list, which needs no
    // lock.
    for (size_t k; (k = next.fetch_add(1)) < todo.size();) {
      const size_t p = todo[k];
      try {
        if (auto r = render_event(caches, script, active[p], time_ms, params)) mine.emplace_back(p, std::move(*r));
      } catch (const bitmap::TooComplex& e) {
        // Dropped on every frame it shows: said once.
        if (!complex_warned_.exchange(true))
          QM_WARN(kTarget, "[subs/ass] event {} dropped: {} (further such events are dropped silently)", active[p],
                  e.what());
      } catch (const std::exception& e) {
        QM_WARN(kTarget, "[subs/ass] event {} dropped: {}", active[p], e.what());
      }
    }
  };
  // Only events still to be laid out count: with 10 active and 3 taken from still_, the remaining
  // 7 stay on the calling thread.
  const bool parallel = todo.size() >= kParallelFromEvents && !lanes_.empty();
  share_budget(parallel);
  if (!parallel) {
    work(*caches_, results[0]);
  } else {
    if (!pool_) pool_ = std::make_unique<LanePool>(lanes_.size());
    pool_->run([&](size_t lane) { work(lane == 0 ? *caches_ : *lanes_[lane - 1], results[lane]); });
  }
  std::vector<std::pair<size_t, EventImages>> laid;
  for (auto& r : results) std::move(r.begin(), r.end(), std::back_inserter(laid));
  // Must run before laid is moved from, and before collision fixing shifts the images.
  keep_still(active, laid);
  std::move(laid.begin(), laid.end(), std::back_inserter(all));
  // Lanes finish in no fixed order. Sorting by position in active restores one order, so the
  // result does not depend on the number of lanes.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EventImages> out;
  out.reserve(all.size());
  for (auto& [p, e] : all) out.push_back(std::move(e));
  return out;
}

void AssRenderer::share_budget(bool parallel) {
  if (!parallel) {
    // The caller renders alone: the lanes' bitmaps would only sit there.
    for (auto& l : lanes_)
      if (l->bitmap_bytes || l->composite_bytes) l->set_budget(0), l->set_budget(kCacheBudgetBytes / (lanes_.size() + 1));
    caches_->set_budget(kCacheBudgetBytes);
    return;
  }
  // The other sets got this same share in use_script. With 4 lanes it is 50331648 / 4 = 12582912
  // bytes each.
  caches_->set_budget(kCacheBudgetBytes / (lanes_.size() + 1));
}

void AssRenderer::keep_still(std::span<const size_t> active, std::vector<std::pair<size_t, EventImages>>& laid) {
  for (auto it = still_.begin(); it != still_.end();) {
    if (std::binary_search(active.begin(), active.end(), it->first)) {
      ++it;
      continue;
    }
    still_bytes_ -= it->second.bytes;
    it = still_.erase(it);
  }
  // A frame past its coverage cap dropped runs: its pictures may be partial.
  if (coverage_.over()) return;
  std::vector<const bitmap::Bitmap*> seen;
  for (const auto& [p, e] : laid) {
    if (!e.still) continue;
    // A flat 64 bytes per image, plus one for the entry, bounds events with many images but little
    // bitmap data. A bitmap used by several images of the event is counted once.
    uint64_t bytes = 64 * (e.images.size() + 1);
    seen.clear();
    for (const auto& img : e.images)
      // The frame's full bitmap is held by the renderer whatever it keeps.
      if (img.bitmap && !coverage_.is_full(img.bitmap.get()) &&
          std::find(seen.begin(), seen.end(), img.bitmap.get()) == seen.end()) {
        seen.push_back(img.bitmap.get());
        bytes += img.bitmap->data.size();
      }
    // Nothing is evicted to make room: an event that does not fit is laid out again next frame,
    // and a smaller one after it may still be kept.
    if (still_bytes_ + bytes > kStillBudgetBytes) continue;
    still_bytes_ += bytes;
    still_.insert_or_assign(e.event_index, Still{e, bytes});
  }
}

std::vector<combine::Image> AssRenderer::render_with(const std::shared_ptr<const parsers::ass::AssScript>& script,
                                                     std::span<const size_t> candidates, int64_t time_ms,
                                                     const RenderParams& params, const RenderEventFn& render_event) {
  if (!script) return {};
  if (script_id_ != script) use_script(script);
  if (params.frame_w != frame_w_ || params.frame_h != frame_h_) {
    // Remembered positions are in frame pixels, so they mean nothing at another frame size.
    fixed_.clear();
    frame_w_ = params.frame_w;
    frame_h_ = params.frame_h;
  }
  if (!(params == still_params_)) {
    still_.clear();
    still_bytes_ = 0;
    still_params_ = params;
  }
  // Comes before the layout, as keep_still asks coverage_ whether this frame went over its cap.
  coverage_.begin_frame();
  const auto active = active_events(*script, candidates, time_ms);
  auto out = finish_frame(render_events(*script, active, time_ms, params, render_event), fixed_, params.frame_h);
  coverage::drop_hidden(out, coverage_, params.frame_w, params.frame_h);
  return out;
}

}  // namespace player::renderers::subtitle::ass
