/*
 * Checks how one `MediaItem` is read from JSON, in its object and array forms, and how a list of
 * them behaves when one entry is bad. `item` parses a body that should succeed and `fails` returns
 * the error of one that should not. Two fields are required, `id` and `type`. The others fall back
 * to defaults when absent, but only some of them also accept `null`.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/models/api_models.h"

using namespace api::models;

namespace {

// If the body parses after all, the empty string returned here makes the caller's comparison fail
// as well.
std::string fails(std::string_view body) {
  auto r = parse_answer<MediaItem>(body);
  EXPECT_FALSE(r.ok()) << body;
  return r.ok() ? std::string() : r.error().what();
}

// Returns a default item after a failure, so the checks that follow report differences instead of
// reading a missing value.
MediaItem item(std::string_view body) {
  auto r = parse_answer<MediaItem>(body);
  EXPECT_TRUE(r.ok()) << body << ": " << (r.ok() ? "" : r.error().what());
  return r.ok() ? std::move(r).value() : MediaItem{};
}

}  // namespace

TEST(MediaItemRead, SparseItemTakesDefaults) {
  MediaItem m = item(R"({"id": 5, "type": "movie"})");
  // Comparing with a default-built item covers the fields not named in the JSON in one step,
  // including those added to the comparison later.
  MediaItem expected;
  expected.id = 5;
  expected.type = "movie";
  EXPECT_EQ(m, expected);
}

TEST(MediaItemRead, FullItem) {
  // Every value differs from its default, except `isFinished`, whose optional must hold false and
  // not be empty. The unknown nested key at the end has to be skipped whole.
  MediaItem m = item(R"({
    "id": 42, "parentId": 7, "type": "episode", "adult": true, "number": 3,
    "title": "Pilot", "description": "First.", "originalLanguage": "en",
    "runtime": 48, "year": 2021, "genres": [1, 18], "poster": "/p.jpg",
    "backdrop": "/b.jpg", "stills": ["/s1.jpg"], "progress": 50, "isFinished": false,
    "mediaInfo": {"videoFormat": "K4", "dv": true, "audioFormat": "CH6", "audio": "en,de",
                  "subtitles": "fr"},
    "lastWatchedOn": "2024-05-01T14:00:00+02:00",
    "somethingNew": {"nested": [1, {"x": null}]}
  })");
  EXPECT_EQ(m.id, 42);
  EXPECT_EQ(m.parent_id, 7);
  EXPECT_EQ(m.type, "episode");
  EXPECT_TRUE(m.adult);
  EXPECT_EQ(m.number, 3);
  EXPECT_EQ(m.title, "Pilot");
  EXPECT_EQ(m.description, "First.");
  EXPECT_EQ(m.original_language, "en");
  EXPECT_EQ(m.runtime, 48);
  EXPECT_EQ(m.year, 2021);
  EXPECT_EQ(m.genres, (std::vector<int32_t>{1, 18}));
  EXPECT_EQ(m.stills, (std::vector<std::string>{"/s1.jpg"}));
  // The JSON has the integer 50, and the field is a float.
  EXPECT_EQ(m.progress, 50.0f);
  EXPECT_EQ(m.is_finished, false);
  ASSERT_TRUE(m.media_info);
  EXPECT_EQ(m.media_info->video_format, "K4");
  EXPECT_TRUE(m.media_info->dv);
  // `hdr` is absent from the nested object and takes its default, while `dv` beside it is set.
  EXPECT_FALSE(m.media_info->hdr);
  EXPECT_EQ(m.media_info->audio, "en,de");
  using namespace std::chrono;
  // The +02:00 offset is removed, so 14:00 is stored as 12:00 UTC.
  EXPECT_EQ(m.last_watched_on, sys_days{year{2024} / 5 / 1} + hours{12});
  MediaItem copy = m.clone();
  EXPECT_EQ(copy, m);
}

TEST(MediaItemRead, NullsAndOptionals) {
  // `null` leaves these optionals empty. A `lastWatchedOn` that is no date is treated the same
  // way, so one bad time does not lose the item.
  MediaItem m = item(R"({"id": 1, "type": "show", "title": null, "progress": null,
                         "mediaInfo": null, "lastWatchedOn": "not a date", "genres": null})");
  EXPECT_FALSE(m.title);
  EXPECT_FALSE(m.progress);
  EXPECT_FALSE(m.media_info);
  EXPECT_FALSE(m.last_watched_on);
  EXPECT_FALSE(m.genres);
  // An empty object differs from `null`: the media info is present and holds its defaults.
  MediaItem info = item(R"({"id": 1, "type": "show", "mediaInfo": {}})");
  ASSERT_TRUE(info.media_info);
  EXPECT_EQ(*info.media_info, MediaInfo{});
  // 2147483648 is one more than the largest `int32_t`, so it is refused and not wrapped. One wrong
  // entry in `stills`, or a `null` for the plain flag `dv`, fails the whole item. The last body
  // gives the media info array a seventh value.
  for (const char* bad : {R"({"id": 2147483648, "type": "movie"})", R"({"id": 1, "type": "movie", "stills": ["a", 1]})",
                          R"({"id": 1, "type": 3})", R"({"id": 1, "type": "show", "mediaInfo": {"dv": null}})",
                          R"({"id": 1, "type": "show", "mediaInfo": [null, false, false, null, null, null, 1]})"}) {
    EXPECT_FALSE(parse_answer<MediaItem>(bad).ok()) << bad;
  }
  // The type is stored as text and not checked against known kinds.
  MediaItem kind = item(R"({"id": 1, "type": "Hologram"})");
  EXPECT_EQ(kind.type, "Hologram");
}

// Text and number fields that are not optional refuse `null`, although leaving them out is fine.
// The length in an array error is the position of the first required field that is missing, not
// the number of entries: `[7]` fills `id`, the optional parent at position 1 is passed over, and
// `type` at position 2 gives length 2. Text after the closing brace is reported at its first
// character that is not a space.
TEST(MediaItemRead, Failures) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id": 5})", "missing field `type` at line 1 column 9"},
      {R"({"id": 5, "type": "show", "id": 6})", "duplicate field `id` at line 1 column 30"},
      {R"({"id": 5, "type": "movie", "description": null})", "invalid type: null, expected a string at line 1 column 46"},
      {R"({"id": 5, "type": "movie", "year": null})", "invalid type: null, expected i32 at line 1 column 39"},
      {R"({"id": 5, "type": "movie", "runtime": null})", "invalid type: null, expected i32 at line 1 column 42"},
      {R"({"id": 5, "type": "movie", "adult": null})", "invalid type: null, expected a boolean at line 1 column 40"},
      {R"({"id": 5, "type": "movie", "year": 1999.5})", "invalid type: floating point `1999.5`, expected i32 at line 1 column 41"},
      {R"({"id": 5, "type": "movie", "lastWatchedOn": 17})", "invalid type: integer `17`, expected a string at line 1 column 46"},
      {R"({"id": 5, "type": "movie", "mediaInfo": "4K"})", "invalid type: string \"4K\", expected struct MediaInfo at line 1 column 44"},
      {R"({"id": 5, "type": "movie", "genres": [1, null]})", "invalid type: null, expected i32 at line 1 column 45"},
      {R"({"id": 5, "type": "movie"} x)", "trailing characters at line 1 column 28"},
      {"[7]", "invalid length 2, expected struct MediaItem with 18 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct MediaItem with 18 elements at line 1 column 2"},
      {R"("movie")", "invalid type: string \"movie\", expected struct MediaItem at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.body), c.error) << c.body;
}

// Values are assigned by position, and the array may end after `type`. In the longer body the
// media info is the 17th value and is itself an array that stops after two.
TEST(MediaItemRead, ArrayForm) {
  MediaItem m = item(R"([7, null, "episode"])");
  EXPECT_EQ(m.id, 7);
  EXPECT_EQ(m.type, "episode");
  EXPECT_FALSE(m.parent_id);
  EXPECT_EQ(m.description, "");
  MediaItem info = item(R"([7, 1, "movie", false, null, null, "", null, 0, 0, null, null, null, null, null, null, ["K8", true]])");
  ASSERT_TRUE(info.media_info);
  EXPECT_EQ(info.media_info->video_format, "K8");
  EXPECT_TRUE(info.media_info->dv);
  // Nineteen values for 18 fields: extra entries are an error here, while extra keys in an object
  // are ignored.
  EXPECT_FALSE(parse_answer<MediaItem>(
                   R"([7,null,"m",false,null,null,"",null,0,0,null,null,null,null,null,null,null,null,1])")
                   .ok());
}

// The list is read as a unit. Nineteen good entries do not help when one is bad, so callers get an
// error and never a shortened list.
TEST(MediaItemList, OneBadItemFailsTheList) {
  std::string body = R"({"items": [)";
  for (int i = 0; i < 20; ++i) {
    if (i) body += ",";
    // Entry 13 lacks `type`. It sits in the middle, so both a reader that checks only the first
    // entry and one that checks only the last would miss it.
    body += i == 13 ? R"({"id": 13})" : R"({"id": )" + std::to_string(i) + R"(, "type": "movie"})";
  }
  body += "]}";
  auto r = parse_answer<ResponseItems<MediaItem>>(body);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().what().starts_with("missing field `type`")) << r.error().what();
}
