/*
 * Checks the ASS override-tag parser on whole event text and on single blocks. Event text goes
 * through tags::parse_event_text, which gives a list of text and tag items; the content of one
 * block goes through tags::parse_into by way of block(). A table pins how arguments are read, cut,
 * defaulted or rejected, by comparing whole Tag values. The last tests feed very deep and very
 * long input, where the depth of the result and the amount of work must stay bounded.
 */
#include <gtest/gtest.h>

#include <string>

#include "parsers/ass/tags.h"

namespace player::parsers::ass {
namespace {

using namespace tag;

// Takes the content of a block without its braces, as parse_into does not expect them.
std::vector<Tag> block(std::string_view b) {
  std::vector<Tag> out;
  tags::parse_into(b, out);
  return out;
}

Item text(std::string s) { return Item{item::Text{std::move(s)}}; }
Item tags_item(std::vector<Tag> t) { return Item{item::Tags{std::move(t)}}; }

// A block becomes a Tags item even when it holds no tag, as {} and a plain comment do, so it still
// parts the text around it.
TEST(AssTags, SplitsTextAndBlocks) {
  EXPECT_EQ(tags::parse_event_text("Hello {\\b1}world{}!"),
            (std::vector<Item>{text("Hello "), tags_item({Tag{Bold{1}}}), text("world"), tags_item({}), text("!")}));
  // A backslash before the brace makes it plain text, and the backslash itself stays in the text.
  EXPECT_EQ(tags::parse_event_text("a\\{b}c"), (std::vector<Item>{text("a\\{b}c")}));
  // Without a closing brace there is no block: the brace and what follows stay text, even when
  // they look like a tag.
  EXPECT_EQ(tags::parse_event_text("a{b"), (std::vector<Item>{text("a{b")}));
  EXPECT_EQ(tags::parse_event_text("{\\an8"), (std::vector<Item>{text("{\\an8")}));
  EXPECT_EQ(tags::parse_event_text(""), std::vector<Item>{});
  EXPECT_EQ(tags::parse_event_text("{a comment}x"), (std::vector<Item>{tags_item({}), text("x")}));
}

// An empty list means that the tag is dropped, as with \pos(10) or \clip(1,2,3), while a tag
// without its argument can still count: \b gives Bold with no value. Percent scales become
// factors, so \fscx50 is 0.5, and \move puts its times in order, so 500,200 comes back as 200,500.
TEST(AssTags, Table) {
  struct Case {
    std::string block;
    std::vector<Tag> want;
  };
  // Colour digits are blue, green, red and are packed as red, green, blue, alpha: 0000FF is pure
  // red, 0xFF000000. FFFFFFFF comes back with 7F in the low byte, as if the number stopped at
  // 0x7FFFFFFF. In \t, -3.7 is cut to -3, and 1e10, too large for an int, becomes the lowest int,
  // written -2147483647 - 1 because 2147483648 does not fit an int literal.
  const Case cases[] = {
      {"\\fs20\\fscx50", {Tag{FontSize{FontSizeMode::Absolute, 20.0}}, Tag{ScaleX{0.5}}}},
      {"\\fs+2", {Tag{FontSize{FontSizeMode::Relative, 2.0}}}},
      {"\\fs", {Tag{FontSize{FontSizeMode::StyleDefault, 0.0}}}},
      {"\\fs 20", {Tag{FontSize{FontSizeMode::Absolute, 20.0}}}},
      {"\\fsc", {Tag{ScaleReset{}}}},
      {"\\fsp-1", {Tag{Spacing{-1.0}}}},
      {"\\1c&H0000FF&", {Tag{Colour{0, 0xFF000000u}}}},
      {"\\c&h0000FF&", {Tag{Colour{0, 0u}}}},
      {"\\c", {Tag{Colour{0, std::nullopt}}}},
      {"\\c &H0000FF&", {Tag{Colour{0, 0u}}}},
      {"\\3c&HFFFFFFFF&", {Tag{Colour{2, 0xFFFFFF7Fu}}}},
      {"\\pos(10,20)", {Tag{Position{10.0, 20.0}}}},
      {"\\pos(10)", {}},
      {"\\pos 10,20", {}},
      {"\\move(0,0,100,100,500,200)", {Tag{Move{0, 0, 100, 100, 200, 500}}}},
      {"\\move(1,2,3,4)", {Tag{Move{1, 2, 3, 4, 0, 0}}}},
      {"\\move(1,2,3)", {}},
      {"\\fad(300,200)", {Tag{Fade{255, 0, 255, -1, 300, 200, -1}}}},
      {"\\fade(1,2,3,4,5,6,7)", {Tag{Fade{1, 2, 3, 4, 5, 6, 7}}}},
      {"\\fade(1,2,3)", {}},
      {"\\t(\\fs40)", {Tag{Transform{0, 0, 1.0, {Tag{FontSize{FontSizeMode::Absolute, 40.0}}}}}}},
      {"\\t(0,500,\\frz360)", {Tag{Transform{0, 500, 1.0, {Tag{RotateZ{360.0}}}}}}},
      {"\\t(0,500,2,\\c&HFF&)", {Tag{Transform{0, 500, 2.0, {Tag{Colour{0, 0xFF000000u}}}}}}},
      {"\\t(1,2,3,4,\\fs1)", {Tag{Transform{0, 0, 1.0, {}}}}},
      {"\\t(0.5,\\fs1)", {Tag{Transform{0, 0, 0.5, {Tag{FontSize{FontSizeMode::Absolute, 1.0}}}}}}},
      {"\\t(1e10,-3.7,\\b1)", {Tag{Transform{-2147483647 - 1, -3, 1.0, {Tag{Bold{1}}}}}}},
      {"\\clip(0,0,320,240)", {Tag{Clip{false, ClipRect{0, 0, 320, 240}}}}},
      {"\\clip(1.9,0,3,4)", {Tag{Clip{false, ClipRect{1, 0, 3, 4}}}}},
      {"\\iclip(2,m 0 0 l 10 0 10 10)", {Tag{Clip{true, ClipDrawing{2, "m 0 0 l 10 0 10 10"}}}}},
      {"\\clip(0,m 0 0)", {Tag{Clip{false, ClipDrawing{1, "m 0 0"}}}}},
      {"\\clip(m 1 1)", {Tag{Clip{false, ClipDrawing{1, "m 1 1"}}}}},
      {"\\clip(1,2,3)", {}},
      {"\\fn0", {Tag{FontName{std::nullopt}}}},
      {"\\fnArial Bold", {Tag{FontName{"Arial Bold"}}}},
      {"\\fn", {Tag{FontName{std::nullopt}}}},
      {"\\r", {Tag{Reset{std::nullopt}}}},
      {"\\rAlt", {Tag{Reset{"Alt"}}}},
      {"\\kf50\\ko20\\K10\\k5\\kt100",
       {Tag{Karaoke{KaraokeKind::Fill, 50.0}}, Tag{Karaoke{KaraokeKind::OutlineOnly, 20.0}},
        Tag{Karaoke{KaraokeKind::Fill, 10.0}}, Tag{Karaoke{KaraokeKind::Basic, 5.0}}, Tag{KaraokeStart{100.0}}}},
      {"\\p-1", {Tag{DrawMode{0}}}},
      {"\\p2", {Tag{DrawMode{2}}}},
      {"\\an", {Tag{Alignment{0}}}},
      {"\\an8", {Tag{Alignment{8}}}},
      {"\\a6", {Tag{LegacyAlignment{6}}}},
      {"\\xyz5\\b1", {Tag{Bold{1}}}},
      {" \\b1", {Tag{Bold{1}}}},
      {"\\ b1", {Tag{Bold{1}}}},
      {"\\b", {Tag{Bold{std::nullopt}}}},
      {"\\alpha&H80&\\3a&HFF&", {Tag{AlphaAll{128}}, Tag{Alpha{2, 255}}}},
      {"\\bord2.5\\xbord1\\ybord\\shad3\\xshad-1\\yshad2",
       {Tag{Border{2.5}}, Tag{BorderX{1.0}}, Tag{BorderY{std::nullopt}}, Tag{Shadow{3.0}}, Tag{ShadowX{-1.0}},
        Tag{ShadowY{2.0}}}},
      {"\\be1.5\\blur2\\fax0.1\\fay-0.2", {Tag{BlurEdges{1.5}}, Tag{Blur{2.0}}, Tag{ShearX{0.1}}, Tag{ShearY{-0.2}}}},
      {"\\frx10\\fry20\\frz30\\fr40", {Tag{RotateX{10.0}}, Tag{RotateY{20.0}}, Tag{RotateZ{30.0}}, Tag{RotateZ{40.0}}}},
      {"\\org(5,6)\\pbo-3\\q2\\fe1\\s1\\u0\\i1",
       {Tag{Origin{5, 6}}, Tag{BaselineOffset{-3.0}}, Tag{WrapStyle{2}}, Tag{FontEncoding{1}}, Tag{StrikeOut{1}},
        Tag{Underline{0}}, Tag{Italic{1}}}},
      // Empty arguments are dropped; the ninth and later are ignored.
      {"\\pos(1,,2)", {Tag{Position{1, 2}}}},
      {"\\fade( 1 , 2 , 3 , 4 , 5 , 6 , 7 , 8 , 9 )", {}},
      // A head directly followed by "(" or a backslash makes no tag.
      {"\\(5)\\\\b1", {Tag{Bold{1}}}},
  };
  // The block is printed on a mismatch, since the loop alone would not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(block(c.block), c.want) << c.block;
}

TEST(AssTags, ColourAndAlphaReaders) {
  EXPECT_EQ(tags::parse_color_tag("&H0000FF&"), 0xFF000000u);
  // The leading H, & and H are all skipped; the digits left are 00FF00, so green lands in the
  // second byte.
  EXPECT_EQ(tags::parse_color_tag("H&H00FF00"), 0x00FF0000u);
  // A lower-case h is not skipped, so no hex digit is read and the value is 0.
  EXPECT_EQ(tags::parse_color_tag("&hFF"), 0u);
  EXPECT_EQ(tags::parse_alpha_tag("&H80&"), 128);
  EXPECT_EQ(tags::parse_alpha_tag("&HFF&"), 255);
}

// Count the depth of nested Transform lists.
int depth_of(const std::vector<Tag>& tags) {
  // A list without a Transform has depth 0, and each level around it adds one.
  int d = 0;
  for (const auto& t : tags)
    if (auto* tr = std::get_if<Transform>(&t.v)) d = std::max(d, 1 + depth_of(tr->tags));
  return d;
}

TEST(AssTags, DeepTransformNestingIsCapped) {
  std::string deep;
  // None of the 30000 parentheses is closed, so a transform must also be accepted when it runs to
  // the end of the block.
  for (int i = 0; i < 30000; ++i) deep += "\\t(";
  deep += "\\b1";
  auto items = tags::parse_event_text("{" + deep + "}x");
  ASSERT_EQ(items.size(), 2u);
  const auto& t = std::get<item::Tags>(items[0].v).tags;
  // depth_of counts the outermost Transform as 1, so the expected depth is one more than the cap.
  EXPECT_EQ(depth_of(t), tags::kMaxTransformDepth + 1);

  std::string shallow = "\\t(\\t(\\t(\\b1)))";
  EXPECT_EQ(depth_of(block(shallow)), 3);
}

TEST(AssTags, UnclosedBracesStayLinear) {
  // Each "{" would otherwise search the whole rest for a "}".
  std::string hostile(200000, '{');
  auto items = tags::parse_event_text(hostile);
  // The braces must end up in one text item, not one item each, and the size shows that none was
  // lost.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<item::Text>(items[0].v).text.size(), hostile.size());
}

}  // namespace
}  // namespace player::parsers::ass
