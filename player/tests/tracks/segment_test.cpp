/*
 * Checks the path from the bytes of a sidx box to the segments a player downloads. sidx_box builds
 * a box, parse_sidx reads it through a ByteCursor, and generate_segments_from_sidx turns its
 * references into byte ranges and times that follow one another from an anchor offset.
 * sidx_overflow is checked on parsed boxes too: it names the sum that passes 2^64, where the
 * generator caps it. Range texts and the joining and tick conversion in Segment::make are tested
 * on their own, and the last test feeds the parser and generator damaged boxes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "parsers/sidx.h"
#include "sidx_bytes.h"
#include "tracks/segment.h"

namespace player::tracks {
namespace {

using namespace std::chrono_literals;
using parsers::mp4::ByteCursor;
using parsers::mp4::parse_sidx;
using player::testing::sidx_box;
using player::testing::SidxRef;

TEST(ParseRange, Table) {
  struct Case {
    const char* text;
    uint64_t first, last;
    const char* error;
  };
  // The start is parsed before the end is looked for, so "x" reports a bad digit, not a missing
  // end. One leading plus per number is accepted, a second is a bad digit. What follows a second
  // dash is ignored: "1-2-3" gives 1 and 2. A null error marks a text that must parse.
  const Case cases[] = {
      {"0-1023", 0, 1023, nullptr},
      {"+5-+9", 5, 9, nullptr},
      {"1-2-3", 1, 2, nullptr},
      {"0-18446744073709551615", 0, UINT64_MAX, nullptr},
      {"12", 0, 0, "Missing end number"},
      {"x", 0, 0, "invalid digit found in string"},
      {"-5", 0, 0, "cannot parse integer from empty string"},
      {"5-", 0, 0, "cannot parse integer from empty string"},
      {" 1-2", 0, 0, "invalid digit found in string"},
      {"1-2 ", 0, 0, "invalid digit found in string"},
      {"18446744073709551616-1", 0, 0, "number too large to fit in target type"},
      {"++1-2", 0, 0, "invalid digit found in string"},
      {"", 0, 0, "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->first, c.first) << c.text;
      EXPECT_EQ(r->second, c.last) << c.text;
    }
  }
}

TEST(Sidx, ReadsVersionZeroAndOne) {
  // The last word, 0x9000000A, packs three fields: the top bit is the SAP flag, the next three
  // bits are the type (1), and the low 28 bits are the delta time (10).
  auto v0 = sidx_box(0, 90000, 1234, 10, {{500, 90000}, {700, 45000, false, 0x9000000A}});
  auto s = parse_sidx(ByteCursor(v0));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->version, 0);
  EXPECT_EQ(s->timescale, 90000u);
  EXPECT_EQ(s->earliest_presentation_time, 1234u);
  EXPECT_EQ(s->first_offset, 10u);
  EXPECT_EQ(s->size, v0.size());
  ASSERT_EQ(s->references.size(), 2u);
  EXPECT_EQ(s->references[1].referenced_size, 700u);
  EXPECT_TRUE(s->references[1].starts_with_sap);
  EXPECT_EQ(s->references[1].sap_type, 1);
  EXPECT_EQ(s->references[1].sap_delta_time, 10u);

  // Both values need more than 32 bits, so they survive only if version 1 fields are read as
  // 64-bit.
  auto v1 = sidx_box(1, 1000, uint64_t(1) << 40, uint64_t(1) << 33, {{1, 2}}, /*large_size=*/true);
  auto s1 = parse_sidx(ByteCursor(v1));
  ASSERT_TRUE(s1) << s1.error();
  // The parser reports the 32-bit size field as it stands. Here it is 1, the mark that a 64-bit
  // size follows, so callers can't take it for the box length.
  EXPECT_EQ(s1->size, 1u);
  EXPECT_EQ(s1->earliest_presentation_time, uint64_t(1) << 40);
  EXPECT_EQ(s1->first_offset, uint64_t(1) << 33);
}

TEST(Sidx, RejectsForeignAndTruncatedBoxes) {
  // The box declares three references but holds two, so reading stops at the first 4-byte word of
  // the third.
  auto box = sidx_box(0, 1, 0, 0, {{1, 1}, {1, 1}}, false, 3);
  auto r = parse_sidx(ByteCursor(box));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sidx truncated: need 4 more bytes, have 0");

  auto moof = box;
  moof[4] = 'm';
  EXPECT_EQ(parse_sidx(ByteCursor(moof)).error(), "Not a valid sidx box!");

  std::vector<uint8_t> three = {0, 0, 0};
  EXPECT_EQ(parse_sidx(ByteCursor(three)).error(), "sidx truncated: need 4 more bytes, have 3");
  // A size of 1 makes the parser expect an 8-byte size after the type, and only two bytes are
  // left.
  std::vector<uint8_t> large = {0, 0, 0, 1, 's', 'i', 'd', 'x', 0, 0};
  EXPECT_EQ(parse_sidx(ByteCursor(large)).error(), "sidx truncated: need 8 more bytes, have 2");
  // Every cut of a valid box fails cleanly.
  auto full = sidx_box(1, 1, 0, 0, {{1, 1}, {2, 2}});
  for (size_t n = 0; n < full.size(); ++n)
    EXPECT_FALSE(parse_sidx(ByteCursor(full.data(), n))) << n;
}

TEST(SegmentsFromSidx, ExpandsFromTheAnchor) {
  auto box = sidx_box(0, 90000, 0, 0, {{500, 90000}, {700, 45000}});
  // The anchor is the file offset that the box's first_offset counts from. With 1000 and an offset
  // of 0, 500 bytes cover 1000 to 1499, since range ends are inclusive, and 90000 ticks at 90000
  // Hz last 1 s.
  auto segs = generate_segments_from_sidx("https://h/t/", "v.mp4", *parse_sidx(ByteCursor(box)), 1000);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].range_start, 1000u);
  EXPECT_EQ(segs[0].range_end, 1499u);
  EXPECT_EQ(segs[0].start, 0us);
  EXPECT_EQ(segs[0].end, 1s);
  EXPECT_EQ(segs[1].range_start, 1500u);
  EXPECT_EQ(segs[1].range_end, 2199u);
  EXPECT_EQ(segs[1].start, 1s);
  EXPECT_EQ(segs[1].end, 1500ms);
  EXPECT_EQ(segs[1].url(), "https://h/t/v.mp4");
  EXPECT_EQ(segs[1].range_header(), "bytes=1500-2199");
  EXPECT_EQ(segs[0].address(), segs[1].address());  // one shared address per representation
}

TEST(SegmentsFromSidx, EdgeReferences) {
  parsers::mp4::Sidx s;
  s.timescale = 1000;
  s.first_offset = 8;
  s.earliest_presentation_time = 500;
  s.references = {{0, 100}, {10, 100}, {20, 50, 0, true}, {30, 200}};
  auto segs = generate_segments_from_sidx("b/", "m", s, 100);
  // A zero-sized reference gives one byte; a nested-index reference is not media
  // but still advances offset and time.
  ASSERT_EQ(segs.size(), 3u);
  // Media starts at 100 + 8 = 108. The empty reference moves nothing, so the next segment starts
  // at 108 too. The nested one takes bytes 118 to 137 and 50 ticks, which puts the last segment at
  // 138 and at 500 + 100 + 100 + 50 = 750 ms.
  EXPECT_EQ(segs[0].range_start, 108u);
  EXPECT_EQ(segs[0].range_end, 108u);
  EXPECT_EQ(segs[1].range_start, 108u);
  EXPECT_EQ(segs[1].range_end, 117u);
  EXPECT_EQ(segs[2].range_start, 138u);
  EXPECT_EQ(segs[2].range_end, 167u);
  EXPECT_EQ(segs[2].start, 750ms);
  EXPECT_EQ(segs[2].end, 950ms);

  // With no timescale, ticks can't be converted, so the times come out as zero instead of dividing
  // by zero.
  s.timescale = 0;
  for (const auto& seg : generate_segments_from_sidx("b/", "m", s, 0)) {
    EXPECT_EQ(seg.start, 0us);
    EXPECT_EQ(seg.end, 0us);
  }
}

// Times and offsets past 2^64 stop at the top: a segment never ends before
// it starts, nor is fetched from before the index.
TEST(SegmentsFromSidx, SumsSaturateInsteadOfWrapping) {
  struct Case {
    const char* name;
    uint64_t ept, first_offset, anchor;
  };
  // The cases differ in where the sum passes 2^64. In the third, 1000 + 2^64 - 600 is already past
  // it. In the fourth, media starts at 2^64 - 2001 and only the third reference, of 2000 bytes,
  // goes over.
  const Case cases[] = {
      {"earliest time 2^64-1", UINT64_MAX, 0, 1000},
      {"times that pass 2^64 later", UINT64_MAX - 100'000, 0, 1000},
      {"first offset 2^64-600", 0, UINT64_MAX - 599, 1000},
      {"offsets that pass 2^64 later", 0, UINT64_MAX - 3000, 1000},
  };
  for (const auto& c : cases) {
    auto box = sidx_box(1, 90000, c.ept, c.first_offset, {{500, 90000}, {700, 45000}, {2000, 90000}, {10, 1}});
    auto segs = generate_segments_from_sidx("b/", "m", *parse_sidx(ByteCursor(box)), c.anchor);
    ASSERT_EQ(segs.size(), 4u) << c.name;
    for (size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << c.name << ", segment " << i);
      EXPECT_GE(segs[i].end, segs[i].start);
      EXPECT_GE(segs[i].range_end, segs[i].range_start);
      EXPECT_GE(segs[i].range_start, c.anchor);
      if (i > 0) EXPECT_GE(segs[i].start, segs[i - 1].end);
      // Equality must be allowed here, because capped ranges can meet at the same top value.
      if (i > 0) EXPECT_GE(segs[i].range_start, segs[i - 1].range_end);
    }
  }
  auto top = sidx_box(1, 90000, UINT64_MAX, 0, {{500, 90000}});
  auto segs = generate_segments_from_sidx("b/", "m", *parse_sidx(ByteCursor(top)), 0);
  // 2^64 - 1 ticks at 90000 Hz are about 2·10^20 microseconds, more than a signed 64-bit count
  // holds, so start and end both stop at the maximum.
  EXPECT_EQ(segs.at(0).start, std::chrono::microseconds::max());
  EXPECT_EQ(segs.at(0).end, std::chrono::microseconds::max());
}

// What the track build refuses as corrupt: any range or time past 2^64 - 1;
// a last byte at 2^64 - 1 itself is a range like any other.
TEST(SidxOverflow, Table) {
  struct Case {
    const char* name;
    uint64_t ept, first_offset, index_last_byte;
    std::vector<SidxRef> refs;
    std::optional<std::string> error;
  };
  const std::string times = "sidx corrupt: its times pass 2^64 ticks";
  const std::string offsets = "sidx corrupt: its byte offsets pass 2^64";
  // Media is counted from the byte after the index, index_last_byte + 1. With 999 and a first
  // offset of 2^64 - 1500 it starts at 2^64 - 500, so 500 bytes end exactly on 2^64 - 1 and pass.
  // An index ending at 2^64 - 1 has no next byte and fails, but only if there are references to
  // place.
  const Case cases[] = {
      {"plain", 0, 0, 999, {{500, 90000}, {700, 45000}}, std::nullopt},
      {"earliest time 2^64-1", UINT64_MAX, 0, 999, {{500, 90000}}, times},
      {"earliest time 2^64-1, no duration", UINT64_MAX, 0, 999, {{500, 0}}, std::nullopt},
      {"a later time", UINT64_MAX - 100'000, 0, 999, {{500, 90000}, {700, 45000}}, times},
      {"a nested index's time", UINT64_MAX - 100'000, 0, 999, {{500, 90000}, {700, 45000, true}}, times},
      {"first offset", 0, UINT64_MAX - 599, 999, {{500, 1}}, offsets},
      {"last byte at the top", 0, UINT64_MAX - 1499, 999, {{500, 1}}, std::nullopt},
      {"a later offset", 0, UINT64_MAX - 1700, 999, {{500, 1}, {700, 1}}, offsets},
      {"index ends at the top", 0, 0, UINT64_MAX, {{1, 1}}, offsets},
      {"no references", UINT64_MAX, UINT64_MAX, UINT64_MAX, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto box = sidx_box(1, 90000, c.ept, c.first_offset, c.refs);
    EXPECT_EQ(sidx_overflow(*parse_sidx(ByteCursor(box)), c.index_last_byte), c.error) << c.name;
  }
}

TEST(Segment, AddressJoining) {
  EXPECT_EQ(Segment::make("https://h/dir", "v.mp4", 0, 1).url(), "https://h/dirv.mp4");
  EXPECT_EQ(Segment::make("https://h/dir/", "../v.mp4", 0, 1).url(), "https://h/dir/../v.mp4");
  EXPECT_EQ(Segment::make("https://h/dir/", "https://cdn/v.mp4", 0, 1).url(), "https://cdn/v.mp4");
  EXPECT_EQ(Segment::make("https://h/dir/", "http://cdn/v.mp4", 0, 1).url(), "http://cdn/v.mp4");
  EXPECT_EQ(Segment::make("https://h/dir/", "HTTPS://cdn/v.mp4", 0, 1).url(), "https://h/dir/HTTPS://cdn/v.mp4");
  auto s = Segment::make("b/", "m", 5, 3, 90000, 180000, 90000);
  EXPECT_EQ(s.range_start, 5u);  // unchecked
  EXPECT_EQ(s.start, 1s);
  EXPECT_EQ(s.length(), 1s);
  // Without a timescale the tick values are dropped and the times are zero.
  EXPECT_EQ(Segment::make("b/", "m", 0, 1, 5, 10, std::nullopt).end, 0us);
}

TEST(Segment, LargeTickCountsNeitherWrapNorGoNegative) {
  // 2·10^13 ticks at 10 Hz: the product with 10^6 passes 2^64, the time does not.
  auto s = Segment::make("b/", "m", 0, 1, 20'000'000'000'000ull, 20'000'000'000'010ull, 10);
  EXPECT_EQ(s.start, std::chrono::microseconds(2'000'000'000'000'000'000ll));
  EXPECT_EQ(s.length(), 1s);
  // 2^62 ticks of a microsecond: exact through the wide product.
  auto t = Segment::make("b/", "m", 0, 1, 1ull << 62, std::nullopt, 1'000'000);
  EXPECT_EQ(t.start.count(), static_cast<int64_t>(1ull << 62));
  // Beyond the microsecond range: the largest time, never a negative one.
  auto u = Segment::make("b/", "m", 0, 1, UINT64_MAX, std::nullopt, 1);
  EXPECT_EQ(u.start, std::chrono::microseconds::max());
}

}  // namespace
}  // namespace player::tracks

namespace player::tracks {
namespace {

TEST(Sidx, SurvivesMutatedBoxes) {
  auto base = sidx_box(1, 90000, 0, 0, {{500, 90000}, {700, 45000}, {100, 10, true}});
  // The fixed seed gives the same 5000 boxes on each run, so a failure can be repeated.
  uint64_t state = 12345;
  // The low bits of such a generator repeat quickly, so the shift keeps the upper 31.
  auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull, state >> 33; };
  for (int i = 0; i < 5000; ++i) {
    auto b = base;
    for (int e = 0; e < 3; ++e) b[next() % b.size()] = static_cast<uint8_t>(next());
    // The new length is between 0 and the full size, so the box may be cut but not extended.
    b.resize(next() % (b.size() + 1));
    auto s = parse_sidx(ByteCursor(b));
    if (s) {
      auto segs = generate_segments_from_sidx("b/", "m", std::move(s).value(), next());
      // The buffer is at most 76 bytes: a 40-byte header and three 12-byte references. Even if the
      // version byte turns to 0 and the header shrinks to 32, a fourth reference doesn't fit, so a
      // larger count must fail as truncated.
      EXPECT_LE(segs.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace player::tracks
