// Request paths of the facade and the progress report body, without a network.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/api_facade.h"
#include "api/api_paths.h"
#include "utils/json_writer.h"

namespace paths = api::paths;

// Builds each path once and compares it with the exact text, so a changed letter case, slash or
// parameter order fails here. Builders whose row calls `value()` return a result that can hold an
// error, because they check their text argument; the others return the path directly. Ids get no
// range check: -1 goes into the path as it is. Text is encoded byte by byte, so `ab=c+d/é` becomes
// `ab%3Dc%2Bd%2F%C3%A9`, where é gives two escapes for its two UTF-8 bytes.
TEST(ApiPaths, EveryOperationsPath) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {paths::movies("trendings", 2).value(), "movie/trendings?page=2"},
      {paths::movie_detail(-1), "movie/-1/detail"},
      {paths::movies_by_genre(28, 3), "movie/genre/28?page=3"},
      {paths::shows("newepisodes", 1).value(), "show/newepisodes?page=1"},
      {paths::show_detail(2001), "show/2001/detail"},
      {paths::shows_by_genre(10759, 1), "show/genre/10759?page=1"},
      {paths::show_seasons(2001), "show/2001/seasons"},
      {paths::season_episodes(30001), "season/30001/episodes"},
      {paths::episode(400001), "episode/400001"},
      {paths::episode_detail(400001), "episode/400001/detail"},
      {paths::next_episode(30001, 400001), "episode/next/30001/400001"},
      {paths::markers("episode", 3).value(), "marker/episode/3"},
      {paths::cast("movie", 5, 1), "cast/movie/5?page=1"},
      {paths::similar("show", 5, 20), "recommendation/show/5/similar?pageSize=20"},
      {paths::recommendations(1, 25), "recommendation/items?page=1&pageSize=25"},
      {paths::movie_collection(1001), "collection/Movie/1001"},
      {paths::collection_items(9001), "collection/9001/items"},
      {paths::person(5001), "person/5001"},
      {paths::person_credits(5001, "movie"), "person/5001/movie"},
      {paths::search("a b&c", 1), "search/a%20b%26c?page=1"},
      {paths::search("", 1), "search/?page=1"},
      {paths::search_top(2), "search/top?page=2"},
      {paths::link(41, "title-a/b"), "Link/41/title-a%2Fb"},
      {paths::movie_progress(7), "progress/movie/7"},
      {paths::show_progress(7), "progress/show/7"},
      {std::string(paths::kProgressSave), "progress/save"},
      {paths::progress_delete("episode", -1), "progress/episode/-1"},
      {paths::watched("episode", 12, 1, 50), "progress/watched/episode/12?page=1&pageSize=50"},
      {paths::watchlist_items(1), "watchlist/items?page=1"},
      {paths::watchlist_add("movie", 9), "watchlist/movie/9/add"},
      {paths::watchlist_remove("movie", 9), "watchlist/movie/9/remove"},
      {paths::watchlist_exist("movie", 9), "watchlist/movie/9/exist"},
      {std::string(paths::kDevices), "Device/Devices"},
      {std::string(paths::kDeviceInLimit), "Device/InLimit"},
      {paths::device_remove("ab=c+d/é"), "Device/Remove?deviceId=ab%3Dc%2Bd%2F%C3%A9"},
      {paths::manifest("movie", 77).value(), "manifest/movie/77"},
      // Encoded kinds: an odd one cannot change the path's shape.
      {paths::cast("../Device", 1, 1), "cast/..%2FDevice/1?page=1"},
      {paths::watchlist_add("movie?x=1", 1), "watchlist/movie%3Fx%3D1/1/add"},
  };
  // A `std::string` against a `const char*` compares the characters. If both members were `const
  // char*`, `EXPECT_EQ` would compare the pointers instead.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Dots are not normally escaped, so a segment that is exactly `.` or `..` needs its own rule: its
// dots become `%2E`. The rule looks at the whole encoded segment. `a/..` turns into `a%2F..`, one
// longer segment, and its dots stay. Text that already reads `%2e%2e` has its percent signs
// encoded again and comes out as `%252e%252e`, so the caller's text survives one round of
// decoding.
TEST(ApiPaths, AnEncodedSegmentIsNeverADotSegment) {
  // "." and ".." alone are folded away by a URL normaliser; inside a longer
  // text, or already encoded, dots are plain characters.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {paths::search("..", 1), "search/%2E%2E?page=1"},
      {paths::search(".", 1), "search/%2E?page=1"},
      {paths::search("a/..", 1), "search/a%2F..?page=1"},
      {paths::search("%2e%2e", 1), "search/%252e%252e?page=1"},
      {paths::search("...", 1), "search/...?page=1"},
      {paths::search("..a", 2), "search/..a?page=2"},
      {paths::link(41, ".."), "Link/41/%2E%2E"},
      {paths::person_credits(5001, "."), "person/5001/%2E"},
      {paths::cast("..", 5, 1), "cast/%2E%2E/5?page=1"},
      {paths::similar(".", 5, 20), "recommendation/%2E/5/similar?pageSize=20"},
      {paths::progress_delete("..", 1), "progress/%2E%2E/1"},
      {paths::watched(".", 1, 1, 50), "progress/watched/%2E/1?page=1&pageSize=50"},
      {paths::watchlist_add("..", 1), "watchlist/%2E%2E/1/add"},
      {paths::watchlist_remove(".", 1), "watchlist/%2E/1/remove"},
      {paths::watchlist_exist("..", 1), "watchlist/%2E%2E/1/exist"},
      // A query value is not a segment.
      {paths::device_remove(".."), "Device/Remove?deviceId=.."},
  };
  // The last row keeps its dots because the device id follows `?`, where dot segments have no
  // meaning.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// `markers` and `manifest` accept a kind only from a fixed set, and `movies` and `shows` accept a
// category only if its characters are plain. They refuse other text with an error instead of
// encoding it, unlike `cast` or `watchlist_add`.
TEST(ApiPaths, RawKindsAndCategoriesAreChecked) {
  for (const char* kind : {"movie", "show", "season", "episode"}) {
    EXPECT_TRUE(paths::markers(kind, 1).ok()) << kind;
    EXPECT_TRUE(paths::manifest(kind, 1).ok()) << kind;
  }
  // The match is exact, so `Movie` with a capital fails, and so does a valid kind with a slash or
  // newline after it. The error quotes the refused text in escaped form: a real newline is shown
  // as backslash and n, which keeps the message on one line.
  struct Case {
    const char* kind;
    const char* error;
  } kinds[] = {
      {"", "unknown kind \"\""},
      {"Movie", "unknown kind \"Movie\""},
      {"../Device/Remove?deviceId=x#", "unknown kind \"../Device/Remove?deviceId=x#\""},
      {"movie/1", "unknown kind \"movie/1\""},
      {"movie\n", "unknown kind \"movie\\n\""},
  };
  for (const auto& c : kinds) {
    auto m = paths::markers(c.kind, 1);
    // `ASSERT` rather than `EXPECT`, because the next line reads `error()`, which needs a failed
    // result.
    ASSERT_FALSE(m.ok()) << c.kind;
    EXPECT_EQ(m.error().what(), c.error);
    EXPECT_FALSE(paths::manifest(c.kind, 1).ok()) << c.kind;
  }
  // Letters, digits, `-`, `_`, `.` and `~` may be mixed freely in a category. The list is a
  // character rule, not a set of known names, so a new category needs no change here.
  for (const char* good : {"trendings", "progress", "new-episodes_2.x~"}) EXPECT_TRUE(paths::movies(good, 1).ok()) << good;
  // Dots are allowed characters, yet `.` and `..` as the whole category are refused. `%41` fails
  // on its percent sign, so a caller cannot pass text that is already encoded, and the two UTF-8
  // bytes of é are outside the permitted characters.
  for (const char* bad : {"", ".", "..", "a/b", "a?page=9", "a#", "a b", "%41", "caf\xc3\xa9"}) {
    auto m = paths::shows(bad, 1);
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_TRUE(m.error().what().starts_with("not a category: ")) << m.error().what();
  }
}

// What the client's log lines show of a path: no query, no signed reference.
TEST(ApiPaths, LogFormHidesQueriesAndLinkReferences) {
  // The query or fragment is cut first, then a reference after `link/<id>/` is replaced by an
  // ellipsis. `Link/12/ref?x#y` therefore becomes `Link/12/ref` and then `Link/12/…`. The first
  // segment matches in either case and with a leading slash, but only as a whole word, so
  // `Linked/12/ref` stays. An empty reference leaves the path unchanged.
  const struct {
    std::string path;
    const char* want;
  } cases[] = {
      {paths::link(12, "sig/abc?x"), "Link/12/…"},
      {"/link/-3/ref", "/link/-3/…"},
      {"Link/12/", "Link/12/"},
      {"Link/12", "Link/12"},
      {"Linked/12/ref", "Linked/12/ref"},
      {"movie/9/detail?token=s#f", "movie/9/detail"},
      {"Link/12/ref?x#y", "Link/12/…"},
      {"watchlist/items#Link/1/x", "watchlist/items"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::log_form(c.path), c.want) << c.path;
}

// Compares the serialised text, not the parsed values, so the key order and the way numbers are
// written are both part of what is checked.
TEST(ProgressBody, KeyOrderAndNumberForms) {
  auto text = [](std::string_view kind, int32_t id, float v, bool finished) {
    return player::json::to_string(api::progress_body(kind, id, v, finished));
  };
  // A whole number keeps its `.0`, so the value is still written as a floating point number.
  EXPECT_EQ(text("movie", 42, 100.0f, true), R"({"finished":true,"media":{"id":42,"type":"movie"},"value":100.0})");
  EXPECT_EQ(text("episode", 7, 100.0f, true), R"({"finished":true,"media":{"id":7,"type":"episode"},"value":100.0})");
  EXPECT_EQ(text("movie", 1, 0.0f, false), R"({"finished":false,"media":{"id":1,"type":"movie"},"value":0.0})");
  // The float is widened to double before printing. 100/3 as a float is about 33.333332, and the
  // digits shown are the shortest that give back that double, not those of the exact quotient.
  EXPECT_EQ(text("movie", 1, 100.0f / 3.0f, false),
            R"({"finished":false,"media":{"id":1,"type":"movie"},"value":33.33333206176758})");
  EXPECT_EQ(text("movie", -3, 12.5f, false), R"({"finished":false,"media":{"id":-3,"type":"movie"},"value":12.5})");
  // JSON has no form for NaN or infinity, so both become `null`. The `finished` flag is passed on
  // as given and does not depend on the value.
  EXPECT_EQ(text("movie", 1, std::nanf(""), false), R"({"finished":false,"media":{"id":1,"type":"movie"},"value":null})");
  EXPECT_EQ(text("movie", 1, std::numeric_limits<float>::infinity(), true),
            R"({"finished":true,"media":{"id":1,"type":"movie"},"value":null})");
  // The kind is not checked here, only escaped as a JSON string.
  EXPECT_EQ(text("odd \"kind\"", 1, 1.0f, true),
            R"({"finished":true,"media":{"id":1,"type":"odd \"kind\""},"value":1.0})");
}
