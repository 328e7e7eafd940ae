// Sample tables of crafted fragments: the composition-offset sign rule,
// 64-bit box sizes, undeclared tracks, broken input.
#include "decoders/prepare.h"

#include <gtest/gtest.h>

#include "parsers/boxes.h"

namespace player::decode {
namespace {

using parsers::testing::box;
using parsers::testing::cat;
using parsers::testing::put32;
using B = parsers::testing::Bytes;

// The version sits in the top byte of the leading word and the flags in its low 24 bits.
B full_box(std::string_view type, uint32_t version_flags, const B& body) {
  B p;
  put32(p, version_flags);
  p.insert(p.end(), body.begin(), body.end());
  return box(type, p);
}

B u32s(std::initializer_list<uint32_t> v) {
  B b;
  for (auto x : v) put32(b, x);
  return b;
}

// Each id gets a video track and a matching trex, all on one timescale. The tkhd and mdhd bodies
// follow the version 0 layout with 32-bit times, which puts the id and the timescale in the third
// word.
B moov(std::initializer_list<uint32_t> ids, uint32_t timescale) {
  B traks, trexes;
  for (uint32_t id : ids) {
    B tkhd = full_box("tkhd", 0, u32s({0, 0, id, 0, 0}));
    B mdhd = full_box("mdhd", 0, u32s({0, 0, timescale, 0, 0}));
    B hdlr = full_box("hdlr", 0, cat({u32s({0}), B{'v', 'i', 'd', 'e'}, u32s({0, 0, 0})}));
    traks = cat({traks, box("trak", cat({tkhd, box("mdia", cat({mdhd, hdlr}))}))});
    trexes = cat({trexes, full_box("trex", 0, u32s({id, 1, 0, 0, 0}))});
  }
  return box("moov", cat({traks, box("mvex", trexes)}));
}

// One traf: samples of (size, duration, composition offset) with a trun of
// the given version; the data follows in an mdat.
B fragment(uint32_t id, uint64_t base, uint8_t trun_version, const std::vector<std::array<uint32_t, 3>>& samples) {
  auto build = [&](uint32_t data_offset) {
    B entries;
    // A trun entry stores duration, then size, then composition offset, so the first two values of
    // a sample swap places here.
    for (const auto& s : samples) put32(entries, s[1]), put32(entries, s[0]), put32(entries, s[2]);
    // Flags 0x000B01 announce a data offset and, per sample, a duration, a size and a composition
    // offset; the entries must match them or the parser reads the wrong words.
    B trun = full_box("trun", (uint32_t{trun_version} << 24) | 0x000B01,
                      cat({u32s({static_cast<uint32_t>(samples.size()), data_offset}), entries}));
    // Flag 0x020000 makes data offsets count from the start of the moof, so a fragment stays valid
    // wherever it is appended.
    B tfhd = full_box("tfhd", 0x020000, u32s({id}));
    B tfdt = full_box("tfdt", 0x01000000, u32s({static_cast<uint32_t>(base >> 32), static_cast<uint32_t>(base)}));
    return box("moof", box("traf", cat({tfhd, tfdt, trun})));
  };
  B mdat;
  for (const auto& s : samples) mdat.insert(mdat.end(), s[0], 0xAB);
  // The offset field has a fixed width, so a first pass with 0 already yields the final moof size.
  // With one sample the moof takes 84 bytes and the offset is 92, just past the 8-byte mdat
  // header.
  return cat({build(static_cast<uint32_t>(build(0).size() + 8)), box("mdat", mdat)});
}

TEST(SampleTable, CompositionOffsetSignRule) {
  // Unsigned 2^32 - 1000 is a negative offset; v1 keeps its sign; small
  // positive offsets stay.
  B v0 = cat({moov({1}, 90000), fragment(1, 5000, 0, {{10, 3000, 0xFFFFFC18u}, {20, 3000, 6000}})});
  auto t0 = mp4_sample_table(v0);
  ASSERT_TRUE(t0.ok()) << t0.error().full();
  ASSERT_EQ(t0->size(), 2u);
  EXPECT_EQ((*t0)[0].pts, 4000);
  // The second sample decodes at 5000 + 3000; the composition offset of the first does not carry
  // over.
  EXPECT_EQ((*t0)[1].pts, 8000 + 6000);
  EXPECT_EQ((*t0)[0].timescale, 90000u);
  EXPECT_EQ((*t0)[0].size, 10u);
  EXPECT_EQ((*t0)[1].offset, (*t0)[0].offset + 10);
  B v1 = cat({moov({1}, 1000), fragment(1, 5000, 1, {{4, 40, static_cast<uint32_t>(-1000)}})});
  auto t1 = mp4_sample_table(v1);
  ASSERT_TRUE(t1.ok());
  EXPECT_EQ((*t1)[0].pts, 4000);
  EXPECT_EQ(sample_time_us((*t1)[0]), 4'000'000);
}

TEST(SampleTable, LowestTrackAndErrors) {
  // Track 7 comes first in the moov and in the fragments, so two samples starting at 100 can only
  // come from choosing the lowest id.
  B two = cat({moov({7, 3}, 1000), fragment(7, 0, 0, {{1, 1, 0}}), fragment(3, 100, 0, {{2, 1, 0}, {2, 1, 0}})});
  auto t = mp4_sample_table(two);
  ASSERT_TRUE(t.ok()) << t.error().full();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].pts, 100);

  auto undeclared = mp4_sample_table(cat({moov({1}, 1000), fragment(2, 0, 0, {{1, 1, 0}})}));
  ASSERT_FALSE(undeclared.ok());
  EXPECT_EQ(undeclared.error().full().rfind("mp4: ", 0), 0u) << undeclared.error().full();

  auto none = mp4_sample_table(box("ftyp", B(8, 'x')));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().full(), "no track");

  // A declared track without fragments is a success with no samples, unlike input that has no
  // track.
  auto empty = mp4_sample_table(moov({1}, 1000));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // A moof cut short inside its boxes.
  B cut = cat({moov({1}, 1000), fragment(1, 0, 0, {{4, 1, 0}})});
  // The 30 bytes are the whole 12-byte mdat and the last 18 bytes of the trun, so the enclosing
  // sizes now point past the end.
  cut.resize(cut.size() - 30);
  auto truncated = mp4_sample_table(cut);
  if (truncated.ok()) {
    for (const auto& s : *truncated) EXPECT_TRUE(sample_inside(s, cut.size()));
  } else {
    EXPECT_EQ(truncated.error().full().rfind("mp4: ", 0), 0u);
  }
}

TEST(SampleTable, LargeSizeBox) {
  // The same moov written with a 64-bit size field.
  B m = moov({1}, 1000);
  B large = {0, 0, 0, 1, 'm', 'o', 'o', 'v'};
  // A 32-bit size of 1 means that a 64-bit size follows the type. The header grows from 8 to 16
  // bytes, and the size counts it.
  const uint64_t size = m.size() + 8;
  for (int i = 7; i >= 0; --i) large.push_back(static_cast<uint8_t>(size >> (8 * i)));
  large.insert(large.end(), m.begin() + 8, m.end());
  auto t = mp4_sample_table(cat({large, fragment(1, 0, 0, {{3, 1, 0}})}));
  ASSERT_TRUE(t.ok()) << t.error().full();
  EXPECT_EQ(t->size(), 1u);
}

TEST(Prepare, JoinsInitAndSegment) {
  B init = moov({1}, 1000);
  B media = fragment(1, 2000, 0, {{5, 40, 0}, {6, 40, 0}});
  DataSegment seg{std::make_shared<const std::vector<uint8_t>>(media), 9};
  auto p = prepare_blocking(init, seg);
  ASSERT_TRUE(p.ok()) << p.error().full();
  EXPECT_EQ(p->index, 9u);
  EXPECT_EQ(p->data.size(), init.size() + media.size());
  ASSERT_EQ(p->samples.size(), 2u);
  // Offsets are relative to the joined buffer, where the init bytes come first.
  EXPECT_GE(p->samples[0].offset, init.size());
  EXPECT_TRUE(sample_inside(p->samples[1], p->data.size()));
  // Offset plus size would wrap around to 7 here and look as if it fitted into 100 bytes.
  EXPECT_FALSE(sample_inside(SampleRef{UINT64_MAX - 2, 10, 0, 1}, 100));
  auto bad = prepare_blocking(init, DataSegment{std::make_shared<const std::vector<uint8_t>>(B{1, 2, 3}), 0});
  ASSERT_TRUE(bad.ok());  // trailing junk is not a box: no samples
  EXPECT_TRUE(bad->samples.empty());
}

}  // namespace
}  // namespace player::decode
