/*
 * Pins down how typed reads from a parsed JSON object succeed or fail, down to the error text and
 * its column. A text goes through parse, an ObjectReader is laid over the result, and required,
 * optional or with_default then turn one field into a C++ type or an error. The type rules run
 * through read_v, which reduces a read to one string so that success and failure compare alike.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/json.h"

namespace player::json {
namespace {

// Reads field "v" of the one-line object {"v":<value>} as T.
template <typename T>
std::string read_v(const std::string& value) {
  // The prefix {"v": fills columns 1 to 5, so a value of n characters ends at column 5 + n: 1.5
  // ends at column 8. Changing this wrapper shifts the columns expected by both type-rule tests.
  auto doc = parse("{\"v\":" + value + "}");
  if (!doc.ok()) return "parse: " + doc.error().full();
  auto r = ObjectReader(*doc).required<T>("v");
  if (!r.ok()) return r.error().full();
  return "ok";
}

// The spelling decides, not the numeric value: 1.0 and 1e3 are whole but refused as floating
// point, and -0 turns into the float -0.0. An integer too large for 64 bits also becomes a float,
// so 2^64 is reported as an invalid type, while 2^32 read as u32 is an invalid value.
TEST(JsonReader, IntegerRules) {
  struct Case {
    const char* value;
    // Expected result per target type; the loop skips a combination whose text is empty. The
    // column is that of a scalar's last character, but for a sequence or map it is the one before
    // the opening bracket, hence 5 for [1] and {}.
    std::string u32, i32, u64, i64;
  };
  // Columns: after the value, which starts at column 6.
  const Case cases[] = {
      {"1", "ok", "ok", "ok", "ok"},
      {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 8",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 8",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 8",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 8"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 8", "", "", ""},
      {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 8", "", "", ""},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7", "", "", ""},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 7", "ok",
       "invalid value: integer `-1`, expected u64 at line 1 column 7", "ok"},
      {"4294967295", "ok", "invalid value: integer `4294967295`, expected i32 at line 1 column 15", "ok", "ok"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 15", "", "ok", "ok"},
      {"-2147483648", "", "ok", "", "ok"},
      {"-2147483649", "", "invalid value: integer `-2147483649`, expected i32 at line 1 column 16", "", "ok"},
      {"18446744073709551615", "", "", "ok",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 25"},
      {"18446744073709551616", "", "", "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 25", ""},
      {"\"x\"", "invalid type: string \"x\", expected u32 at line 1 column 8", "", "", ""},
      {"null", "invalid type: null, expected u32 at line 1 column 9", "", "", ""},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 9", "", "", ""},
      {"[1]", "invalid type: sequence, expected u32 at line 1 column 5", "", "", ""},
      {"{}", "invalid type: map, expected u32 at line 1 column 5", "", "", ""},
  };
  for (const auto& c : cases) {
    if (!c.u32.empty()) {
      EXPECT_EQ(read_v<uint32_t>(c.value), c.u32) << c.value;
    }
    if (!c.i32.empty()) {
      EXPECT_EQ(read_v<int32_t>(c.value), c.i32) << c.value;
    }
    if (!c.u64.empty()) {
      EXPECT_EQ(read_v<uint64_t>(c.value), c.u64) << c.value;
    }
    if (!c.i64.empty()) {
      EXPECT_EQ(read_v<int64_t>(c.value), c.i64) << c.value;
    }
  }
}

TEST(JsonReader, OtherTypeRules) {
  EXPECT_EQ(read_v<bool>("true"), "ok");
  EXPECT_EQ(read_v<bool>("null"), "invalid type: null, expected a boolean at line 1 column 9");
  EXPECT_EQ(read_v<bool>("\"true\""), "invalid type: string \"true\", expected a boolean at line 1 column 11");
  EXPECT_EQ(read_v<bool>("0"), "invalid type: integer `0`, expected a boolean at line 1 column 6");
  EXPECT_EQ(read_v<std::string>("\"\""), "ok");
  EXPECT_EQ(read_v<std::string>("5"), "invalid type: integer `5`, expected a string at line 1 column 6");
  EXPECT_EQ(read_v<std::string>("null"), "invalid type: null, expected a string at line 1 column 9");
  EXPECT_EQ(read_v<float>("1"), "ok");
  EXPECT_EQ(read_v<float>("-2.5e-3"), "ok");
  EXPECT_EQ(read_v<float>("\"1\""), "invalid type: string \"1\", expected f32 at line 1 column 8");
  // Past the float range: an error, not infinity; the largest float still reads.
  for (const char* big : {"1e39", "-1e39", "3.5e38"})
    EXPECT_NE(read_v<float>(big).find("expected f32"), std::string::npos) << big;
  // Just under the float maximum of about 3.4028235e38, so the range check must let it pass; 1e39
  // below is past float but well inside double.
  EXPECT_EQ(read_v<float>("3.4028234e38"), "ok");
  EXPECT_EQ(read_v<double>("1e39"), "ok");
  EXPECT_EQ(read_v<double>("null"), "invalid type: null, expected f64 at line 1 column 9");
  EXPECT_EQ(read_v<Value>("null"), "ok");
  EXPECT_EQ(read_v<std::vector<int32_t>>("[1,2]"), "ok");
  // A bad element is reported with its own type and position: in [1,null] the null covers columns
  // 9 to 12, so the error says i32 and column 12.
  EXPECT_EQ(read_v<std::vector<int32_t>>("[1,null]"), "invalid type: null, expected i32 at line 1 column 12");
  EXPECT_EQ(read_v<std::vector<int32_t>>("[1,2.5]"), "invalid type: floating point `2.5`, expected i32 at line 1 column 11");
  EXPECT_EQ(read_v<std::vector<std::string>>("\"a\""), "invalid type: string \"a\", expected a sequence at line 1 column 8");
  EXPECT_EQ(read_v<std::string>("\"a\\\"b\\n\""), "ok");
  EXPECT_EQ(read_v<uint32_t>("\"a\\\"b\\n\\u0001\""),
            "invalid type: string \"a\\\"b\\n\\u{1}\", expected u32 at line 1 column 19");
}

TEST(JsonReader, Values) {
  auto doc = parse(R"({"b":true,"s":"x","f":0.5,"i":-3,"u":7,"l":[[1],[2,3]],"n":null})");
  ASSERT_TRUE(doc.ok());
  ObjectReader r(*doc);
  EXPECT_TRUE(*r.required<bool>("b"));
  EXPECT_EQ(*r.required<std::string>("s"), "x");
  EXPECT_FLOAT_EQ(*r.required<float>("f"), 0.5f);
  EXPECT_DOUBLE_EQ(*r.required<double>("i"), -3.0);
  EXPECT_EQ(*r.required<int32_t>("i"), -3);
  EXPECT_EQ(*r.required<uint32_t>("u"), 7u);
  EXPECT_EQ(*r.required<std::vector<std::vector<int64_t>>>("l"), (std::vector<std::vector<int64_t>>{{1}, {2, 3}}));
  EXPECT_TRUE(r.required<Value>("n")->is_null());
  // The left side was parsed far along a longer line and the right side on its own, so their
  // columns differ; equality must ignore positions.
  EXPECT_EQ(*r.required<Value>("l"), parse("[[1],[2,3]]").value());
}

// Three ways to treat a gap: required fails on a missing field and on null, optional turns both
// into nullopt, and with_default fills in only for a missing field, so null is still an error
// there.
TEST(JsonReader, RequiredOptionalDefault) {
  auto doc = parse(R"({"name":"abcd","n":null})");
  ASSERT_TRUE(doc.ok());
  ObjectReader r(*doc);
  // A missing field has no position of its own, so the closing brace at column 24 is reported; the
  // null that is present ends at column 23.
  EXPECT_EQ(r.required<int32_t>("id").error().full(), "missing field `id` at line 1 column 24");
  EXPECT_EQ(r.required<int32_t>("n").error().full(), "invalid type: null, expected i32 at line 1 column 23");
  EXPECT_EQ(*r.optional<int32_t>("id"), std::nullopt);
  EXPECT_EQ(*r.optional<int32_t>("n"), std::nullopt);
  EXPECT_EQ(*r.optional<std::string>("name"), std::optional<std::string>("abcd"));
  EXPECT_EQ(r.optional<int32_t>("name").error().full(),
            "invalid type: string \"abcd\", expected i32 at line 1 column 14");
  EXPECT_EQ(*r.with_default<int32_t>("id", 9), 9);
  EXPECT_EQ(r.with_default<int32_t>("n", 9).error().full(), "invalid type: null, expected i32 at line 1 column 23");
  EXPECT_EQ(*r.with_default<std::string>("name", ""), "abcd");
  ASSERT_TRUE(r.field("n").ok());
  EXPECT_TRUE((*r.field("n"))->is_null());
  EXPECT_EQ(r.field("x").error().full(), "missing field `x` at line 1 column 24");

  auto small = parse(R"({"name":"abcd"})");
  EXPECT_EQ(ObjectReader(*small).required<int32_t>("id").error().full(), "missing field `id` at line 1 column 15");
}

TEST(JsonReader, NotAnObject) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[1]", "invalid type: sequence, expected a map at line 1 column 0"},
      {" \"x\"", "invalid type: string \"x\", expected a map at line 1 column 4"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {"4", "invalid type: integer `4`, expected a map at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    // The constructor returns nothing to check, so the reader keeps the error and the reads below
    // give it back unchanged. Even optional passes it on instead of answering nullopt.
    ObjectReader r(*doc);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().error().full(), c.error);
    EXPECT_EQ(r.required<int32_t>("id").error().full(), c.error);
    EXPECT_EQ(r.optional<int32_t>("id").error().full(), c.error);
  }
  auto doc = parse(R"({"info": "4K"})");
  ObjectReader nested(*doc->find("info"), "struct MediaInfo");
  EXPECT_EQ(nested.status().error().full(), "invalid type: string \"4K\", expected struct MediaInfo at line 1 column 13");
}

TEST(JsonReader, ModelErrorHelpers) {
  auto doc = parse("[7]");
  // A length error points at the end of the sequence, column 3, where a type error would point
  // before its start.
  EXPECT_EQ(invalid_length(*doc, 2, "struct MediaItem with 18 elements").full(),
            "invalid length 2, expected struct MediaItem with 18 elements at line 1 column 3");
  EXPECT_EQ(error_after(doc->as_array()[0], "bad timestamp \"x\"").full(), "bad timestamp \"x\" at line 1 column 2");
  // Values built in code have no position.
  EXPECT_EQ(invalid_type(Value(1.5), "u32").full(), "invalid type: floating point `1.5`, expected u32");
  // 1e300 is spelled without an exponent: 301 digits, then ".0" and the closing backtick.
  EXPECT_EQ(unexpected(Value(1e300)).size(), std::string("floating point `").size() + 301 + 2 + 1);
  EXPECT_EQ(unexpected(Value(1e-7)), "floating point `0.0000001`");
  EXPECT_EQ(debug_quote("a\"\\\x1b\t"), "\"a\\\"\\\\\\u{1b}\\t\"");
}

}  // namespace
}  // namespace player::json
