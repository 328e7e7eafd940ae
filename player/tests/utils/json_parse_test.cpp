/*
 * Checks the JSON parser: the values it builds, the exact text and position of its errors, and its
 * options for depth and byte order marks. parse returns either a value tree, which the tests walk
 * through typed accessors and find, or an error, which most tables compare as text through
 * error_of. Lines count from 1, and a column is the number of bytes read on the line, so an error
 * at end of input points at the last byte, or at column 0 just after a newline.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "utils/json.h"

namespace player::json {
namespace {

std::string error_of(std::string_view text, ParseOptions o = {}) {
  auto r = parse(text, o);
  // A marker that no error text equals, so an unexpected success shows up as a plain mismatch.
  if (r.ok()) return "<ok>";
  return r.error().full();
}

TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // An integer becomes Int if it fits in 64 signed bits, UInt if it fits only unsigned, and Float
  // beyond that. So 2^63 - 1 is Int, 2^63 is UInt and 2^64 is Float. A fraction or an exponent
  // gives Float even for a whole value.
  const Case cases[] = {
      {"1", Kind::Int},
      {"-1", Kind::Int},
      {"1.0", Kind::Float},
      {"1e3", Kind::Float},
      {"-0", Kind::Float},  // "-0" is not an integer
      {"0", Kind::Int},
      {"9223372036854775807", Kind::Int},
      {"9223372036854775808", Kind::UInt},
      {"18446744073709551615", Kind::UInt},
      {"18446744073709551616", Kind::Float},
      {"-9223372036854775808", Kind::Int},
      {"-9223372036854775809", Kind::Float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().full();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_uint(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->as_int(), INT64_MIN);
  EXPECT_EQ(parse("1e3")->as_float(), 1000.0);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(parse("-0")->as_float()));
}

TEST(JsonParse, Structure) {
  auto v = parse(R"( {"a": [1, "x", null, true, {"b": {}}], "c": -2.5} )");
  ASSERT_TRUE(v.ok()) << v.error().full();
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 2u);
  // Members are stored as pairs in source order, so they can be reached by index as well as by
  // find.
  EXPECT_EQ(o[0].first, "a");
  EXPECT_EQ(o[1].first, "c");
  const Array& a = o[0].second.as_array();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[1].as_string(), "x");
  EXPECT_TRUE(a[2].is_null());
  EXPECT_TRUE(a[3].as_bool());
  EXPECT_TRUE(a[4].find("b")->as_object().empty());
  EXPECT_EQ(v->find("c")->as_float(), -2.5);
  EXPECT_EQ(v->find("zz"), nullptr);
}

TEST(JsonParse, StringsAndEscapes) {
  EXPECT_EQ(parse(R"("a\"\\\/\b\f\n\r\t")")->as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(parse(R"("\u00e9\u20ac")")->as_string(), "\xC3\xA9\xE2\x82\xAC");
  // The two escapes are one surrogate pair for U+1F600, which must come out as a single four-byte
  // UTF-8 sequence, not as two encoded halves.
  EXPECT_EQ(parse(R"("\ud83d\ude00")")->as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(parse("\"\xC3\xA9\"")->as_string(), "\xC3\xA9");
  // The explicit length is needed, since a string built from the literal alone would end at the
  // NUL.
  EXPECT_EQ(parse(R"("\u0000")")->as_string(), std::string(1, '\0'));
}

TEST(JsonParse, SyntaxErrorTexts) {
  struct Case {
    // A std::string, not a char pointer, because some inputs contain NUL bytes and need their full
    // length.
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{ ", "EOF while parsing an object at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tr", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      // The lexer stops at a NUL byte; what follows still counts.
      {std::string("123\0garbage", 11), "trailing characters at line 1 column 4"},
      {std::string("{\"a\":1}\0{\"b\":", 14), "trailing characters at line 1 column 8"},
      {std::string("[1]\0]]]", 7), "trailing characters at line 1 column 4"},
      {std::string("[1] \0", 5), "trailing characters at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[}", "expected value at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul!", "expected ident at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1 \"x", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\",1}", "expected `:` at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"[-01]", "invalid number at line 1 column 4"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1, -1e999]", "number out of range at line 1 column 10"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << "input: " << c.text;
}

TEST(JsonParse, InvalidUtf8AndSurrogates) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},     // cut sequence
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"}, // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},  // encoded surrogate
      {"{\"k\xFE\":1}", "invalid unicode code point at line 1 column 4"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\xFF", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << "input: " << c.text;
}

TEST(JsonParse, DuplicateKeysAtAnyDepth) {
  // The position is the closing quote of the repeated key, so the error comes before its value is
  // read.
  EXPECT_EQ(error_of(R"({"id":5,"type":"show","id":6})"), "duplicate field `id` at line 1 column 26");
  EXPECT_EQ(error_of(R"({"a":[{"x":1},{"x":1,"y":2,"x":3}]})"), "duplicate field `x` at line 1 column 30");
  EXPECT_EQ(error_of("{\"a\":{\"b\":{\"c\":1,\n  \"c\":2}}}"), "duplicate field `c` at line 2 column 5");
  // Same key in sibling objects is fine.
  EXPECT_TRUE(parse(R"([{"a":1},{"a":2}])").ok());
  // Large objects switch to an index; duplicates are still caught.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse(big + "\"last\":0}").ok());
  // k7 is one of the first keys and k99 the last of the hundred, so the check must know early and
  // late keys alike. Only the start of the text is compared, which leaves the position out.
  EXPECT_EQ(error_of(big + "\"k7\":0}").substr(0, 20), "duplicate field `k7`");
  EXPECT_EQ(error_of(big + "\"k99\":0}").substr(0, 21), "duplicate field `k99`");
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(128)).ok());
  // 128 levels are allowed by default, and the 129th opening bracket is the one refused.
  EXPECT_EQ(error_of(nested(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_TRUE(parse(nested(3), {.max_depth = 3}).ok());
  // Objects and arrays share one count: the outer object, the array and the inner object make
  // three levels, and the third opens at column 7.
  EXPECT_EQ(error_of("{\"a\":[{}]}", {.max_depth = 2}), "recursion limit exceeded at line 1 column 7");
  // Deep input far past the limit fails cleanly, never overflowing the stack.
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonParse, ByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  // Without the option, a leading mark is an ordinary byte that can't start a value.
  EXPECT_EQ(error_of(bom + "{}"), "expected value at line 1 column 1");
  EXPECT_TRUE(parse(bom + "{}", {.skip_bom = true}).ok());
  EXPECT_TRUE(parse(bom + bom + bom + " {}", {.skip_bom = true}).ok());
  EXPECT_TRUE(parse("{}", {.skip_bom = true}).ok());
  // Positions count from after the marks.
  EXPECT_EQ(error_of(bom + "[x]", {.skip_bom = true}), "expected value at line 1 column 2");
  // A mark elsewhere is just a bad byte.
  EXPECT_EQ(error_of("[" + bom + "]"), "expected value at line 1 column 2");
  // The first two bytes of a mark alone are refused like any other bad byte.
  EXPECT_EQ(error_of("\xEF\xBB"), "expected value at line 1 column 1");
}

TEST(JsonParse, PositionsOnMultiLineInput) {
  const std::string text =
      "{\n"
      "  \"name\": \"abc\",\n"
      "  \"n\": 12,\n"
      "  \"list\": [\n"
      "    1.5\n"
      "  ],\n"
      "  \"obj\": {}\n"
      "}";
  auto v = parse(text);
  ASSERT_TRUE(v.ok()) << v.error().full();
  // A string or number is placed at its last byte: "abc" with its quotes fills columns 11 to 15.
  EXPECT_EQ(v->find("name")->position(), (Position{2, 15}));
  EXPECT_EQ(v->find("n")->position(), (Position{3, 9}));
  // A number followed directly by a newline ends on its own line.
  EXPECT_EQ(v->find("list")->as_array()[0].position(), (Position{5, 7}));
  // A container's position is the column just before its opening bracket, which stands at column
  // 11 here. end_position is the closing bracket itself.
  EXPECT_EQ(v->find("list")->position(), (Position{4, 10}));
  EXPECT_EQ(v->find("list")->end_position(), (Position{6, 3}));
  EXPECT_EQ(v->find("obj")->position(), (Position{7, 9}));
  EXPECT_EQ(v->end_position(), (Position{8, 1}));
  EXPECT_EQ(error_of("[\n1,\n  2\n  3]"), "expected `,` or `]` at line 4 column 3");
  EXPECT_EQ(error_of("{\n\"a\": 1,\n}"), "trailing comma at line 3 column 1");
  EXPECT_EQ(error_of("[1,\n"), "EOF while parsing a value at line 2 column 0");
  EXPECT_EQ(error_of("\r\n\t x"), "expected value at line 2 column 3");
}

TEST(JsonParse, ReadErrorWrapping) {
  auto r = parse("{");
  ASSERT_FALSE(r.ok());
  // The short form puts the source's name in front of the parser's message, and full() joins the
  // two with a colon.
  Error one = read_error("state.json", r.error());
  EXPECT_EQ(one.full(), "parsing JSON from state.json: EOF while parsing an object at line 1 column 1");
  // The longer form also quotes the text that failed to parse. It appears in what(), the outer
  // message, while root() still gives the parser's own.
  Error two = read_error("/api/item/5", "{", r.error());
  EXPECT_EQ(two.what(), "parsing JSON from /api/item/5: {");
  EXPECT_EQ(two.root(), "EOF while parsing an object at line 1 column 1");
}

}  // namespace
}  // namespace player::json
