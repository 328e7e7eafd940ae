/*
 * Checks the JSON text that Writer produces and that parse reads it back to the same value. Calls
 * on a Writer chain, the writer itself puts in commas, colons and indentation, and str or take
 * hands over the text. The first tests cover single numbers and strings, the later ones nested
 * containers and whole values sent through to_string and parse again.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "utils/json.h"
#include "utils/json_writer.h"

namespace player::json {
namespace {

std::string f32(float f) { return Writer().write_f32(f).take(); }
std::string f64(double d) { return Writer().write_f64(d).take(); }

TEST(JsonWriter, FloatSpellings) {
  struct Case32 {
    float v;
    const char* text;
  };
  // Plain digits give way to an exponent at the ends of a range: for float, 1e-6 and 1e12 are
  // still written out while 1e-7 and 1e13 are not. A whole number in plain digits keeps ".0",
  // without which the reader would take it for an integer.
  const Case32 c32[] = {
      {0.35f, "0.35"}, {1.0f, "1.0"},     {0.0f, "0.0"},       {-0.0f, "-0.0"},      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"}, {0.1f, "0.1"}, {-2.5f, "-2.5"},     {100.0f, "100.0"},    {1e12f, "1000000000000.0"}, {1e13f, "1e13"},
      {1e14f, "1e14"}, {1.5e20f, "1.5e20"}, {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& c : c32) EXPECT_EQ(f32(c.v), c.text) << c.text;
  struct Case64 {
    double v;
    const char* text;
  };
  // The range differs for double: 1e-5 and 1e15 are still written out, 1e-6 and 1e16 are not.
  const Case64 c64[] = {
      {0.35, "0.35"},   {1.0, "1.0"},         {0.1 + 0.2, "0.30000000000000004"}, {1e-5, "0.00001"},
      {1e-6, "1e-6"},   {1.25e-6, "1.25e-6"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {123.456, "123.456"}, {-1e300, "-1e300"}, {5e-324, "5e-324"},
  };
  for (const auto& c : c64) EXPECT_EQ(f64(c.v), c.text) << c.text;
  // JSON has no spelling for these.
  EXPECT_EQ(f32(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(f64(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f64(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, FloatsReadBackExactly) {
  const float floats[] = {0.35f, 1e-7f, 3.14159274f, 1.17549435e-38f, 123456.789f, 7.0e-45f};
  for (float f : floats) {
    auto v = parse(f32(f));
    ASSERT_TRUE(v.ok());
    // The parsed number is a double, so it is narrowed before the comparison. The match must be
    // exact, down to subnormals such as 7.0e-45f.
    EXPECT_EQ(static_cast<float>(v->as_float()), f) << f32(f);
  }
  const double doubles[] = {0.1, 1.0 / 3.0, 2.2250738585072014e-308, 1.7976931348623157e308, 4.35};
  for (double d : doubles) {
    auto v = parse(f64(d));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->as_float(), d) << f64(d);
  }
}

TEST(JsonWriter, StringEscapes) {
  // Only the quote and the backslash are escaped here; JSON allows a bare slash, and it stays as
  // it is.
  EXPECT_EQ(Writer().write_string("a\"b\\c/d").take(), R"("a\"b\\c/d")");
  EXPECT_EQ(Writer().write_string("\b\f\n\r\t\x01\x1f\x7f").take(), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"");
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be empty.
  EXPECT_EQ(Writer().write_string(std::string("\0x", 2)).take(), "\"\\u0000x\"");
  EXPECT_EQ(Writer().write_string("\xC3\xA9\xF0\x9F\x98\x80").take(), "\"\xC3\xA9\xF0\x9F\x98\x80\"");
  // Invalid UTF-8 would make the text unreadable: replaced by U+FFFD.
  EXPECT_EQ(Writer().write_string("a\xFF" "b\xC3").take(), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(JsonWriter, CompactAndPretty) {
  Writer c;
  c.begin_object()
      .key("username").write_null()
      .key("token").begin_object().key("access_expires_at").write_i64(-5).key("x").write_u64(UINT64_MAX).end_object()
      .key("pending_revoke").begin_array().end_array()
      .key("list").begin_array().write_bool(true).write_string("s").end_array()
      .end_object();
  EXPECT_EQ(c.str(),
            R"({"username":null,"token":{"access_expires_at":-5,"x":18446744073709551615},)"
            R"("pending_revoke":[],"list":[true,"s"]})");

  // The flag turns on indentation by two spaces per level. Empty containers stay on one line, and
  // there is no newline after the last bracket.
  Writer p(true);
  p.begin_object()
      .key("device_id").write_string("abc")
      .key("volume").write_f32(0.35f)
      .key("empty").begin_object().end_object()
      .key("list").begin_array().write_i64(1).begin_array().write_i64(2).end_array().end_array()
      .end_object();
  EXPECT_EQ(p.str(),
            "{\n"
            "  \"device_id\": \"abc\",\n"
            "  \"volume\": 0.35,\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [\n"
            "      2\n"
            "    ]\n"
            "  ]\n"
            "}");
  EXPECT_EQ(Writer(true).begin_array().end_array().take(), "[]");
  EXPECT_EQ(Writer(true).write_i64(3).take(), "3");
}

TEST(JsonWriter, ValueRoundTrips) {
  const char* texts[] = {
      R"({"a":[1,-2,18446744073709551615,1.5,1.0,-0.0,"x\n",null,true,false],"b":{"c":{}},"d":[]})",
      R"([{"z":1,"a":2}])",  // insertion order, not sorted
      R"("\u00e9\u001b")",
  };
  for (const char* t : texts) {
    auto v = parse(t);
    ASSERT_TRUE(v.ok()) << t;
    const std::string compact = to_string(*v);
    auto again = parse(compact);
    ASSERT_TRUE(again.ok()) << compact;
    EXPECT_EQ(*again, *v) << compact;
    auto from_pretty = parse(to_string(*v, true));
    ASSERT_TRUE(from_pretty.ok());
    EXPECT_EQ(*from_pretty, *v);
  }
  EXPECT_EQ(to_string(*parse(texts[0])), texts[0]);
  Value built(Object{{"n", 1}, {"f", 2.5}, {"s", "x"}, {"a", Array{true, nullptr}}});
  EXPECT_EQ(to_string(built), R"({"n":1,"f":2.5,"s":"x","a":[true,null]})");
}

}  // namespace
}  // namespace player::json
