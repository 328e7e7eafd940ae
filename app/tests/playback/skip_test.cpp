// Skip markers: conversion of the service's answer and the prompt rule.
#include <gtest/gtest.h>

#include <limits>

#include "playback/skip.h"

namespace {

using Kind = skip::SkipPrompt::Kind;
namespace models = api::models;

bool same(const skip::SkipMarker& a, const skip::SkipMarker& b) {
  return a.kind == b.kind && a.start_ms == b.start_ms && a.end_ms == b.end_ms;
}

// Builds a state with only markers and next episode set. The rest keeps its defaults, so no
// earlier skip is pending.
skip::SkipState state(std::vector<skip::SkipMarker> m, std::optional<int32_t> next = std::nullopt) {
  skip::SkipState s;
  s.markers = std::move(m);
  s.next_episode = next;
  return s;
}

// Three of the nine items survive, ordered by start: 1, 60'000, 900'000. Kinds are matched without
// regard to case and come out in lower case; an unknown or missing kind, a negative time and a
// length under 3'000 ms each drop the item.
TEST(SkipMarkers, ConversionKeepsKnownKindsLongEnoughAndSorted) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::vector<models::MarkerItem> items = {
      {std::string("credits"), 900'000, 960'000, std::nullopt},
      {std::string("INTRO"), 60'000, 63'000, std::string("auto")},  // exactly 3 s: kept
      {std::string("Recap"), 0, 2'999, std::nullopt},                // too short
      {std::string("opening"), 10, 50'000, std::nullopt},
      {std::nullopt, 10, 50'000, std::nullopt},
      {std::string("preview"), -1, 50'000, std::nullopt},
      {std::string("preview"), 5, -50'000, std::nullopt},
      // The length check must not overflow.
      {std::string("intro"), kMax - 1000, kMax, std::nullopt},
      {std::string("recap"), 1, kMax, std::nullopt},
  };
  auto m = skip::markers_from_items(items);
  ASSERT_EQ(m.size(), 3u);
  // The longest marker that fits: its end stays the largest int64_t and does not wrap. The intro
  // that starts 1000 ms before that value is dropped as too short, although its start plus 3'000
  // would overflow.
  EXPECT_TRUE(same(m[0], skip::SkipMarker{"recap", 1, static_cast<uint64_t>(kMax)}));
  EXPECT_TRUE(same(m[1], skip::SkipMarker{"intro", 60'000, 63'000}));
  EXPECT_TRUE(same(m[2], skip::SkipMarker{"credits", 900'000, 960'000}));

  // Every one of these is valid, and equal ones are not merged, so only the cap limits the result.
  std::vector<models::MarkerItem> many(1000, {std::string("intro"), 0, 5000, std::nullopt});
  EXPECT_EQ(skip::markers_from_items(many).size(), skip::kMaxMarkers);
}

TEST(SkipMarkers, PromptRule) {
  const auto intro = skip::SkipMarker{"intro", 60'000, 120'000};
  // Ends 5 s before the 1'405'000 ms duration used below, near enough to count as final credits.
  // Ending at 1'394'999 leaves 10'001 ms, and the same position then gives a plain skip.
  const auto credits = skip::SkipMarker{"credits", 1'300'000, 1'400'000};
  // `p` is the position and `d` the duration, both in ms. The fields with defaults are compared
  // only when a prompt is expected. A Next row ends at the title's end and not at the marker's:
  // credits up to 1'400'000 give an end of 1'405'000.
  struct Row {
    const char* name;
    skip::SkipState s;
    uint64_t p, d;
    Kind kind;
    const char* label = "";
    uint64_t start = 0, end = 0;
    int32_t episode = 0;
  } rows[] = {
      {"before the intro", state({intro}), 59'900, 1'405'000, Kind::None},
      {"intro start", state({intro}), 60'000, 1'405'000, Kind::Skip, "Skip intro", 60'000, 120'000},
      {"intro until 500 ms before its end", state({intro}), 119'499, 1'405'000, Kind::Skip, "Skip intro", 60'000, 120'000},
      {"intro end", state({intro}), 119'500, 1'405'000, Kind::None},
      {"final credits with a next episode", state({credits}, 77), 1'350'000, 1'405'000, Kind::Next, "Next episode",
       1'300'000, 1'405'000, 77},
      {"final credits without one", state({credits}), 1'350'000, 1'405'000, Kind::None},
      {"no last-30-s prompt after a final block", state({credits}), 1'401'000, 1'405'000, Kind::None},
      {"credits 10 s or more before the end", state({skip::SkipMarker{"credits", 1'300'000, 1'394'999}}, 77),
       1'350'000, 1'405'000, Kind::Skip, "Skip credits", 1'300'000, 1'394'999},
      {"credits then preview form one block",
       state({skip::SkipMarker{"credits", 1'300'000, 1'350'000}, skip::SkipMarker{"preview", 1'355'000, 1'400'000}}, 77),
       1'310'000, 1'405'000, Kind::Next, "Next episode", 1'300'000, 1'405'000, 77},
      {"preview before the block", state({skip::SkipMarker{"preview", 1'000, 30'000}, credits}, 77), 2'000, 1'405'000,
       Kind::Skip, "Skip preview", 1'000, 30'000},
      {"no markers, before the last 30 s", state({}, 5), 1'169'999, 1'200'000, Kind::None},
      {"no markers, last 30 s", state({}, 5), 1'170'000, 1'200'000, Kind::Next, "Next episode", 1'170'000, 1'200'000, 5},
      {"short title", state({}, 5), 59'000, 60'000, Kind::None},
      {"no next episode", state({}), 1'199'000, 1'200'000, Kind::None},
      {"unknown duration", state({intro}, 5), 61'000, 0, Kind::None},
      // A marker beyond the duration: the prompt stays within the title.
      {"marker past the end", state({skip::SkipMarker{"recap", 1'000, 90'000}}), 2'000, 50'000, Kind::Skip, "Skip recap",
       1'000, 50'000},
      {"position near the top of the range", state({intro}, 5), std::numeric_limits<uint64_t>::max(), 1'200'000,
       Kind::Next, "Next episode", 1'170'000, 1'200'000, 5},
  };
  // The edges to keep when changing the rule: a skip prompt shows from the marker's start until
  // 500 ms before its end, so 119'499 shows it and 119'500 does not for an end of 120'000. Without
  // markers, Next starts exactly 30 s before the end, 1'200'000 - 30'000 = 1'170'000. The row with
  // the largest uint64_t position fails if a sum on the position wraps round.
  for (const auto& r : rows) {
    auto got = skip::skip_at(r.s, r.p, r.d, false);
    EXPECT_EQ(got.kind, r.kind) << r.name;
    // With no prompt only the kind is specified, so the other fields are left unchecked.
    if (r.kind == Kind::None) continue;
    EXPECT_EQ(got.label, r.label) << r.name;
    EXPECT_EQ(got.start_ms, r.start) << r.name;
    EXPECT_EQ(got.end_ms, r.end) << r.name;
    EXPECT_EQ(got.episode, r.episode) << r.name;
  }
  // The last argument selects Czech labels; the timing rule is the same.
  EXPECT_EQ(skip::skip_at(state({intro}), 61'000, 1'405'000, true).label, "P\u0159esko\u010dit \u00favod");
  EXPECT_EQ(skip::skip_at(state({}, 5), 1'190'000, 1'200'000, true).label, "Dal\u0161\u00ed d\u00edl");
}

TEST(SkipMarkers, SkipHidesThePromptUntilNearTheTarget) {
  auto s = state({skip::SkipMarker{"intro", 60'000, 120'000}});
  EXPECT_EQ(skip::update_prompt(s, 61'000, 1'405'000, false).kind, Kind::Skip);
  // Taking the prompt returns its end as the seek target, hides it and remembers the target in
  // `skipped_to`, which holds back later prompts.
  auto taken = skip::take_prompt(s);
  EXPECT_EQ(taken.kind, Kind::Skip);
  EXPECT_EQ(taken.target_ms, 120'000u);
  EXPECT_EQ(s.prompt.kind, Kind::None);
  EXPECT_EQ(s.skipped_to, 120'000u);
  // Late reports from before the seek do not bring the button back.
  EXPECT_EQ(skip::update_prompt(s, 61'500, 1'405'000, false).kind, Kind::None);
  // One millisecond short of 118'000, the point 2 s before the 120'000 target, so the prompt is
  // still held back.
  EXPECT_EQ(skip::update_prompt(s, 117'999, 1'405'000, false).kind, Kind::None);
  EXPECT_TRUE(s.skipped_to);
  // At 118'000 the seek counts as done and `skipped_to` is cleared. The ordinary rule applies
  // again, and as this is before 119'500 the intro's prompt returns.
  EXPECT_EQ(skip::update_prompt(s, 118'000, 1'405'000, false).kind, Kind::Skip);
  EXPECT_FALSE(s.skipped_to);
  // A second press with nothing shown does nothing.
  skip::take_prompt(s);
  // The call above took the prompt that had come back, so this one finds none.
  EXPECT_EQ(skip::take_prompt(s).kind, Kind::None);
}

TEST(SkipMarkers, ResetBelongsToTheNewTitle) {
  auto s = state({skip::SkipMarker{"intro", 60'000, 120'000}}, 4);
  // Set by hand so that markers, next episode and skip target all hold something before the reset.
  s.skipped_to = 5;
  skip::reset(s, "episode", 9);
  EXPECT_TRUE(s.markers.empty());
  EXPECT_FALSE(s.next_episode);
  EXPECT_FALSE(s.skipped_to);
  EXPECT_EQ(s.item, (backend::PlayingItem{"episode", 9}));
}

}  // namespace
