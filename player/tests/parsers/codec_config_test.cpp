/*
 * Feeds hand-built init segments to the codec config parsers and checks what they extract or
 * refuse. The helpers wrap a payload in just enough boxes to be found, and tests then change
 * single bytes, lengths or counts to reach one check at a time. The box finders come first,
 * followed by AAC configuration from esds, HEVC parameter sets from hvcC and the Dolby Vision
 * boxes. Malformed input must give nullopt, which is kept apart from a box that is present but
 * empty.
 */
#include <gtest/gtest.h>

#include "boxes.h"
#include "parsers/codec_config.h"

namespace player::parsers::codec_config {
namespace {

using testing::box;
using testing::cat;
using B = testing::Bytes;

// The 0xEE byte stands for "not found". Without it a missing box and an empty one would both
// compare equal to an empty vector.
B as_vec(std::optional<Bytes> v) { return v ? B(v->begin(), v->end()) : B{0xEE}; }

// esds payload: version/flags, ES descriptor (tag 3) > DecoderConfig (tag 4) > DSI (tag 5).
B esds(B dsi) {
  // Thirteen fixed bytes come before tag 5. In the finished payload this puts the ES tag and
  // length at 4 and 5, the decoder config's at 9 and 10, and the DSI's at 24 and 25, the offsets
  // that later tests patch. Lengths take one byte, so each descriptor must stay below 128 bytes.
  B dcd = {0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, static_cast<uint8_t>(dsi.size())};
  dcd.insert(dcd.end(), dsi.begin(), dsi.end());
  B es = {0x00, 0x01, 0x00, 0x04, static_cast<uint8_t>(dcd.size())};
  es.insert(es.end(), dcd.begin(), dcd.end());
  B p = {0, 0, 0, 0, 0x03, static_cast<uint8_t>(es.size())};
  p.insert(p.end(), es.begin(), es.end());
  return p;
}

B audio_init(const B& esds_payload) {
  // The 28 zero bytes are the fixed fields of an audio sample entry. Several levels of a real
  // file, such as mdia and minf, are left out, so esds has to be found by its type and not by a
  // full path.
  auto stsd = box("mp4a", cat({B(28, 0), box("esds", esds_payload)}));
  return cat({box("ftyp", B(8, 'x')), box("moov", box("trak", box("stsd", stsd)))});
}

// An hvcC payload: 22 header bytes (byte 17 given), then the arrays.
B hvcc(uint8_t byte17, const std::vector<std::pair<uint8_t, std::vector<B>>>& arrays) {
  // The array count goes in at offset 22, right after this header.
  B p(22, 0);
  p[0] = 1;
  p[17] = byte17;
  p.push_back(static_cast<uint8_t>(arrays.size()));
  for (const auto& [type, units] : arrays) {
    // The top bit marks the array as complete, and the unit type sits in the low six bits.
    p.push_back(0x80 | type);
    p.push_back(static_cast<uint8_t>(units.size() >> 8)), p.push_back(static_cast<uint8_t>(units.size()));
    for (const auto& u : units) {
      p.push_back(static_cast<uint8_t>(u.size() >> 8)), p.push_back(static_cast<uint8_t>(u.size()));
      p.insert(p.end(), u.begin(), u.end());
    }
  }
  return p;
}

// The inner boxes follow the hvc1 header directly, without the sample entry's fixed fields, so
// they too are reached only by a scan for their type.
B video_init(const B& inner) { return cat({box("ftyp", B(4, 'x')), box("moov", box("trak", box("hvc1", inner)))}); }

TEST(BoxFinders, TopLevel) {
  B data = cat({box("ftyp", {1, 2}), box("free", {}), box("moov", {3, 4, 5})});
  EXPECT_EQ(as_vec(find_top_box(data, "moov")), (B{3, 4, 5}));
  EXPECT_EQ(as_vec(find_top_box(data, "free")), B{});
  EXPECT_FALSE(find_top_box(data, "mdat"));
  // A three-letter name matches nothing, not even as the start of 'moov'.
  EXPECT_FALSE(find_top_box(data, "moo"));
  // A broken box stops the walk even when 'moov' follows.
  B small = cat({B{0, 0, 0, 7, 'f', 't', 'y', 'p'}, box("moov", {1})});
  // Size 7 cannot cover the 8-byte header, so there is no telling where the next box begins.
  EXPECT_FALSE(find_top_box(small, "moov"));
  // Here the size is 256, far more than the bytes that follow.
  B past_end = cat({B{0, 0, 1, 0, 'f', 't', 'y', 'p'}, box("moov", {1})});
  EXPECT_FALSE(find_top_box(past_end, "moov"));
  // The 64-bit size form is not understood.
  B large = {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0, 0, 0, 0, 0, 17, 9};
  EXPECT_FALSE(find_top_box(large, "moov"));
  // A short tail after the last box ends the walk quietly.
  EXPECT_FALSE(find_top_box(cat({box("ftyp", {}), B{0, 0, 0}}), "moov"));
}

TEST(BoxFinders, DescendantScansBytes) {
  B data = box("moov", box("trak", box("mdia", {7, 7})));
  EXPECT_EQ(as_vec(find_descendant(data, "mdia")), (B{7, 7}));
  // The scan starts at the first box itself, so the outermost type is found as well.
  EXPECT_EQ(as_vec(find_descendant(data, "moov")), box("trak", box("mdia", {7, 7})));
  // A type whose size in front does not fit is passed over; a later one is found.
  B tricky = cat({B{0xFF, 0xFF, 0xFF, 0xFF, 'e', 's', 'd', 's'}, box("esds", {1})});
  EXPECT_EQ(as_vec(find_descendant(tricky, "esds")), B{1});
  // Seven bytes cut the type short. With the eighth, on the next line, the box is complete and has
  // an empty payload.
  EXPECT_FALSE(find_descendant(B{0, 0, 0, 8, 'e', 's', 'd'}, "esds"));
  EXPECT_EQ(as_vec(find_descendant(B{0, 0, 0, 8, 'e', 's', 'd', 's'}, "esds")), B{});
}

TEST(AacConfig, Parses) {
  auto got = parse_aac_config(audio_init(esds({0x12, 0x10})));
  ASSERT_TRUE(got);
  // The bits of 0x12 0x10 split as 00010 0100 0010: object type 2, frequency index 4, channel
  // configuration 2.
  EXPECT_EQ(*got, (AacConfig{2, 4, 2}));
  EXPECT_EQ(parse_aac_config(audio_init(esds({0x0A, 0x30, 0x56, 0xE5, 0x00}))), (AacConfig{1, 4, 6}));
  // Object type 31 is the escape for an extended type, but the raw five bits are reported.
  EXPECT_EQ(parse_aac_config(audio_init(esds({0xF8, 0x80}))), (AacConfig{31, 1, 0}));
}

TEST(AacConfig, DescriptorLengths) {
  // The ES descriptor length written with 4 bytes.
  B p = esds({0x12, 0x10});
  // Copies everything up to and including the ES tag, leaving out the one-byte length at offset 5.
  B four = {p.begin(), p.begin() + 5};
  uint8_t len = p[5];
  // Each length byte gives seven bits, and its top bit says that another follows. Three bytes of
  // 0x80 add only zeros, so the value is still 22.
  four.insert(four.end(), {0x80, 0x80, 0x80, len});
  four.insert(four.end(), p.begin() + 6, p.end());
  EXPECT_EQ(parse_aac_config(audio_init(four)), (AacConfig{2, 4, 2}));
  // A continuation bit on the last available byte.
  EXPECT_EQ(parse_aac_config(audio_init({0, 0, 0, 0, 3, 0x80})), std::nullopt);
}

TEST(AacConfig, Malformed) {
  B good = esds({0x12, 0x10});
  // Changes one byte in a copy, so each case differs from the valid payload in a single place.
  auto with = [&](size_t at, uint8_t v) {
    B b = good;
    b[at] = v;
    return b;
  };
  // Lengths are tried on both sides of their bounds. In the valid payload the ES length is 22 and
  // the decoder config length 17, and one more runs past the end. A decoder config of 14 is too
  // short for its 13 fixed bytes plus the DSI tag and length.
  const std::pair<const char*, B> cases[] = {
      {"5-byte payload", B{0, 0, 0, 0, 3}},
      {"not ES tag", with(4, 4)},
      {"ES length past end", with(5, static_cast<uint8_t>(good[5] + 1))},
      {"ES length below 5", B{0, 0, 0, 0, 3, 4, 0, 1, 0, 4}},
      {"no decoder config tag", with(9, 6)},
      {"decoder config too long", with(10, static_cast<uint8_t>(good[10] + 1))},
      {"decoder config below 15", with(10, 14)},
      {"no DSI tag", with(24, 6)},
      {"DSI too long", with(25, 3)},
      {"DSI below 2", esds({0x12})},
  };
  for (const auto& [name, payload] : cases) EXPECT_EQ(parse_aac_config(audio_init(payload)), std::nullopt) << name;
  // No moov, or esds only outside moov.
  EXPECT_EQ(parse_aac_config(box("esds", good)), std::nullopt);
  // A broken first top-level box hides the moov.
  EXPECT_EQ(parse_aac_config(cat({B{0, 0, 0, 4, 'f', 't', 'y', 'p'}, audio_init(good)})), std::nullopt);
}

TEST(AacDsi, PassedThroughUnchanged) {
  const B cases[] = {
      {0x12, 0x10},                    // LC, 44.1 kHz, stereo
      {0x2B, 0x92, 0x08, 0x00},        // explicit HE-AAC (object type 5)
      {0x11, 0x80, 0x04, 0xC8, 0x44},  // configuration 0: a program config element follows
      {0x17, 0x80, 0x5D, 0xC0, 0x10},  // frequency index 15: explicit 24-bit rate
  };
  // The whole DSI must come back, including the bytes after the first two, which parse_aac_config
  // does not report.
  for (const auto& dsi : cases) EXPECT_EQ(parse_aac_dsi(audio_init(esds(dsi))), std::optional<B>(dsi));
  EXPECT_EQ(parse_aac_dsi(audio_init(esds({0x12}))), std::nullopt);
  EXPECT_EQ(parse_aac_dsi(box("esds", esds({0x12, 0x10}))), std::nullopt);
}

TEST(AacDsi, OptionalEsFieldsAreSteppedOver) {
  // ES descriptor with dependsOn (0x80), a 3-byte URL (0x40) and OCR (0x20).
  B dsi = {0x12, 0x10};
  B dcd = {0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 2, 0x12, 0x10};
  // Flags 0xE0 set all three options, so 2 + 1 + 3 + 2 = 8 bytes lie between the flags and tag 4.
  // A parser that ignored them would look for the tag in the wrong place.
  B es = {0x00, 0x01, 0xE0, 0x00, 0x02, 3, 'a', 'b', 'c', 0x00, 0x03, 0x04, static_cast<uint8_t>(dcd.size())};
  es.insert(es.end(), dcd.begin(), dcd.end());
  B p = {0, 0, 0, 0, 0x03, static_cast<uint8_t>(es.size())};
  p.insert(p.end(), es.begin(), es.end());
  EXPECT_EQ(parse_aac_dsi(audio_init(p)), std::optional<B>(dsi));
  // A URL length running past the descriptor.
  B cut = p;
  // Offset 11 is the URL length: six bytes come before the ES body and five more before this
  // field.
  cut[11] = 200;
  EXPECT_EQ(parse_aac_dsi(audio_init(cut)), std::nullopt);
}

TEST(Hvcc, NalusRecordAndDepth) {
  B vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01}, sei = {0x4E, 0x01, 0x05};
  // The low three bits of byte 17 hold the bit depth minus 8, so 0xFA gives 2 and a depth of 10.
  B payload = hvcc(0xFA, {{32, {vps}}, {33, {sps}}, {34, {pps}}, {39, {sei, B{}}}});
  B init = video_init(box("hvcC", payload));
  auto units = parse_hvcc_nalus(init);
  ASSERT_TRUE(units);
  // Units come out as one flat list in file order, and the empty unit keeps its place.
  EXPECT_EQ(*units, (std::vector<B>{vps, sps, pps, sei, B{}}));
  EXPECT_EQ(parse_hvcc_record(init), payload);
  EXPECT_EQ(parse_hvcc_bit_depth(init), 10);
  EXPECT_EQ(parse_hvcc_bit_depth(video_init(box("hvcC", hvcc(0xF8, {})))), 8);
  // No arrays is a valid record and gives an empty list, not nullopt.
  EXPECT_EQ(parse_hvcc_nalus(video_init(box("hvcC", hvcc(0xF8, {})))), std::vector<B>{});
}

TEST(Hvcc, ShortOrTruncated) {
  // Neither size reaches the array count at offset 22, so there are no units and no record. The
  // depth needs only byte 17, and 0xFF gives 8 + 7 = 15.
  for (size_t n : {18u, 22u}) {
    B init = video_init(box("hvcC", B(n, 0xFF)));
    EXPECT_EQ(parse_hvcc_nalus(init), std::nullopt) << n;
    EXPECT_EQ(parse_hvcc_record(init), std::nullopt) << n;
    EXPECT_EQ(parse_hvcc_bit_depth(init), 15) << n;
  }
  EXPECT_EQ(parse_hvcc_bit_depth(video_init(box("hvcC", B(17, 0xFF)))), std::nullopt);
  // The last unit runs past the end: nothing, not the earlier units.
  B payload = hvcc(0xF8, {{32, {B{0x40, 0x01}}}, {33, {B{0x42, 0x01, 0x01}}}});
  // The last unit still claims three bytes, but two are left.
  payload.pop_back();
  EXPECT_EQ(parse_hvcc_nalus(video_init(box("hvcC", payload))), std::nullopt);
  // More arrays announced than present.
  B arrays = hvcc(0xF8, {{32, {B{0x40, 0x01}}}});
  arrays[22] = 2;
  EXPECT_EQ(parse_hvcc_nalus(video_init(box("hvcC", arrays))), std::nullopt);
  EXPECT_EQ(parse_hvcc_nalus(video_init(box("avcC", B(30, 0)))), std::nullopt);
}

TEST(DolbyVision, ConfigAndRecord) {
  B dvvc = {1, 0, 0x10, 0x35};
  B dvcc = {1, 0, 0x0A, 0x25, 0x40};
  B both = video_init(cat({box("hvcC", hvcc(0xF8, {})), box("dvvC", dvvc), box("dvcC", dvcc)}));
  // The third byte, 0x10, holds profile 8 in its top seven bits. Its last bit and the top five of
  // 0x35 form level 6, and the remaining 101 are the three flags. This box has no fifth byte, so
  // the last field is 0. The dvcC box after it is not used.
  EXPECT_EQ(parse_dovi_config(both), (DoviConfig{true, false, true, 8, 6, 0}));
  auto rec = parse_dovi_record(both);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->type, "dvvC");
  EXPECT_EQ(rec->payload, dvvc);

  B only_dvcc = video_init(box("dvcC", dvcc));
  EXPECT_EQ(parse_dovi_config(only_dvcc), (DoviConfig{true, false, true, 5, 4, 4}));

  B only_dvwc = video_init(box("dvwC", {1, 0, 0x14, 0x35, 0x60}));
  // A dvwC box is returned as a raw record but is not decoded into a config.
  EXPECT_EQ(parse_dovi_config(only_dvwc), std::nullopt);
  rec = parse_dovi_record(only_dvwc);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->type, "dvwC");
  EXPECT_EQ(rec->payload, (B{1, 0, 0x14, 0x35, 0x60}));

  B empty = video_init(box("dvvC", {}));
  EXPECT_EQ(parse_dovi_config(empty), std::nullopt);
  rec = parse_dovi_record(empty);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->payload.empty());
  // Three bytes end before the level and flags are complete, while the four-byte box above is
  // enough.
  EXPECT_EQ(parse_dovi_config(video_init(box("dvvC", {1, 0, 0x10}))), std::nullopt);
  EXPECT_EQ(parse_dovi_record(video_init(box("hvcC", hvcc(0xF8, {})))), std::nullopt);
  EXPECT_EQ(parse_dovi_config(box("dvvC", dvvc)), std::nullopt);
}

TEST(DolbyVision, AllFieldBits) {
  B init = video_init(box("dvvC", {0, 0, 0xFF, 0xFF, 0xFF}));
  // All bits set show the field widths: 7 for the profile, 6 for the level and 4 for the last
  // field.
  EXPECT_EQ(parse_dovi_config(init), (DoviConfig{true, true, true, 127, 63, 15}));
}

}  // namespace
}  // namespace player::parsers::codec_config
