// Skip markers on arbitrary marker answers and positions: conversion, the
// prompt rule and the prompt update; every prompt stays within the title.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "playback/skip.h"

namespace {

// Reads a T from the front and moves `p` past it. Input that runs short leaves the remaining bytes
// zero, and an empty rest gives plain zero, so callers need no length check.
template <class T>
T take(const uint8_t*& p, const uint8_t* end) {
  T v{};
  const size_t n = std::min<size_t>(sizeof(T), static_cast<size_t>(end - p));
  std::memcpy(&v, p, n);
  p += n;
  return v;
}

void check(const skip::SkipPrompt& pr, uint64_t d) {
  // Without a prompt the other fields carry no promise.
  if (pr.kind == skip::SkipPrompt::Kind::None) return;
  if (pr.start_ms > pr.end_ms || pr.end_ms > d || pr.label.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kTypes[] = {nullptr, "intro", "INTRO", "recap", "credits", "Preview", "opening", "preview"};
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  const auto flags = take<uint8_t>(p, end);
  const auto pos = take<uint64_t>(p, end);
  const auto dur = take<uint64_t>(p, end);
  std::vector<api::models::MarkerItem> items;
  // Ends for any input, since each round takes at least the type byte. A whole marker uses 17
  // bytes, and the last may be cut short.
  while (p < end) {
    api::models::MarkerItem it;
    const auto t = take<uint8_t>(p, end);
    // Index 0 leaves the type unset.
    if (kTypes[t & 7]) it.type = kTypes[t & 7];
    it.start_ms = take<int64_t>(p, end);
    it.end_ms = take<int64_t>(p, end);
    items.push_back(std::move(it));
  }
  skip::SkipState s;
  s.markers = skip::markers_from_items(items);
  if (s.markers.size() > skip::kMaxMarkers) std::abort();
  for (size_t i = 1; i < s.markers.size(); ++i)
    if (s.markers[i - 1].start_ms > s.markers[i].start_ms) std::abort();
  if (flags & 1) s.next_episode = 7;
  // Small positions and durations as well as extreme ones.
  const uint64_t d = (flags & 2) ? dur : dur % 4'000'000;
  // With bit 2 clear, a position of 5,000,000 becomes 1,000,000.
  const uint64_t at = (flags & 4) ? pos : pos % 4'000'000;
  check(skip::skip_at(s, at, d, flags & 8), d);
  // Set after skip_at, so only the update sees it, and taken raw, so it may lie far past the
  // duration.
  if (flags & 16) s.skipped_to = pos;
  check(skip::update_prompt(s, at, d, false), d);
  (void)skip::take_prompt(s);
  return 0;
}
