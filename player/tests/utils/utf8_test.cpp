/*
 * Checks UTF-8 validation, decoding, counting, repair, truncation and encoding. Positions and
 * lengths are in bytes, while char_count and truncate_chars work in units, where a unit is one
 * character or one malformed piece that lossy would replace by a single U+FFFD.
 */
#include <string>

#include <gtest/gtest.h>

#include "utils/utf8.h"

namespace player {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string text;
    // Byte offset where the first bad sequence starts, not where it breaks off: for "a\xC3" that
    // is 1, although the text ends at 2. A valid text gives npos.
    size_t first_invalid;
  };
  const size_t ok = std::string_view::npos;
  const Case cases[] = {
      {"", ok},
      {"abc", ok},
      {"\xC3\xA9", ok},
      {"\xE2\x82\xAC", ok},
      {"\xF0\x9F\x98\x80", ok},
      {"\xF4\x8F\xBF\xBF", ok},      // U+10FFFF
      {"a\x80", 1},                  // lone continuation
      {"a\xC3", 1},                  // cut at the end
      {"\xC3(", 0},
      {"\xC0\x80", 0},               // overlong NUL
      {"\xE0\x80\x80", 0},           // overlong
      {"\xED\xA0\x80", 0},           // surrogate D800
      {"\xF4\x90\x80\x80", 0},       // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"ok\xFF", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::first_invalid(c.text), c.first_invalid) << c.text;
    EXPECT_EQ(utf8::valid(c.text), c.first_invalid == ok) << c.text;
  }
}

TEST(Utf8, DecodeAndCount) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const char32_t want[] = {U'a', 0xE9, 0x20AC, 0x1F600};
  size_t pos = 0;
  for (char32_t cp : want) {
    auto d = utf8::decode_next(s, pos);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.code_point, cp);
    // decode_next does not move the position itself; the caller adds the length. The four
    // characters take 1, 2, 3 and 4 bytes, so the loop ends at 10.
    pos += d.length;
  }
  EXPECT_EQ(pos, s.size());
  EXPECT_EQ(utf8::char_count(s), 4u);
  // One replacement per maximal subpart: E2 82 then 'x' gives two units.
  auto d = utf8::decode_next("\xE2\x82x", 0);
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.length, 2u);
  EXPECT_EQ(utf8::char_count("\xE2\x82x"), 2u);
  EXPECT_EQ(utf8::lossy("a\xE2\x82x\xFF"), "a\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(utf8::lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  EXPECT_EQ(utf8::truncate_chars(s, 0), "");
  EXPECT_EQ(utf8::truncate_chars(s, 1), "a");
  EXPECT_EQ(utf8::truncate_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8::truncate_chars(s, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf8::truncate_chars(s, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8::truncate_chars(s, 5), s);
  EXPECT_EQ(utf8::truncate_chars(s, 50), s);
  // A cut sequence at the end stays whole-or-nothing: it counts as one unit.
  EXPECT_EQ(utf8::truncate_chars("ab\xF0\x9F", 2), "ab");
  EXPECT_EQ(utf8::truncate_chars("ab\xF0\x9F", 3), "ab\xF0\x9F");
}

TEST(Utf8, Append) {
  std::string out;
  // The last two are no valid characters, a surrogate and a value past U+10FFFF; each is appended
  // as U+FFFD, so the output stays valid UTF-8.
  for (char32_t cp : {U'A', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800}, char32_t{0x110000}})
    utf8::append(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace player
