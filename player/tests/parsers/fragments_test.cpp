#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boxes.h"
#include "parsers/mp4_fragments.h"

namespace player::parsers::mp4 {
namespace {

using testing::box;
using testing::Bytes;
using testing::cat;
using testing::full_box;
using testing::movie;
using testing::u32s;

// A track fragment of track 1 whose runs hold `count` samples each of the
// tfhd's default size `size` (no per-sample fields), their data at the moof.
Bytes traf(size_t runs, uint32_t count, uint32_t size = 0) {
  Bytes out = full_box("tfhd", 0x020018, u32s({1, 1000, size}));
  for (size_t i = 0; i < runs; ++i) out = cat({out, full_box("trun", 0x000001, u32s({count, 0}))});
  return box("traf", out);
}

Bytes mdat(size_t n) { return box("mdat", Bytes(n, 0)); }

// The segment `make(count)` gives, with `count` set from its own size: the
// layout does not depend on the count.
template <class Make>
Bytes sized(Make make, double share_of_input) {
  const size_t size = make(0).size();
  return make(static_cast<uint32_t>(static_cast<double>(size) * share_of_input));
}

size_t samples_in(const std::vector<FragmentTrack>& tracks) {
  size_t n = 0;
  for (const auto& t : tracks) n += t.samples.size();
  return n;
}

// Zero-sized samples move no data: without a budget shared by the whole moof,
// every run (and every traf) could claim the whole input again.
TEST(Fragments, SamplesPastTheSegmentsBudgetFailTheRead) {
  struct Case {
    const char* name;
    Bytes segment;
  };
  const Case cases[] = {
      {"64 runs of 2^32-1 zero-sized samples", cat({movie(1, 1000), box("moof", traf(64, 0xFFFFFFFF)), mdat(4096)})},
      {"two runs, each within the input",
       sized([](uint32_t n) { return cat({movie(1, 1000), box("moof", traf(2, n)), mdat(4096)}); }, 0.6)},
      {"two track fragments, each within the input",
       sized([](uint32_t n) { return cat({movie(1, 1000), box("moof", cat({traf(1, n), traf(1, n)})), mdat(4096)}); },
             0.6)},
      {"fragments each within the input, past the segment's cap", [] {
         const uint32_t per_moof = 60'000;
         Bytes out = movie(1, 1000);
         for (size_t i = 0; i * per_moof <= kMaxSamplesPerSegment; ++i) out = cat({out, box("moof", traf(1, per_moof))});
         return cat({out, mdat(64 * 1024)});
       }()},
  };
  for (const auto& c : cases) {
    auto got = read_fragments(c.segment);
    EXPECT_FALSE(got.ok()) << c.name << ": " << samples_in(*got) << " samples in " << c.segment.size() << " bytes";
    if (!got.ok()) {
      EXPECT_EQ(got.error(), "track 1: more samples than the segment can hold") << c.name;
    }
  }
}

TEST(Fragments, SamplesWithinTheBudgetAreAllKept) {
  // Zero-sized samples beside sized ones, over two runs and two fragments.
  Bytes two_kinds = cat({movie(1, 1000), box("moof", cat({traf(2, 3), traf(1, 4, 100)})), mdat(400)});
  auto got = read_fragments(two_kinds);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().samples.size(), 10u);
  EXPECT_EQ(got->front().samples.back().decode_time, 9000u);

  // The cap itself, zero-sized samples spread over moofs, in a segment with
  // a byte for each.
  Bytes at_cap = movie(1, 1000);
  const uint32_t per_moof = 1 << 16;
  for (size_t i = 0; i < kMaxSamplesPerSegment / per_moof; ++i) at_cap = cat({at_cap, box("moof", traf(1, per_moof))});
  at_cap = cat({at_cap, mdat(kMaxSamplesPerSegment)});
  auto full = read_fragments(at_cap);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(samples_in(*full), kMaxSamplesPerSegment);
}

// A moof whose one sample of `size` bytes lies at `offset` of the segment.
Bytes pointing_moof(uint64_t offset, uint32_t size) {
  Bytes tfhd = full_box("tfhd", 0x000019,
                        u32s({1, static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(offset), 1000, size}));
  return box("moof", box("traf", cat({tfhd, full_box("trun", 0, u32s({1}))})));
}

size_t sample_bytes(const std::vector<FragmentTrack>& tracks) {
  size_t n = 0;
  for (const auto& t : tracks)
    for (const auto& s : t.samples) n += s.size;
  return n;
}

// The samples of all the segment's moofs take at most its bytes: fragments
// whose base offsets point at the same data do not make it samples again.
TEST(Fragments, SamplesOfAllFragmentsTakeAtMostTheSegment) {
  const Bytes head = cat({movie(1, 1000), mdat(256 * 1024)});
  const uint64_t data_at = movie(1, 1000).size() + 8;
  auto pointing = [&](size_t moofs, uint32_t size) {
    Bytes seg = head;
    for (size_t i = 0; i < moofs; ++i) seg = cat({seg, pointing_moof(data_at, size)});
    return seg;
  };
  Bytes apart = movie(1, 1000);
  for (int i = 0; i < 64; ++i) apart = cat({apart, box("moof", traf(1, 4, 1024)), mdat(4096)});
  struct Case {
    const char* name;
    Bytes segment;
    size_t samples;  // 0: refused
  };
  const Case cases[] = {
      {"one moof over the data", pointing(1, 256 * 1024), 1},
      {"a moof a quarter of the data each, four times", pointing(4, 64 * 1024), 4},
      {"1,000 moofs over the same data", pointing(1000, 256 * 1024), 0},
      {"two moofs over the same data", pointing(2, 256 * 1024), 0},
      {"64 moofs, each over its own data", apart, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_fragments(c.segment);
    if (got.ok()) {
      EXPECT_LE(sample_bytes(*got), c.segment.size());
    }
    if (c.samples == 0) {
      ASSERT_FALSE(got.ok()) << sample_bytes(*got) << " sample bytes in " << c.segment.size();
      EXPECT_EQ(got.error(), "track 1: more samples than the segment can hold");
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(samples_in(*got), c.samples);
    }
  }
}

// A cut segment is not a hostile one: a run whose data leaves the bytes
// stops there, keeping the samples before.
TEST(Fragments, RunWhoseDataLeavesTheBytesStops) {
  Bytes cut = cat({movie(1, 1000), box("moof", traf(1, 10, 100))});
  const size_t moof_at = movie(1, 1000).size();
  cut = cat({cut, mdat(250)});
  auto got = read_fragments(cut);
  ASSERT_TRUE(got.ok()) << got.error();
  // From the moof on: its own bytes, the mdat header and 250 bytes.
  EXPECT_EQ(got->front().samples.size(), (cut.size() - moof_at) / 100);
}

}  // namespace
}  // namespace player::parsers::mp4
