/*
 * Keeps the subtitle state that decides which cues are on screen at a media time and which
 * finished bitmap may stand for them. Cues enter through add_cues, which drops duplicates and
 * keeps the list sorted by start, the order window depends on for its binary searches. The time
 * queries narrow the list with window and then test each candidate with active. Changes that make
 * bitmaps wrong go through drop_baked, whose generation step also rejects a bake still running.
 * Drawing asks shown_bitmap, while the raster worker uses the same queries and matching tests to
 * see what is left to bake.
 */
#include "renderers/subtitle/overlay_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "parsers/ass/tags.h"
#include "renderers/subtitle/ass/siphash.h"
#include "renderers/subtitle/raster_worker.h"
#include "utils/log.h"

namespace player::renderers::subtitle {

namespace {

constexpr const char* kTarget = "player::renderers::subtitle";

// Looks for the tags whose effect depends on time; one is enough to make the whole event need a
// new frame per position.
bool tags_animated(const std::vector<parsers::ass::Tag>& tags) {
  namespace tag = parsers::ass::tag;
  for (const auto& t : tags) {
    if (std::holds_alternative<tag::Move>(t.v) || std::holds_alternative<tag::Fade>(t.v) ||
        std::holds_alternative<tag::Transform>(t.v) || std::holds_alternative<tag::Karaoke>(t.v) ||
        std::holds_alternative<tag::KaraokeStart>(t.v))
      return true;
  }
  return false;
}

// Hashes identity for ASS cues (script pointer and event index) and the text for plain ones. Start
// and end are left out because the map key in add_cues already holds them.
uint64_t cue_hash(const VttCue& c) {
  ass::SipHasher h(1, 3);
  if (c.ass_source) {
    h.write_u64(reinterpret_cast<uintptr_t>(c.ass_source->script.get()));
    h.write_u64(c.ass_source->event_index);
  } else {
    h.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()));
    const uint8_t ff = 0xFF;
    h.write(std::span<const uint8_t>(&ff, 1));
  }
  return h.finish();
}

// Same content as far as the key goes: the hash only narrows it down.
bool same_cue(const VttCue& a, const VttCue& b) {
  // Layout is not compared, so a plain cue with equal times and text but another layout counts as
  // already held, and the first one stays.
  if (a.start_ms != b.start_ms || a.end_ms != b.end_ms) return false;
  if (a.ass_source.has_value() != b.ass_source.has_value()) return false;
  if (a.ass_source)
    return a.ass_source->script == b.ass_source->script && a.ass_source->event_index == b.ass_source->event_index;
  return a.text == b.text;
}

// The end is exclusive: a cue from 1000 to 2000 is active at 1000 and 1999 but not at 2000, so
// back-to-back cues never overlap.
bool active(const VttCue& c, int64_t t) { return c.start_ms <= t && t < c.end_ms; }

// Tolerance is a twentieth of w, but at least 8 pixels. For w = 1920 it is 96, so widths from 1824
// to 2016 pass; for w = 100 it is 8. Subtracting the smaller from the larger keeps the unsigned
// difference from wrapping.
bool within_width(uint32_t a, uint32_t w) {
  uint32_t tol = std::max<uint32_t>(w / 20, 8);
  return (a > w ? a - w : w - a) <= tol;
}

// Key -1 marks a frame without animation and matches only itself. Two times match when at most 3
// ms apart: 1000 and 1003 do, 1000 and 1004 do not.
bool keys_match(int64_t a, int64_t b) {
  if (a == b) return true;
  return a >= 0 && b >= 0 && sat_sub(std::max(a, b), std::min(a, b)) <= 3;
}

}  // namespace

// A sum overflows only when both operands have the same sign, so the sign of b alone tells which
// limit to return.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
// Subtracting a negative b can only overflow upwards and a positive b only downwards, hence the
// reversed test.
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// A non-empty effect counts as animation whatever it contains; otherwise the tag blocks of the
// event decide.
bool is_animated(const parsers::ass::AssEvent& e) {
  if (!e.effect.empty()) return true;
  for (const auto& item : e.items)
    if (const auto* tags = std::get_if<parsers::ass::item::Tags>(&item.v); tags && tags_animated(tags->tags))
      return true;
  return false;
}

// Takes over the new cues, skipping those already held, and switches track if they bring another
// script. The caller holds the overlay lock.
void Inner::add_cues(std::vector<VttCue>&& list) {
  auto first_ass = std::find_if(list.begin(), list.end(), [](const VttCue& c) { return c.ass_source.has_value(); });
  if (first_ass != list.end()) {
    const auto& script = first_ass->ass_source->script;
    // Scripts are compared by pointer, so queuing more cues of the current script keeps its track
    // and its baked frames. Only the first ASS cue of the list is consulted.
    if (script && !(ass_track && ass_track->script == script)) {
      AssTrack track;
      track.script = script;
      track.animated.reserve(script->events.size());
      // Worked out once per event here, since ass_show needs the answer on each query.
      for (const auto& e : script->events) track.animated.push_back(is_animated(e));
      QM_INFO(kTarget, "[subs] ASS track: {} events, {}x{}", script->events.size(), script->play_res_x,
              script->play_res_y);
      ass_track = std::move(track);
      ass_reset = true;
      drop_baked();
    }
  }

  using Key = std::tuple<int64_t, int64_t, uint64_t>;
  std::map<Key, std::vector<size_t>> keys;  // index into cues, then into `kept` past cues.size()
  for (size_t i = 0; i < cues.size(); ++i) keys[{cues[i].start_ms, cues[i].end_ms, cue_hash(cues[i])}].push_back(i);
  // Tells the two index ranges apart. With 10 held cues, index 3 means cues[3] and index 12 means
  // kept[2]. This works because cues is not touched until the loop is over.
  const size_t held = cues.size();
  std::vector<VttCue> kept;
  size_t duplicates = 0;
  for (auto& c : list) {
    auto& slot = keys[{c.start_ms, c.end_ms, cue_hash(c)}];
    bool dup = std::any_of(slot.begin(), slot.end(),
                           [&](size_t i) { return same_cue(i < held ? cues[i] : kept[i - held], c); });
    if (dup) {
      ++duplicates;
      continue;
    }
    // Registering the accepted cue lets a repeat later in the same list be found too.
    slot.push_back(held + kept.size());
    int64_t d = sat_sub(c.end_ms, c.start_ms);
    // window relies on this being no shorter than any held cue. Trimming does not lower it, which
    // only makes the search range wider than needed.
    max_cue_ms = std::max(max_cue_ms, d);
    kept.push_back(std::move(c));
  }
  if (duplicates > 0) QM_INFO(kTarget, "[subs] {} cues queued again (already held) ignored", duplicates);
  cues.insert(cues.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  // Stable, so cues with equal starts stay in arrival order; shown_at joins their texts in that
  // order.
  std::stable_sort(cues.begin(), cues.end(), [](const VttCue& a, const VttCue& b) { return a.start_ms < b.start_ms; });
  if (!ass_track && cues.size() > kMaxCues) cues.erase(cues.begin(), cues.begin() + (cues.size() - kMaxCues));
  // The stored indices no longer fit the changed list. A default Shown has ass_key 0 and no active
  // cue, a pair compute_shown does not produce, so the next set_pts reports a change.
  shown = Shown{};
}

// Finds the range that can hold active cues by two binary searches on start. With max_cue_ms 5000
// and t = 20000, cues starting at or before 15000 are skipped. Shorter cues in the range may have
// ended already, so callers must still test active.
Inner::Window Inner::window(int64_t t) const {
  auto by_start = [](const VttCue& c, int64_t v) { return c.start_ms <= v; };
  auto upto = [&](int64_t v) {
    return size_t(std::partition_point(cues.begin(), cues.end(), [&](const VttCue& c) { return by_start(c, v); }) -
                  cues.begin());
  };
  size_t hi = upto(t);
  // A saturated longest duration may stand for a longer one: scan from 0.
  size_t lo = max_cue_ms == std::numeric_limits<int64_t>::max() ? 0 : upto(sat_sub(t, max_cue_ms));
  // A cue starting exactly at t − max_cue_ms ends at or before t: not active.
  return {std::min(lo, hi), hi};
}

// Summarises what is visible at t so that set_pts can compare two positions cheaply. With an
// animated event visible, ass_key is t itself, so each new position differs.
Shown Inner::compute_shown(int64_t t) const {
  Shown s;
  Window w = window(t);
  for (size_t i = w.lo; i < w.hi; ++i) {
    if (!active(cues[i], t)) continue;
    if (!s.first_active) s.first_active = i;
    ++s.active_count;
    s.last_active = i;
  }
  if (w.hi < cues.size()) s.next_cue = w.hi;
  if (ass_track) {
    auto show = ass_show(t);
    s.ass_key = show ? show->key : -1;
  } else {
    s.ass_key = -1;
  }
  return s;
}

bool Inner::set_pts(int64_t p) {
  // Must run before pts_ms is overwritten. From 10000, a jump to 8999 requests the reset, while
  // 9000 does not.
  if (ass_track && sat_add(p, 1000) < pts_ms) ass_reset = true;
  int64_t d = sat_sub(p, pts_ms);
  // Only forward steps of 5 to 100 ms count as frame spacing, which keeps pauses and seeks out of
  // the average. The first is taken as is, later ones weigh a tenth: 40 followed by 50 gives 41.
  if (d >= 5 && d <= 100) frame_interval_ms = frame_interval_ms <= 0 ? double(d) : 0.9 * frame_interval_ms + 0.1 * double(d);
  pts_ms = p;
  Shown s = compute_shown(p);
  if (s == shown) return false;
  shown = s;
  return true;
}

void Inner::set_video_size(uint32_t w, uint32_t h) {
  video_width = w;
  video_height = h;
  // Plain cues are baked without the video size, so their bitmaps stay valid.
  if (ass_track) drop_baked();
}

// Besides emptying the store, this moves the generation on, so a bake in flight cannot bring a
// cleared cue back. Position, sizes and style are kept.
void Inner::clear() {
  cues.clear();
  max_cue_ms = 0;
  ass_track.reset();
  drop_baked();
  shown = Shown{};
}

void Inner::set_style(const SubtitleStyle& s) {
  style = s;
  drop_baked();
}

void Inner::fonts_added() {
  if (ass_track) drop_baked();
}

// Returns true when the baked bitmaps were dropped. Heights must match exactly, but a small width
// change, such as 1920 to 1900, keeps them. Slow drift over many calls is caught by ready_for,
// which compares with the width each bitmap was baked for.
bool Inner::note_target(uint32_t w, uint32_t h, uint32_t c) {
  uint32_t old_c = cue_height;
  cue_height = c;
  if (c == old_c && h == target_height && within_width(target_width, w)) {
    target_width = w;
    return false;
  }
  target_width = w;
  target_height = h;
  drop_baked();
  return true;
}

bool Inner::note_picture(uint32_t w, uint32_t h) {
  if (w == picture_width && h == picture_height) return false;
  picture_width = w;
  picture_height = h;
  if (ass_track) drop_baked();
  return true;
}

// Joins the texts of all active cues with line breaks in list order; the first non-empty one
// supplies the layout for all. Returns nothing when no text is active.
std::optional<std::pair<std::string, CueLayout>> Inner::shown_at(int64_t t) const {
  Window w = window(t);
  std::optional<std::pair<std::string, CueLayout>> out;
  for (size_t i = w.lo; i < w.hi; ++i) {
    const VttCue& c = cues[i];
    if (!active(c, t) || c.text.empty()) continue;
    if (!out) {
      out.emplace(c.text, c.layout);
    } else {
      out->first += '\n';
      out->first += c.text;
    }
  }
  return out;
}

std::optional<AssShow> Inner::ass_show(int64_t t) const {
  if (!ass_track) return std::nullopt;
  Window w = window(t);
  AssShow s;
  for (size_t i = w.lo; i < w.hi; ++i)
    if (cues[i].ass_source && active(cues[i], t)) s.events.push_back(cues[i].ass_source->event_index);
  // Sorted and without repeats, so exact_ass can compare event lists directly.
  std::sort(s.events.begin(), s.events.end());
  s.events.erase(std::unique(s.events.begin(), s.events.end()), s.events.end());
  if (s.events.empty()) return std::nullopt;
  bool anim = std::any_of(s.events.begin(), s.events.end(),
                          [&](size_t e) { return e < ass_track->animated.size() && ass_track->animated[e]; });
  // Without animation the key stays -1, so one bake serves as long as the same events are visible.
  s.key = anim ? t : -1;
  s.time_ms = t;
  return s;
}

// Finds the next time the set of active cues changes: the nearest start after t or the nearest end
// of an active cue. With an active cue ending at 4000 and another starting at 3500, the answer is
// 3500.
std::optional<int64_t> Inner::ass_next_edge(int64_t t) const {
  Window w = window(t);
  std::optional<int64_t> e;
  if (w.hi < cues.size()) e = cues[w.hi].start_ms;
  for (size_t i = w.lo; i < w.hi; ++i)
    if (active(cues[i], t)) e = e ? std::min(*e, cues[i].end_ms) : cues[i].end_ms;
  return e;
}

std::pair<std::optional<size_t>, std::optional<size_t>> Inner::wanted_indices(int64_t t) const {
  Window w = window(t);
  std::optional<size_t> first;
  for (size_t i = w.lo; i < w.hi; ++i)
    if (active(cues[i], t)) {
      first = i;
      break;
    }
  return {first, w.hi < cues.size() ? std::optional<size_t>(w.hi) : std::nullopt};
}

// Used both for drawing and for choosing jobs, so a bitmap that suppresses a job is also one the
// drawing accepts. Style is not compared because set_style drops the whole list.
BitmapPtr Inner::ready_for(std::span<const BitmapPtr> list, std::string_view text, const CueLayout& layout,
                           uint32_t width) {
  for (const auto& b : list)
    if (!b->ass_events && b->text == text && b->layout == layout && within_width(b->target_width, width)) return b;
  return nullptr;
}

BitmapPtr Inner::exact_ass(const AssShow& show) const {
  for (const auto& b : baked)
    if (b->ass_events && *b->ass_events == show.events && keys_match(b->ass_key, show.key)) return b;
  return nullptr;
}

// Plain text is drawn only from a matching bitmap. For ASS, a late bake is bridged with the newest
// recent frame, so animation does not blink out. When no event is active nothing is held, and the
// old frame disappears at once.
BitmapPtr Inner::shown_bitmap(int64_t t, uint32_t target_w) {
  if (!ass_track) {
    auto s = shown_at(t);
    if (!s) return nullptr;
    return ready_for(baked, s->first, s->second, target_w);
  }
  auto show = ass_show(t);
  if (!show) return nullptr;
  if (auto b = exact_ass(*show)) {
    perf_count_draw(DrawOutcome::Exact);
    return b;
  }
  BitmapPtr held;
  for (const auto& b : baked) {
    if (!b->ass_events) continue;
    int64_t age = sat_sub(t, b->ass_time_ms);
    // At t = 5000, frames made for 4000 to 5000 may be held; older ones and those baked ahead may
    // not.
    if (age < 0 || age > 1000) continue;
    if (!held || b->ass_time_ms >= held->ass_time_ms) held = b;
  }
  perf_count_draw(held ? DrawOutcome::Held : DrawOutcome::Missing);
  return held;
}

}  // namespace player::renderers::subtitle
