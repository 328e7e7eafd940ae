/*
 * Tests the small readers and text helpers that the models are built from, one at a time and
 * without a whole answer around them. `doc` parses a JSON literal, and the reader under test turns
 * that value into a time, a text-or-integer or a yes/no result. Positions in errors come from the
 * parsed value, so they can be checked even for these single values. The remaining tests cover
 * matching, encoding and labels on plain strings.
 */
#include <gtest/gtest.h>

#include "api/models/api_models_fields.h"

using namespace api::models;
using namespace std::chrono;
namespace json = player::json;

namespace {

// A parse failure is recorded, but the value is still taken afterwards, so the text must be valid
// JSON.
json::Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return std::move(v).value();
}

constexpr auto kNoon = sys_days{year{2024} / 5 / 1} + hours{12};

}  // namespace

TEST(DeUtc, ReadsBothFormsAsUtc) {
  // Four spellings of one instant: with `Z`, with an offset, with neither, and with outer spaces.
  // 14:00 at +02:00 less two hours is noon.
  for (const char* text : {R"("2024-05-01T12:00:00Z")", R"("2024-05-01T14:00:00+02:00")",
                           R"("2024-05-01T12:00:00")", R"("  2024-05-01T12:00:00Z ")"}) {
    auto r = de_utc(doc(text));
    // The message is evaluated only when the assertion fails, so `error()` is not called on a good
    // result.
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().what();
    EXPECT_EQ(r.value(), kNoon) << text;
  }
  // The digits after the point are a fraction of a second, so `.250` is 250 milliseconds.
  auto quarter = de_utc(doc(R"("2024-05-01T12:00:00.250")"));
  ASSERT_TRUE(quarter.ok());
  EXPECT_EQ(quarter.value(), kNoon + milliseconds{250});
}

TEST(DeUtc, Failures) {
  // A date alone and a space in place of the `T` are both refused. The error quotes the text
  // before trimming and with its quotes escaped again. The column is the closing quote in the
  // source: the third case is 8 characters long, counting the backslash.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"("2024-05-01")", "bad timestamp \"2024-05-01\" at line 1 column 12"},
      {R"("2024-05-01 12:00:00")", "bad timestamp \"2024-05-01 12:00:00\" at line 1 column 21"},
      {R"(" x\"y ")", "bad timestamp \" x\\\"y \" at line 1 column 8"},
      {"null", "invalid type: null, expected a string at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = de_utc(doc(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().what(), c.error);
  }
}

// Lenient only about content: `null`, empty or unreadable text gives no time, but a number is the
// wrong JSON type and still fails.
TEST(DeUtcOrNull, AbsentForNullAndUnreadableText) {
  for (const char* text : {"null", R"("")", R"("never")"}) {
    auto r = de_utc_or_null(doc(text));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_FALSE(r.value().has_value()) << text;
  }
  auto r = de_utc_or_null(doc(R"("2024-05-01T12:00:00Z")"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), kNoon);
  EXPECT_FALSE(de_utc_or_null(doc("17")).ok());
}

// Text stays text: `"12"` is not turned into the number 12. `null` is a success with no value.
TEST(StrOrIntReader, Table) {
  EXPECT_EQ(de_str_or_int(doc(R"("12")")).value(), StrOrInt(std::string("12")));
  EXPECT_EQ(de_str_or_int(doc("12")).value(), StrOrInt(int64_t{12}));
  EXPECT_EQ(de_str_or_int(doc("-3")).value(), StrOrInt(int64_t{-3}));
  EXPECT_FALSE(de_str_or_int(doc("null")).value().has_value());
  // `12.0` and `1e3` are whole in value but written as floating point, so they do not count as
  // integers. The long number is beyond the signed 64-bit range.
  for (const char* text : {"12.0", "true", "1e3", "18446744073709551615", "[]", "{}"}) {
    auto r = de_str_or_int(doc(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().root(), r.error().what());
    EXPECT_TRUE(r.error().what().starts_with("data did not match any variant of untagged enum StrOrInt"))
        << r.error().what();
  }
}

TEST(Normalize, KeepsLowerCasedAlphanumerics) {
  EXPECT_EQ(normalize("Mac OS X"), "macosx");
  EXPECT_EQ(normalize(" Electron\t"), "electron");
  EXPECT_EQ(normalize("Ünïcode-Ω 42!"), "ünïcodeω42");
  EXPECT_EQ(normalize("İ"), "i\xCC\x87");  // full mapping: two characters
  EXPECT_EQ(normalize("a\x01•b"), "ab");
}

// Searches for the second text inside the first and folds only A to Z. `Ä` and `ä` are different
// bytes and do not match. The digit 0 and the letter O stay distinct, which tells `Web0S` from
// `WebOS`.
TEST(Has, AsciiCaseOnly) {
  const std::string ua = "Mozilla/5.0 (Linux; Android 14)";
  EXPECT_TRUE(has(ua, "android"));
  EXPECT_TRUE(has(ua, "Linux"));
  EXPECT_TRUE(has(ua, "LINUX"));
  EXPECT_FALSE(has(ua, "iphone"));
  EXPECT_FALSE(has("Ärger", "ärger"));
  EXPECT_FALSE(has("ab", "abc"));
  EXPECT_TRUE(has("Web0S", "web0s"));
  EXPECT_FALSE(has("WebOS", "web0s"));
}

// Letters, digits and `~-._` pass unchanged, and other bytes become `%` and two upper-case hex
// digits. A space is `%20`, not `+`.
TEST(UrlEncode, Table) {
  EXPECT_EQ(api::url_encode(""), "");
  EXPECT_EQ(api::url_encode("a b&c"), "a%20b%26c");
  EXPECT_EQ(api::url_encode("~-._AZaz09"), "~-._AZaz09");
  EXPECT_EQ(api::url_encode("a/b"), "a%2Fb");
  EXPECT_EQ(api::url_encode("é"), "%C3%A9");
}

// Codes match exactly, including case. One without a label, such as `CH8` or `p1080`, is returned
// as it came, so the text is still usable for display.
TEST(FormatLabels, Table) {
  EXPECT_EQ(audio_format_label("CH2"), "2.0");
  EXPECT_EQ(audio_format_label("CH6"), "5.1");
  EXPECT_EQ(audio_format_label("CH8"), "CH8");
  EXPECT_EQ(audio_format_label(""), "");
  EXPECT_EQ(video_format_label("P1080"), "Full HD");
  EXPECT_EQ(video_format_label("p1080"), "p1080");
  EXPECT_EQ(video_format_label("K2"), "2K");
  EXPECT_EQ(video_format_label("K4"), "4K");
  EXPECT_EQ(video_format_label("K8"), "8K");
  EXPECT_EQ(video_format_label("P480"), "SD");
  EXPECT_EQ(video_format_label("P720"), "HD");
  EXPECT_EQ(video_format_label(""), "");
}

// True for the integer 1, the text `1` and the word `female` in any case. There is no trimming and
// no number conversion, so `" 1"` and `1.0` are false. A null pointer and an empty optional also
// give false, so callers can pass an absent field directly.
TEST(IsFemale, Table) {
  for (const char* t : {"1", R"("1")", R"("female")", R"("FEMALE")", R"("FeMale")"}) {
    auto v = doc(t);
    EXPECT_TRUE(is_female(&v)) << t;
  }
  for (const char* t : {"2", "-1", "1.0", R"("2")", R"(" 1")", R"("1.0")", R"("male")", R"("females")",
                        "true", "[1]", R"({"a":1})", "null"}) {
    auto v = doc(t);
    EXPECT_FALSE(is_female(&v)) << t;
  }
  EXPECT_FALSE(is_female(nullptr));
  EXPECT_FALSE(is_female(std::optional<json::Value>{}));
}
