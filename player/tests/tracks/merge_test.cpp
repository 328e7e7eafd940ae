/*
 * Checks how switchable video adaptation sets are joined into one bitrate ladder, and when an
 * Atmos flag is believed. The set() helper builds adaptations whose representation ids reveal
 * where each one came from, and ids() and rep_ids() reduce results to plain lists for comparison.
 * Grouping by links is tested through merge_switchable_adaptations, and the rules for combining
 * the fields of one group through merge_video_adaptation_group.
 */
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tracks/merge.h"

namespace player::tracks {
namespace {

using video::VideoAdaptation;
using video::VideoRepresenation;

// Representation ids are the set id times 100 plus the position, so set 2 with two bandwidths gets
// 200 and 201. After a merge, an id still tells the source set and the original order.
VideoAdaptation set(uint32_t id, std::vector<uint64_t> bandwidths, std::string frame_rate = "",
                    std::vector<std::string> roles = {}) {
  VideoAdaptation a;
  a.id = id;
  a.frame_rate = std::move(frame_rate);
  a.roles = std::move(roles);
  uint32_t n = 0;
  for (auto b : bandwidths) {
    VideoRepresenation r;
    r.id = id * 100 + n++;
    r.bandwidth = b;
    a.representations.push_back(r);
  }
  return a;
}

std::vector<uint32_t> ids(const std::vector<VideoAdaptation>& v) {
  std::vector<uint32_t> out;
  for (auto& a : v) out.push_back(a.id);
  return out;
}

std::vector<uint32_t> rep_ids(const VideoAdaptation& a) {
  std::vector<uint32_t> out;
  for (auto& r : a.representations) out.push_back(r.id);
  return out;
}

TEST(MergeSwitchable, GroupsByLinksAtTheFirstMembersPlace) {
  struct Case {
    const char* name;
    // Links join sets in either direction and through a common member. In the second case sets 1
    // and 3 both name 2, which makes one group of three. A group takes the place and id of its
    // earliest member, even when a later set holds the link.
    std::vector<std::vector<uint32_t>> links;  // per set 1, 2, 3
    std::vector<uint32_t> want_ids;
    std::vector<size_t> want_sizes;
  };
  const Case cases[] = {
      {"A names B", {{2}, {}, {}}, {1, 3}, {2, 1}},
      {"transitive, not mutual", {{2}, {}, {2}}, {1}, {3}},
      {"C names A", {{}, {}, {1}}, {1, 2}, {2, 1}},
      {"self and unknown", {{1, 9}, {}, {}}, {1, 2, 3}, {1, 1, 1}},
      {"no links", {{}, {}, {}}, {1, 2, 3}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<SwitchableSet> in;
    for (uint32_t i = 0; i < 3; ++i) in.push_back({set(i + 1, {1000}), c.links[i]});
    auto out = merge_switchable_adaptations(std::move(in));
    EXPECT_EQ(ids(out), c.want_ids) << c.name;
    std::vector<size_t> sizes;
    for (auto& a : out) sizes.push_back(a.representations.size());
    EXPECT_EQ(sizes, c.want_sizes) << c.name;
  }
  EXPECT_TRUE(merge_switchable_adaptations({}).empty());
}

TEST(MergeSwitchable, UnknownIdIsLoggedPerMention) {
  // The capture has to exist before the merge runs, since the warnings are emitted during that
  // call.
  player::testing::LogCapture logs;
  std::vector<SwitchableSet> in;
  // The same unknown id is named twice, and two warnings are expected, so repeats are not
  // collapsed.
  in.push_back({set(1, {1}), {9, 9}});
  merge_switchable_adaptations(std::move(in));
  auto warns = logs.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0], "[tracks] adaptation-set-switching: id 9 not found among video adaptations — ignoring");
}

TEST(MergeSwitchable, SharedIdMapsToTheLaterSet) {
  std::vector<SwitchableSet> in;
  in.push_back({set(5, {1}), {}});
  in.push_back({set(5, {2}), {}});
  // Two sets carry id 5, and the link from 7 reaches the second. Both have a representation 500,
  // so it is the size of out[0] that proves the first was left alone.
  in.push_back({set(7, {3}), {5}});
  auto out = merge_switchable_adaptations(std::move(in));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].representations.size(), 1u);
  EXPECT_EQ(rep_ids(out[1]), (std::vector<uint32_t>{500, 700}));
}

TEST(MergeGroup, LadderFrameRateAndLimits) {
  // Ids 100 and 101 have 6 and 3 Mbps, 200 and 201 have 16 and 3. Sorted by bandwidth that gives
  // 101, 201, 100, 200, with the tie at 3 Mbps kept in input order.
  auto hd = set(1, {6'000'000, 3'000'000}, "24", {"main", "main"});
  hd.max_width = 1920, hd.max_height = 1080, hd.subsegment_alignment = true;
  auto uhd = set(2, {16'000'000, 3'000'000}, "25", {"main", "alternate"});
  uhd.max_width = 3840, uhd.max_height = 2160, uhd.subsegment_alignment = true;
  auto m = merge_video_adaptation_group({hd, uhd});
  EXPECT_EQ(m.id, 1u);
  // The frame rate comes from the set holding the highest bandwidth, here 16 Mbps in the second
  // set. The size limits are the larger of the two.
  EXPECT_EQ(m.frame_rate, "25");
  EXPECT_EQ(m.max_width, 3840u);
  EXPECT_EQ(m.max_height, 2160u);
  EXPECT_TRUE(m.subsegment_alignment);
  // The first set's roles are kept as they are, duplicate included; from later sets just the roles
  // not yet present are added.
  EXPECT_EQ(m.roles, (std::vector<std::string>{"main", "main", "alternate"}));
  EXPECT_EQ(rep_ids(m), (std::vector<uint32_t>{101, 201, 100, 200}));  // stable among equal bandwidths

  // One unaligned member is enough to clear the flag for the merged set.
  uhd.subsegment_alignment = false;
  EXPECT_FALSE(merge_video_adaptation_group({hd, uhd}).subsegment_alignment);
  // On equal top bandwidths the earlier set wins. A set without representations does not compete,
  // so "x" gives way to "a" in the next line, but a bandwidth of 0 is not enough to displace the
  // first set's rate.
  EXPECT_EQ(merge_video_adaptation_group({set(1, {5}, "24"), set(2, {5}, "50")}).frame_rate, "24");
  EXPECT_EQ(merge_video_adaptation_group({set(1, {}, "x"), set(2, {5}, "a"), set(3, {5}, "b")}).frame_rate, "a");
  EXPECT_EQ(merge_video_adaptation_group({set(1, {}, "x"), set(2, {0}, "a")}).frame_rate, "x");
}

TEST(MergeSwitchable, UnmergedSetKeepsManifestOrder) {
  std::vector<SwitchableSet> in;
  // Sorting belongs to merging: a set left on its own keeps 3, 1, 2, where a sorted ladder would
  // read 101, 102, 100.
  in.push_back({set(1, {3, 1, 2}), {}});
  auto out = merge_switchable_adaptations(std::move(in));
  EXPECT_EQ(rep_ids(out[0]), (std::vector<uint32_t>{100, 101, 102}));
}

// The flag is believed for exactly "ec-3" with 6 or 8 channels, or with an unknown count. Stereo
// contradicts it, and so does any other codec string tried here.
TEST(Atmos, Plausibility) {
  EXPECT_TRUE(is_plausible_atmos(true, "ec-3", 6));
  EXPECT_TRUE(is_plausible_atmos(true, "ec-3", 8));
  EXPECT_TRUE(is_plausible_atmos(true, "ec-3", std::nullopt));
  EXPECT_FALSE(is_plausible_atmos(true, "ec-3", 2));
  EXPECT_FALSE(is_plausible_atmos(true, "ac-3", 6));
  EXPECT_FALSE(is_plausible_atmos(false, "ec-3", 6));
  EXPECT_FALSE(is_plausible_atmos(true, "ec-3.1", 6));
}

}  // namespace
}  // namespace player::tracks
