// The player request URL rules as tables of cases.
#include <gtest/gtest.h>

#include <optional>

#include "playback/interceptor.h"
#include "playback/link_urls.h"

namespace urls = playback::urls;
using urls::LinkRef;
using urls::Route;

namespace {

// Checks the functions that sort, extend, redact and validate the player's request URLs, then the
// trimming of the link cache. Most tests walk a table of inputs and expected results, passing the
// input as the failure message so that a broken row can be found. The functions get all they need
// as arguments, so the tests share only this origin and can run in any order.
constexpr std::string_view kOrigin = "https://api.example.net";

// A reference is a signed 32-bit number, a colon and a non-empty text. A plus sign and leading
// zeros are accepted, while 2147483648, one past the largest value, is refused rather than
// wrapped.
TEST(LinkUrls, LinkReferenceForm) {
  struct Row {
    std::string_view text;
    std::optional<LinkRef> want;
  } rows[] = {
      {"12:abc", LinkRef{12, "abc"}},
      {"-7:x", LinkRef{-7, "x"}},
      {"+7:x", LinkRef{7, "x"}},
      {"007:x", LinkRef{7, "x"}},
      {"12:a:b?c", LinkRef{12, "a:b?c"}},  // everything after the first colon
      {"2147483647:x", LinkRef{2147483647, "x"}},
      {"-2147483648:x", LinkRef{-2147483647 - 1, "x"}},
      {"2147483648:x", std::nullopt},
      {"99999999999:x", std::nullopt},
      {"+:x", std::nullopt},
      {":x", std::nullopt},
      {"12:", std::nullopt},
      {"12a:x", std::nullopt},
      {" 12:x", std::nullopt},
      {"12", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(urls::parse_link_ref(r.text), r.want) << r.text;
  // The key uses the parsed number, so "+7:x" and "007:x" both lead to the key "7:x".
  EXPECT_EQ(urls::link_key(7, "x"), "7:x");
}

// A reference counts when it is the whole text or the last segment of a manifest path on the API
// origin: ".../movie/5:q?sig=1#t" gives 5 and "q", without query and fragment. The same form on
// another host passes through. The origin must be followed by a slash to match.
TEST(LinkUrls, Classification) {
  struct Row {
    std::string_view url;
    Route route;
    LinkRef link;
  } rows[] = {
      {"12:abc", Route::Link, {12, "abc"}},
      {"+:x", Route::Pass, {}},
      {"12a:x", Route::Pass, {}},
      {"https://api.example.net/api/manifest/movie/5:q?sig=1#t", Route::Link, {5, "q"}},
      {"https://api.example.net/api/manifest/movie/123", Route::Api, {}},
      {"https://api.example.net/", Route::Api, {}},
      // Byte for byte: another port, a longer host or another case is not the API.
      {"https://api.example.net:444/api/x", Route::Pass, {}},
      {"https://api.example.net.evil/api/x", Route::Pass, {}},
      {"HTTPS://api.example.net/api/x", Route::Pass, {}},
      {"https://api.example.net", Route::Pass, {}},
      {"https://cdn.example.net/seg/12:abc", Route::Pass, {}},
      {"https://cdn.example.net/seg.mp4?x=1", Route::Pass, {}},
  };
  for (const auto& r : rows) {
    auto c = urls::classify(r.url, kOrigin);
    EXPECT_EQ(c.route, r.route) << r.url;
    // The link is compared only for this route; the other rows leave it at its default.
    if (r.route == Route::Link) {
      EXPECT_EQ(c.link, r.link) << r.url;
    }
  }
  EXPECT_EQ(urls::classify("https://x/api/1", "").route, Route::Pass);
  // The port is part of the origin, while the path and the slash before it are not.
  EXPECT_EQ(urls::origin_of("https://h.example:8443/api/"), "https://h.example:8443");
  EXPECT_EQ(urls::origin_of("no-scheme/api/"), "");
}

// The query is added only to paths of the form manifest, kind, whole number. It starts with "?"
// or, after an existing query, with "&", and goes in front of a fragment: "123?a=1#f" becomes
// "123?a=1&switching=...#f".
TEST(LinkUrls, ManifestQuery) {
  struct Row {
    std::string_view url;
    std::optional<std::string_view> want;  // nothing: left as it is
  } rows[] = {
      {"https://h/api/manifest/movie/123", "https://h/api/manifest/movie/123?switching=true&hdr=false&dolbyVision=false"},
      {"https://h/api/manifest/party-kind/9", "https://h/api/manifest/party-kind/9?switching=true&hdr=false&dolbyVision=false"},
      {"https://h/api/manifest/movie/123?a=1", "https://h/api/manifest/movie/123?a=1&switching=true&hdr=false&dolbyVision=false"},
      {"https://h/api/manifest/movie/123#f", "https://h/api/manifest/movie/123?switching=true&hdr=false&dolbyVision=false#f"},
      {"https://h/api/manifest/movie/123?a=1#f",
       "https://h/api/manifest/movie/123?a=1&switching=true&hdr=false&dolbyVision=false#f"},
      {"https://h/api/manifest/movie/12a", std::nullopt},
      {"https://h/api/manifest/123", std::nullopt},
      {"https://h/api/manifests/movie/123", std::nullopt},
      {"https://h/api/manifest/movie/", std::nullopt},
      {"https://h/api/manifest/movie/123/", std::nullopt},
  };
  for (const auto& r : rows) {
    // Stops at the first mismatch, since the rewritten URL is only worth comparing when both sides
    // agree that there is one.
    ASSERT_EQ(urls::wants_manifest_query(r.url), r.want.has_value()) << r.url;
    if (r.want) {
      EXPECT_EQ(urls::with_manifest_query(r.url, true, false), *r.want);
    }
  }
}

// Everything from the first "?" or "#" is cut, whichever comes first. In a reference the number
// stays, in its parsed form, and the text becomes an ellipsis: "+0012:secret-ref" turns into
// "12:…". "12:" has no text, so it is no reference and stays as it is.
TEST(LinkUrls, LogFormHidesQueriesAndReferences) {
  struct Row {
    std::string_view url, want;
  } rows[] = {
      {"https://cdn/x.mp4?sig=secret#t", "https://cdn/x.mp4"},
      {"https://cdn/x.mp4#t?x", "https://cdn/x.mp4"},
      {"12:secret-ref", "12:…"},
      {"+0012:secret-ref", "12:…"},
      {"12:secret?x", "12:…"},
      {"https://api/api/manifest/movie/5:secret?x", "https://api/api/manifest/movie/5:…"},
      {"12:", "12:"},
      {"plain", "plain"},
  };
  for (const auto& r : rows) {
    std::string once = urls::log_form(r.url);
    EXPECT_EQ(once, r.want) << r.url;
    // Applying the form twice must change nothing, so text that is already shortened can go
    // through it again.
    EXPECT_EQ(urls::log_form(once), once) << r.url;
  }
  // The reference is replaced in both spellings, percent-encoded after "Link/12/" and plain after
  // "12:".
  EXPECT_EQ(urls::redact_ref("HTTP 404 on Link/12/a%2Fb — no 12:a/b here", 12, "a/b"), "HTTP 404 on Link/12/… — no 12:… here");
  // Number and text must both match: with -12, neither "Link/12/a" nor "1:a" is touched.
  EXPECT_EQ(urls::redact_ref("Link/12/a and 1:a", -12, "a"), "Link/12/a and 1:a");
}

TEST(LinkUrls, FetchableLinks) {
  struct Row {
    std::string_view link;
    // Expected answers without and with plain http allowed. The scheme may be in either case here,
    // unlike in classify. A host must remain once user name and port are taken away, an IPv6
    // bracket must be closed, and blanks or line breaks rule a link out.
    bool https_only, with_http;
  } rows[] = {
      {"https://media.example/a.mp4?sig=1", true, true},
      {"HTTPS://media.example/a.mp4", true, true},
      {"https://user@media.example:443/a", true, true},
      {"https://[::1]:8443/a", true, true},
      {"http://media.example/a.mp4", false, true},
      {"file:///etc/passwd", false, false},
      {"https:///a.mp4", false, false},
      {"https://:443/a", false, false},
      {"https://user@/a", false, false},
      {"https://[/a", false, false},
      {"https://media.example/a b", false, false},
      {"https://media.example/a\r\nX: y", false, false},
      {"//media.example/a", false, false},
      {"media.example/a", false, false},
      {"12:abc", false, false},
      {"", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(urls::is_fetchable_link(r.link, false), r.https_only) << r.link;
    EXPECT_EQ(urls::is_fetchable_link(r.link, true), r.with_http) << r.link;
  }
}

// The kind becomes a path segment, so characters that could alter the path or start a query are
// refused, as are capitals. The length limit is 32: that many letters pass, and the 33-letter
// alphabet row fails.
TEST(LinkUrls, TitleKindInManifestPath) {
  EXPECT_EQ(*urls::manifest_url("https://h/api/", "movie", 7), "https://h/api/manifest/movie/7");
  EXPECT_EQ(*urls::manifest_url("https://h/api/", "episode", -1), "https://h/api/manifest/episode/-1");
  EXPECT_EQ(*urls::checked_title_kind("partykind"), "partykind");
  EXPECT_TRUE(urls::checked_title_kind(std::string(32, 'a')).ok());
  for (std::string_view bad : {"", "..", "../progress", "movie/1", "movie?x=1", "Movie", "mo%2Fvie", "a.b",
                               "movie#", "abcdefghijklmnopqrstuvwxyzabcdefg"}) {
    auto r = urls::manifest_url("https://h/api/", bad, 1);
    ASSERT_FALSE(r.ok()) << bad;
    // The error is a fixed text and does not repeat the rejected kind.
    EXPECT_EQ(r.error().full(), "unsupported title kind") << bad;
  }
}

TEST(LinkCache, MakeRoomDropsExpiredThenEarliest) {
  using namespace std::chrono_literals;
  const player::rfc3339::Nanos now{std::chrono::hours(1000)};
  // Builds n entries with the keys "0" to "n-1"; the callback decides from the index until when
  // each is valid.
  auto fill = [&](std::size_t n, auto valid) {
    std::unordered_map<std::string, playback::CachedLink> m;
    for (std::size_t i = 0; i < n; ++i) m[std::to_string(i)] = {"https://m/" + std::to_string(i), valid(i)};
    return m;
  };
  // Full of live links: only the one expiring first goes.
  auto live = fill(512, [&](std::size_t i) { return now + 100s + std::chrono::seconds((i * 37) % 512); });
  // 37 and 512 have no common factor, so all 512 expiry times differ. Entry 0 expires first, at
  // now + 100 s, and entry 1 at now + 137 s, so the key to go is known.
  playback::make_room(live, now, 512);
  EXPECT_EQ(live.size(), 511u);
  EXPECT_FALSE(live.contains("0"));
  // Some expired (valid-until at now counts as expired): they go, nothing else.
  auto mixed = fill(512, [&](std::size_t i) { return i < 3 ? now - std::chrono::seconds(i) : now + 1s; });
  playback::make_room(mixed, now, 512);
  // Entries 0, 1 and 2 expire at now, now - 1 s and now - 2 s. Dropping these three leaves 509,
  // and as that already makes room, no live link goes too.
  EXPECT_EQ(mixed.size(), 509u);
  // Below the cap nothing changes, expired or not.
  auto small = fill(511, [&](std::size_t) { return now - 1s; });
  // All 511 entries have expired, yet they stay: clearing starts only when the count reaches the
  // cap.
  playback::make_room(small, now, 512);
  EXPECT_EQ(small.size(), 511u);
}

}  // namespace
