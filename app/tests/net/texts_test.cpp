/*
 * Checks the texts and small decisions around HTTP calls, using made-up answers and no network. A
 * status and body, or a reason why no request got through, goes in and the exact text is compared,
 * so a changed word or separator fails here. The later tests pin how paths are sorted into
 * families and how retry waits are spread.
 */
#include <gtest/gtest.h>

#include "net/api_types.h"
#include "net/http_error.h"
#include "net/net_guard.h"

using namespace std::chrono_literals;
using net_guard::Family;

namespace {
Fetched answer(std::uint16_t status, std::string body) {
  Fetched f;
  f.status = status;
  f.body = std::make_shared<const std::string>(std::move(body));
  return f;
}
const std::string kDash = " \u2014 ";
}  // namespace

TEST(ErrorFrom, TextsByStatus) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
  };
  const std::string limit = R"({"error":"device_limit"})";
  // The cut to 220 characters comes before the trimming: 230 spaces followed by a word leave no
  // detail, and then no dash either. Trimming covers U+00A0 and U+3000 too. The 429 text leaves
  // its body out, and a 409 has its own wording only with the device-limit mark.
  const Case cases[] = {
      {401, "nope", "Unauthorized (401) on Movie/1?x=1" + kDash + "nope"},
      {402, "", "Payment required (402) on Movie/1?x=1"},
      {409, limit, "Too many devices (409) on Movie/1?x=1" + kDash + limit},
      {409, R"({"error":"other"})", "HTTP 409 on Movie/1?x=1" + kDash + R"({"error":"other"})"},
      {429, "secret body", "Server busy (429) on Movie/1?x=1, try again shortly"},
      {500, " \n\t \n", "HTTP 500 on Movie/1?x=1"},
      {404, std::string(230, ' ') + "word", "HTTP 404 on Movie/1?x=1"},
      {503, "\u00a0 busy \u3000", "HTTP 503 on Movie/1?x=1" + kDash + "busy"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::error_from(answer(c.status, c.body), "Movie/1?x=1").what(), c.text) << c.status;
}

TEST(ErrorFrom, DetailIsCutAt220CharactersNotBytes) {
  auto e = http::error_from(answer(500, std::string(300, 'x')), "p");
  EXPECT_EQ(e.what(), "HTTP 500 on p" + kDash + std::string(220, 'x'));
  EXPECT_EQ(e.chain().size(), 1u);
  std::string czech;
  for (int i = 0; i < 300; ++i) czech += "\u010d";  // two bytes each
  auto c = http::error_from(answer(500, czech), "p");
  std::string want;
  // Cutting at 220 bytes would keep 110 of these letters; all 440 bytes of 220 letters must
  // survive.
  for (int i = 0; i < 220; ++i) want += "\u010d";
  EXPECT_EQ(c.what(), "HTTP 500 on p" + kDash + want);
}

TEST(ErrorFrom, SignedReferencesInTheBodyAreRedacted) {
  auto e = http::error_from(answer(404, R"({"url":"https://media.quellmont.test/a.mp4?sig=SECRET&exp=9"})"), "Link/1/a");
  // The redaction ends at the closing quote, so the JSON around the address stays whole.
  EXPECT_EQ(e.what(), "HTTP 404 on Link/1/a" + kDash + "{\"url\":\"https://media.quellmont.test/a.mp4?\u2026\"}");
  EXPECT_EQ(http::transport_text("Could not resolve https://h/x?token=1 now"), "Could not resolve (url) now");
}

TEST(Classifiers, DeviceLimitNeedsTheExactJsonMark) {
  EXPECT_TRUE(http::is_device_limit(409, " {\"error\":\"device_limit\",\"max\":3}\n"));
  // A substring search would accept several of these. The mark counts only as the string value of
  // error in a top-level object, with nothing after it.
  for (const char* body : {"device_limit", R"({"error":"DEVICE_LIMIT"})", R"([{"error":"device_limit"}])",
                           R"({"error":["device_limit"]})", R"({"error":"device_limit"} x)", ""}) {
    EXPECT_FALSE(http::is_device_limit(409, body)) << body;
  }
  EXPECT_FALSE(http::is_device_limit(403, R"({"error":"device_limit"})"));
}

TEST(Classifiers, DeviceManagementAndQueryStripping) {
  for (const char* p : {"Device/Devices", "/Device/Remove?deviceId=7", "DEVICE/DEVICES", "device/removeall", "//device/remove"})
    EXPECT_TRUE(http::is_device_management(p)) << p;
  // Above, leading slashes, letter case and a query are ignored; the rest must match in full, so a
  // missing last letter or an extra first segment fails.
  for (const char* p : {"Device/InLimit", "device/remov", "", "Devices/Device/Remove"}) EXPECT_FALSE(http::is_device_management(p)) << p;
  EXPECT_EQ(http::strip_query("Movie/1?x=1#y"), "Movie/1");
  EXPECT_EQ(http::strip_query("Movie/1#y?x"), "Movie/1");
  EXPECT_EQ(http::strip_query("Movie/1"), "Movie/1");
}

TEST(Classifiers, RetryAfterIsWholeSecondsOnly) {
  EXPECT_EQ(http::parse_retry_after("7"), 7u);
  EXPECT_EQ(http::parse_retry_after("  7 \t"), 7u);
  EXPECT_EQ(http::parse_retry_after("+12"), 12u);
  EXPECT_EQ(http::parse_retry_after("18446744073709551615"), UINT64_MAX);
  // One above the 64-bit maximum is refused, not clamped to it.
  for (const char* v : {"", "+", "-", "-1", "1.5", "Wed, 21 Oct 2026 07:28:00 GMT", "18446744073709551616", "7\x01", "7\xc3\xa9"})
    EXPECT_FALSE(http::parse_retry_after(v)) << v;
}

TEST(Classifiers, UserAgentNamesProductVersionAndClient) {
  EXPECT_EQ(http::user_agent(), "QuellmontConsole/0.3.21 (Linux) libcurl");
}

TEST(NoAnswerErrors, EachVariantHasItsText) {
  EXPECT_EQ(NoAnswer::transport("connection refused").into_error().what(), "HTTP request failed: connection refused");
  EXPECT_EQ(NoAnswer::auth("no session").into_error().full(), "no session");
  auto b = NoAnswer::blocked(net_guard::Blocked::budget()).into_error();
  EXPECT_EQ(b.what(), "not sent: too many failed requests, waiting a moment");
  EXPECT_EQ(net_guard::blocked_in(b), net_guard::Blocked::budget());
  auto br = net_guard::Blocked::breaker(Family::Link);
  EXPECT_EQ(br.text(), "not sent: Link is resting after repeated failures");
  EXPECT_EQ(br.debug(), "Breaker(Link)");
  EXPECT_EQ(net_guard::blocked_in(br.to_error()), br);
  // blocked_in looks for the typed value an error carries, so the same words in a plain error are
  // not enough.
  EXPECT_FALSE(net_guard::blocked_in(player::Error(br.text()).context("outer")));
}

TEST(FamilyOf, UrlsAndRelativePaths) {
  struct Case {
    const char* url;
    Family family;
  };
  // The first path segment after the host and an api segment decides, whatever its letter case;
  // the query has no say. What matches no family falls to Api.
  const Case cases[] = {
      {"https://api.quellmont.test/img/w780/x.jpg", Family::Img},
      {"https://api.quellmont.test/api/Manifest/77?token=1", Family::Manifest},
      {"https://api.quellmont.test/api/LINK/77", Family::Link},
      {"link/ABC", Family::Link},
      {"//Manifest", Family::Manifest},
      {"/WatchParty/rooms", Family::Api},
      {"https://cdn.quellmont.test/media/a.mp4", Family::Api},
      {"", Family::Api},
      {"Movie/1?x=/img/", Family::Api},
      {"https://h/api/", Family::Api},
  };
  for (const auto& c : cases) EXPECT_EQ(net_guard::family_of(c.url), c.family) << c.url;
  EXPECT_EQ(net_guard::file_name("Movie/1234/Cast?page=2"), "cast");
  EXPECT_EQ(net_guard::file_name("api/Link/ABC/"), "abc");
  EXPECT_EQ(net_guard::file_name("Movie"), "movie");
  EXPECT_EQ(net_guard::file_name("/"), "");
}

TEST(Backoff, WindowsAndCaps) {
  // Repeated because the wait is random. The bounds fit 1 s doubled per attempt and spread by a
  // quarter either way, with the cap applied before and after the spread: attempt 3 gives 8 s, cut
  // to 5 s, spread down to 3.75 s but not above 5 s.
  for (int i = 0; i < 200; ++i) {
    auto a0 = net_guard::backoff(0, 30s);
    EXPECT_GE(a0, 750ms);
    EXPECT_LE(a0, 1250ms);
    auto a1 = net_guard::backoff(1, 4s);
    EXPECT_GE(a1, 1500ms);
    EXPECT_LE(a1, 2500ms);
    EXPECT_LE(net_guard::backoff(10, 30s), 30s);
    auto a3 = net_guard::backoff(3, 5s);
    EXPECT_GE(a3, 3750ms);
    EXPECT_LE(a3, 5s);
  }
}
