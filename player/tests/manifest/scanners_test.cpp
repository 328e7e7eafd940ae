/*
 * Checks the text scanners that read DASH manifest markup as plain strings. One group cuts an
 * element out of the text by its id; the other collects attribute values from descriptor tags,
 * such as colour codes, switchable set ids, channel counts and font downloads. The tests share no
 * state: each passes literal markup to one function and compares the result. Much of the input is
 * oddly written, because the exact spelling a scanner takes or skips is part of what its callers
 * rely on.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "manifest/scanners.h"

namespace player::manifest {
namespace {

// The match is on the text: element name, one space, then the id in double quotes. Id 2 fails
// because another attribute comes first, 3 because of single quotes, 4 because of the second
// space, and 5 because "05" is not the text "5".
TEST(SliceAdaptationSet, FindsOnlyTheCanonicalSpelling) {
  // Id 10 stands first, so a lookup of 1 that compared only a prefix would return the wrong
  // element.
  std::string text = R"(<AdaptationSet id="10" a="b"><x/></AdaptationSet>
<AdaptationSet id="1" contentType="video"><Representation id="v"/></AdaptationSet>
<AdaptationSet mimeType="audio/mp4" id="2"></AdaptationSet>
<AdaptationSet id='3'></AdaptationSet>
<AdaptationSet  id="4"></AdaptationSet>
<AdaptationSet id="05"></AdaptationSet>)";
  auto one = slice_adaptation_set(text, 1);
  ASSERT_TRUE(one);
  // The slice starts at the opening tag and stops just before the closing tag, which is left out.
  EXPECT_EQ(*one, R"(<AdaptationSet id="1" contentType="video"><Representation id="v"/>)");
  EXPECT_TRUE(slice_adaptation_set(text, 10));
  for (uint32_t id : {2u, 3u, 4u, 5u}) EXPECT_FALSE(slice_adaptation_set(text, id)) << id;
  EXPECT_FALSE(slice_adaptation_set(R"(<AdaptationSet id="1">)", 1));  // no closing tag
}

TEST(SliceRepresentation, SelfClosingRunsToTheNextClosingTag) {
  std::string text = R"(<Representation id="a"/><Representation id="b"><BaseURL>b</BaseURL></Representation>
<Representation id="a&amp;b"></Representation>)";
  // Element a closes itself, yet its slice goes on to the first closing tag after it and so takes
  // in the BaseURL of b.
  auto a = slice_representation(text, "a");
  ASSERT_TRUE(a);
  EXPECT_NE(a->find(R"(<BaseURL>b</BaseURL>)"), std::string_view::npos);
  EXPECT_FALSE(slice_representation(text, "a&b"));  // the text holds the entity, the model the ampersand
  EXPECT_TRUE(slice_representation(text, "a&amp;b"));
}

TEST(DescriptorValues, MatchTheSchemeAnywhereInTheTag) {
  std::string text = R"(<SupplementalProperty schemeIdUri="urn:mpeg:mpegB:cicp:TransferCharacteristics" value="16"/>
<EssentialProperty value="9" schemeIdUri="urn:mpeg:mpegB:cicp:ColourPrimaries"/>
<SupplementalProperty schemeIdUri="urn:x:TransferCharacteristics" value=""/>
<SupplementalProperty schemeIdUri="urn:x:TransferCharacteristics" value='18'/>
<dash:SupplementalProperty schemeIdUri="urn:x:TransferCharacteristics" value="1"/>
</SupplementalProperty schemeIdUri="TransferCharacteristics" value="2">
<Other schemeIdUri="TransferCharacteristics" value="3"/>)";
  // Six tags name this scheme and two count. Part of the scheme URI is enough and an empty value
  // is kept, while a single-quoted value, a prefixed element name, a closing tag and a foreign
  // element are skipped.
  EXPECT_EQ(find_descriptor_values(text, "TransferCharacteristics"), (std::vector<std::string>{"16", ""}));
  EXPECT_EQ(find_descriptor_values(text, "ColourPrimaries"), (std::vector<std::string>{"9"}));
  // A ">" inside a value cuts the tag there.
  EXPECT_TRUE(find_descriptor_values(R"(<SupplementalProperty a="x>y" schemeIdUri="s" value="1"/>)", "s").empty());
}

TEST(SwitchableIds, KeepOnlyItemsThatRead) {
  std::string text =
      R"(<SupplementalProperty schemeIdUri="urn:mpeg:dash:adaptation-set-switching:2016" value="2, 3,x,+5,,4294967296"/>
<SupplementalProperty schemeIdUri="urn:mpeg:dash:adaptation-set-switching:2016" value=" 7 ,-1,2"/>)";
  // Items are split at commas and trimmed. "+5" reads as 5, while "x", the empty item, "-1" and
  // 4294967296, one past the uint32_t maximum, are dropped. Order follows the text and the second
  // 2 stays, so duplicates must be expected.
  EXPECT_EQ(find_switchable_ids(text), (std::vector<uint32_t>{2, 3, 5, 7, 2}));
  EXPECT_TRUE(find_switchable_ids("<Representation/>").empty());
}

TEST(Eac3Joc, ExactValueAnyCase) {
  auto t = [](const char* tag) { return signals_eac3_joc(tag); };
  EXPECT_TRUE(t(R"(<SupplementalProperty schemeIdUri="tag:dolby.com,2018:dash:EC3_ExtensionType:2018" value="JOC"/>)"));
  EXPECT_TRUE(t(R"(<SupplementalProperty value="joc" schemeIdUri="tag:dolby.com,2018:dash:EC3_ExtensionType:2018"/>)"));
  // The trailing space counts as part of the value, so this does not match; letter case is the
  // only freedom.
  EXPECT_FALSE(t(R"(<SupplementalProperty schemeIdUri="EC3_ExtensionType" value="JOC "/>)"));
  EXPECT_FALSE(t(R"(<SupplementalProperty schemeIdUri="EC3_ExtensionType" value='JOC'/>)"));
  EXPECT_FALSE(t(R"(<SupplementalProperty schemeIdUri="other" value="JOC"/>)"));
}

TEST(AudioChannelCount, MpegDecimalAndDolbyMasks) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  const char* mpeg = "urn:mpeg:dash:23003:3:audio_channel_configuration:2011";
  const char* dolby = "tag:dolby.com,2014:dash:audio_channel_configuration:2011";
  std::string m2 = fmt::format(R"(<AudioChannelConfiguration schemeIdUri="{}" value="2"/>)", mpeg);
  std::string m0 = fmt::format(R"(<AudioChannelConfiguration schemeIdUri="{}" value="0"/>)", mpeg);
  std::string mx = fmt::format(R"(<AudioChannelConfiguration schemeIdUri="{}" value="stereo"/>)", mpeg);
  auto d = [&](const char* v) { return fmt::format(R"(<AudioChannelConfiguration schemeIdUri="{}" value="{}"/>)", dolby, v); };
  EXPECT_EQ(find_audio_channel_count(m2), 2u);
  EXPECT_EQ(find_audio_channel_count(m0), 0u);
  // A value that is no number does not end the search, and the next descriptor answers. A plain 0,
  // as above, is an answer.
  EXPECT_EQ(find_audio_channel_count(mx + m2), 2u);
  // Dolby values are hexadecimal bit masks. F801 has six bits set and gives 6; FA01 adds a single
  // bit but gives 8, so that bit counts as a pair of channels.
  EXPECT_EQ(find_audio_channel_count(d("F801")), 6u);
  EXPECT_EQ(find_audio_channel_count(d("f801")), 6u);
  EXPECT_EQ(find_audio_channel_count(d("FA01")), 8u);
  EXPECT_EQ(find_audio_channel_count(d("A000")), 2u);
  // An empty mask gives no count rather than 0. A mask of three digits is not read either, and a
  // later descriptor can still answer.
  EXPECT_EQ(find_audio_channel_count(d("0000")), std::nullopt);
  EXPECT_EQ(find_audio_channel_count(d("F80")), std::nullopt);
  EXPECT_EQ(find_audio_channel_count(d("F80") + m2), 2u);
  EXPECT_EQ(find_audio_channel_count("<AudioChannelConfiguration value=\"2\""), std::nullopt);  // no ">"
  EXPECT_EQ(find_audio_channel_count("<Representation/>"), std::nullopt);
}

TEST(FontDownloads, ReadUrlFamilyAndKind) {
  std::string text = R"(
<SupplementalProperty schemeIdUri="urn:dvb:dash:fontdownload:2014" value="1" dvb:url="fonts/a.ttf" dvb:fontFamily="Alpha" dvb:mimeType="font/ttf"/>
<EssentialProperty schemeIdUri="urn:dvb:dash:fontdownload:2014" value="1" url="https://cdn/b.otf" fontFamily="Beta"/>
<SupplementalProperty schemeIdUri="urn:dvb:dash:fontdownload:2014" value="1" fontFamily="NoUrl"/>
<SupplementalProperty schemeIdUri="urn:dvb:dash:fontdownload:2014" value="1" myurl="x" url="c&amp;d.ttf"/>
<SupplementalProperty schemeIdUri="urn:other" url="e.ttf"/>)";
  // Three of five tags remain: one has no url and one has another scheme. Names match with or
  // without the dvb: prefix, and myurl is not taken for url.
  auto f = find_font_downloads(text);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], (FontDownload{"fonts/a.ttf", "Alpha", "font/ttf", false}));
  // The last field is true for an EssentialProperty; a missing mime type stays nullopt and does
  // not drop the entry.
  EXPECT_EQ(f[1], (FontDownload{"https://cdn/b.otf", "Beta", std::nullopt, true}));
  EXPECT_EQ(f[2].url, "c&amp;d.ttf");  // as written, undecoded
}

}  // namespace
}  // namespace player::manifest
