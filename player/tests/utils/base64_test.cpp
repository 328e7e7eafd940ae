/*
 * Checks the standard and URL-safe base64 codecs against known pairs, against each other's
 * alphabets and on malformed text. Decoding returns a result whose error text names the first
 * broken rule, and the tables pin those texts along with the order of the checks: length, then
 * padding, then symbols and leftover bits.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/base64.h"

namespace player {
namespace {

std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(base64::encode(std::string_view(plain)), coded);
    auto d = base64::decode(coded);
    ASSERT_TRUE(d.ok()) << coded << ": " << d.error().full();
    EXPECT_EQ(as_text(*d), plain);
    // URL-safe form: same text without padding, and accepted both ways.
    std::string nopad = coded;
    while (!nopad.empty() && nopad.back() == '=') nopad.pop_back();
    EXPECT_EQ(base64url::encode_nopad(std::string_view(plain)), nopad);
    EXPECT_EQ(as_text(*base64url::decode(nopad)), plain);
    EXPECT_EQ(as_text(*base64url::decode(coded)), plain);
  }
}

TEST(Base64, AlphabetsDiffer) {
  // These bits split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  const std::vector<uint8_t> bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64::encode(bytes), "+/+/");
  EXPECT_EQ(base64url::encode_nopad(bytes), "-_-_");
  EXPECT_EQ(*base64::decode("+/+/"), bytes);
  EXPECT_EQ(*base64url::decode("-_-_"), bytes);
  EXPECT_FALSE(base64::decode("-_-_").ok());
  EXPECT_FALSE(base64url::decode("+/+/").ok());
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Length is checked first, so " Zm9v" fails for its five characters and not for the space. In
  // "Zh==" the h is 100001: its top two bits finish the byte and the low four must be zero, as
  // they are in "Zg==".
  const Case standard[] = {
      {"Zg", "invalid base64 length 2"},                       // padding required
      {"Zg=", "invalid base64 length 3"},
      {"Zg===", "invalid base64 length 5"},
      {"Zg======", "invalid base64 padding"},
      {"Z===", "invalid base64 padding"},
      {"====", "invalid base64 padding"},
      {"Zm9=v", "invalid base64 length 5"},
      {"Zm=v", "invalid base64 symbol '=' at offset 2"},     // "=" inside
      {"Zh==", "invalid base64: non-zero trailing bits at offset 1"},
      {"Zm9=", "invalid base64: non-zero trailing bits at offset 2"},
      {"Zm9v\nA==", "invalid base64 symbol 0x0a at offset 4"},
      {" Zm9v", "invalid base64 length 5"},
      {"Zm 9", "invalid base64 symbol 0x20 at offset 2"},
      {"Zm9v*A==", "invalid base64 symbol '*' at offset 4"},
  };
  for (const auto& c : standard) {
    auto r = base64::decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().full(), c.error) << c.text;
  }
  // Padding may be left out here, but if present it must be complete. One symbol beyond a group of
  // four carries six bits, too few for a byte, so lengths 1 and 5 fail.
  const Case url[] = {
      {"Z", "invalid base64 length 1"},
      {"Zm9vY", "invalid base64 length 5"},
      {"Zh", "invalid base64: non-zero trailing bits at offset 1"},
      {"Zg=", "invalid base64 length 3"},
      {"Zm9v=", "invalid base64 length 5"},
  };
  for (const auto& c : url) {
    auto r = base64url::decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().full(), c.error) << c.text;
  }
  EXPECT_TRUE(base64::decode("Zm9v", base64::Alphabet::Standard, base64::Padding::Forbidden).ok());
  EXPECT_FALSE(base64::decode("Zg==", base64::Alphabet::Standard, base64::Padding::Forbidden).ok());
  EXPECT_EQ(as_text(*base64::decode("Zg", base64::Alphabet::Standard, base64::Padding::Forbidden)), "f");
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  // 37 leaves a remainder of 1 when divided by 3, so successive lengths go through each kind of
  // final group: full, one byte and two bytes.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::vector<uint8_t> part(all.begin(), all.begin() + static_cast<long>(n));
    EXPECT_EQ(*base64::decode(base64::encode(part)), part);
    EXPECT_EQ(*base64url::decode(base64url::encode_nopad(part)), part);
  }
}

}  // namespace
}  // namespace player
