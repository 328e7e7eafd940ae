#include "playback/skip.h"

#include <algorithm>
#include <limits>

namespace skip {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_tail_kind(const std::string& k) { return k == "credits" || k == "preview"; }

const char* skip_label(const std::string& kind, bool cs) {
  if (kind == "intro") return cs ? "P\u0159esko\u010dit \u00favod" : "Skip intro";
  if (kind == "recap") return cs ? "P\u0159esko\u010dit rekapitulaci" : "Skip recap";
  if (kind == "preview") return cs ? "P\u0159esko\u010dit upout\u00e1vku" : "Skip preview";
  return cs ? "P\u0159esko\u010dit titulky" : "Skip credits";
}

const char* next_label(bool cs) { return cs ? "Dal\u0161\u00ed d\u00edl" : "Next episode"; }

}  // namespace

std::vector<SkipMarker> markers_from_items(std::span<const api::models::MarkerItem> items) {
  std::vector<SkipMarker> out;
  for (const auto& it : items) {
    if (out.size() >= kMaxMarkers) break;
    if (!it.type) continue;
    std::string kind = lower_ascii(*it.type);
    if (kind != "intro" && kind != "recap" && kind != "credits" && kind != "preview") continue;
    if (it.start_ms < 0 || it.end_ms < 0) continue;
    // Both are non-negative, so the difference cannot overflow.
    if (it.end_ms - it.start_ms < 3000) continue;
    out.push_back(SkipMarker{std::move(kind), static_cast<uint64_t>(it.start_ms), static_cast<uint64_t>(it.end_ms)});
  }
  std::stable_sort(out.begin(), out.end(), [](const SkipMarker& a, const SkipMarker& b) { return a.start_ms < b.start_ms; });
  return out;
}

SkipPrompt skip_at(const SkipState& s, uint64_t p, uint64_t d, bool cs) {
  if (d == 0) return {};
  // The final block: the credits and previews that reach the end, each
  // within 10 s of the next one (or of the end).
  uint64_t tail = d;
  {
    std::vector<const SkipMarker*> by_end;
    by_end.reserve(s.markers.size());
    for (const auto& m : s.markers) by_end.push_back(&m);
    std::stable_sort(by_end.begin(), by_end.end(),
                     [](const SkipMarker* a, const SkipMarker* b) { return a->end_ms > b->end_ms; });
    for (const SkipMarker* m : by_end) {
      if (!is_tail_kind(m->kind) || sat_add(m->end_ms, 10'000) < tail) break;
      tail = std::min(tail, m->start_ms);
    }
  }
  const uint64_t p_ahead = sat_add(p, 500);
  for (const auto& m : s.markers) {
    if (!(m.start_ms <= p && p_ahead < std::min(m.end_ms, d))) continue;
    if (is_tail_kind(m.kind) && m.start_ms >= tail) {
      if (!s.next_episode) return {};
      return {SkipPrompt::Kind::Next, next_label(cs), *s.next_episode, tail, d};
    }
    return {SkipPrompt::Kind::Skip, skip_label(m.kind, cs), 0, m.start_ms, std::min(m.end_ms, d)};
  }
  if (sat_add(p, 30'000) < d) return {};
  if (d > 60'000 && tail == d && s.next_episode)
    return {SkipPrompt::Kind::Next, next_label(cs), *s.next_episode, d - 30'000, d};
  return {};
}

SkipPrompt update_prompt(SkipState& s, uint64_t p, uint64_t d, bool cs) {
  SkipPrompt prompt;
  if (s.skipped_to && sat_add(p, 2000) < *s.skipped_to) {
    // A seek under way: old positions must not bring the button back.
  } else {
    s.skipped_to.reset();
    prompt = skip_at(s, p, d, cs);
  }
  s.prompt = {prompt.kind, prompt.episode, prompt.end_ms};
  return prompt;
}

StoredPrompt take_prompt(SkipState& s) {
  StoredPrompt taken = std::exchange(s.prompt, StoredPrompt{});
  if (taken.kind == SkipPrompt::Kind::Skip) s.skipped_to = taken.target_ms;
  return taken;
}

void reset(SkipState& s, std::string kind, int32_t id) {
  s = SkipState{};
  s.item = backend::PlayingItem{std::move(kind), id};
}

}  // namespace skip
