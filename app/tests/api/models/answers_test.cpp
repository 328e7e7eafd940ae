/*
 * Feeds short JSON texts to `parse_answer` and checks the models that come out or the exact error
 * text. The helpers `ok` and `fails` each parse one body for a given type, so a test states only
 * its input and the expected result. The cases separate three situations for a field: absent,
 * `null`, and present with the wrong type. Objects may also be written as arrays in field order,
 * and errors carry the position where reading stopped.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/models/api_models.h"

using namespace api::models;

namespace {

// On a failed parse this records the failure and returns a default `T`, so the test goes on
// without touching a missing value. `T` must therefore be default constructible.
template <typename T>
T ok(std::string_view body) {
  auto r = parse_answer<T>(body);
  EXPECT_TRUE(r.ok()) << body << ": " << (r.ok() ? "" : r.error().what());
  return r.ok() ? std::move(r).value() : T{};
}

// An unexpected success gives an empty string, which then also fails the caller's comparison with
// the error text.
template <typename T>
std::string fails(std::string_view body) {
  auto r = parse_answer<T>(body);
  EXPECT_FALSE(r.ok()) << body;
  return r.ok() ? std::string() : r.error().what();
}

}  // namespace

TEST(ResponseItemsRead, Wrapper) {
  // Unknown keys such as `total` are skipped, whatever they contain.
  EXPECT_TRUE(ok<ResponseItems<MediaItem>>(R"({"items": [], "total": {"a": 1}})").items.empty());
  // A missing field is only known when the object closes, so the position is that of the `}`. For
  // a wrong type it is the last character of the value: `null` in the next case fills columns 11
  // to 14 and the error says 14.
  EXPECT_EQ(fails<ResponseItems<MediaItem>>("{}"), "missing field `items` at line 1 column 2");
  EXPECT_EQ(fails<ResponseItems<MediaItem>>(R"({"items": null})"),
            "invalid type: null, expected a sequence at line 1 column 14");
  // An array is a valid form of the wrapper, so `[]` fails for its length and not for its type.
  EXPECT_EQ(fails<ResponseItems<MediaItem>>("[]"),
            "invalid length 0, expected struct ResponseItems with 1 element at line 1 column 2");
  EXPECT_EQ(fails<ResponseItems<CastMember>>("3"),
            "invalid type: integer `3`, expected struct ResponseItems at line 1 column 1");
}

TEST(CastAndCredits, Defaults) {
  // An absent `order` becomes 0, while the optional members stay empty. Only `personId` is
  // required.
  auto cast = ok<ResponseItems<CastMember>>(R"({"items": [{"personId": 7}, {"personId": 8, "gender": 1, "name": "A"}]})");
  ASSERT_EQ(cast.items.size(), 2u);
  EXPECT_EQ(cast.items[0].order, 0);
  EXPECT_FALSE(cast.items[0].name || cast.items[0].character || cast.items[0].profile_path || cast.items[0].gender);
  EXPECT_TRUE(is_female(cast.items[1].gender));
  EXPECT_EQ(fails<ResponseItems<CastMember>>(R"({"items": [{"order": 1}]})"),
            "missing field `personId` at line 1 column 23");

  auto credits = ok<ResponseItems<PersonCredit>>(R"({"items": [{"itemId": 3}, {"itemId": 4, "casts": [{}]}]})");
  ASSERT_EQ(credits.items.size(), 2u);
  EXPECT_EQ(credits.items[0].year, 0);
  EXPECT_TRUE(credits.items[0].casts.empty());
  ASSERT_EQ(credits.items[1].casts.size(), 1u);
  EXPECT_FALSE(credits.items[1].casts[0].character);
  // A default covers an absent key only. Leaving out `year` gives 0 and leaving out `casts` gives
  // an empty list, but an explicit `null` fails for both.
  EXPECT_FALSE(parse_answer<ResponseItems<PersonCredit>>(R"({"items": [{"itemId": 3, "year": null}]})").ok());
  EXPECT_FALSE(parse_answer<ResponseItems<PersonCredit>>(R"({"items": [{"itemId": 3, "casts": null}]})").ok());
}

TEST(DetailModels, ReadAndFail) {
  auto person = ok<Person>(R"({"id": 9, "name": "N", "birthday": "1970-01-01", "gender": "female"})");
  EXPECT_EQ(person.birthday, "1970-01-01");
  EXPECT_TRUE(is_female(person.gender));

  auto coll = ok<Collection>(R"({"id": 5})");
  EXPECT_EQ(coll.title, "");
  EXPECT_EQ(coll.description, "");
  // An array may stop early once the required fields are filled: `[5]` sets `id`, and the two
  // texts keep their defaults. `[]` fails because `id` has none.
  EXPECT_EQ(ok<Collection>("[5]").id, 5);
  EXPECT_EQ(fails<Collection>("[]"), "invalid length 0, expected struct Collection with 3 elements at line 1 column 2");
  EXPECT_FALSE(parse_answer<Collection>(R"({"id": 5, "title": null})").ok());
  // A repeated key is an error instead of the last one winning. It is reported at the end of the
  // second key, column 14, before its value is read.
  EXPECT_EQ(fails<Collection>(R"({"id": 1, "id": 2})"), "duplicate field `id` at line 1 column 14");

  auto link = ok<LinkResponse>(R"({"validUntil": "soon", "link": "https://x"})");
  // `validUntil` is kept as plain text, so a value that is no date still parses.
  EXPECT_EQ(link.valid_until, "soon");
  EXPECT_EQ(fails<LinkResponse>(R"({"validUntil": "soon"})"), "missing field `link` at line 1 column 22");

  auto sp = ok<ShowProgress>(R"({"showId":1,"seasonId":2,"seasonNumber":3,"episodeId":4,"episodeNumber":5})");
  EXPECT_FALSE(sp.continuation);
  EXPECT_EQ(sp.episode_number, 5);
  // Only the start is compared, which leaves the position out of the check.
  EXPECT_TRUE(fails<ShowProgress>(R"({"showId":1,"seasonId":2,"seasonNumber":3,"episodeNumber":5})")
                  .starts_with("missing field `episodeId`"));

  // The integer 12 is accepted for a float field. `finished` has no default, so leaving it out
  // fails the whole answer.
  auto mp = ok<MediaProgress>(R"({"id": 1, "type": "movie", "value": 12, "finished": false})");
  EXPECT_EQ(mp.value, 12.0f);
  EXPECT_EQ(fails<MediaProgress>(R"({"id": 1, "type": "movie", "value": 12})"),
            "missing field `finished` at line 1 column 39");
}

TEST(WatchHistory, Timestamps) {
  using namespace std::chrono;
  // The answer is a bare array without an `items` wrapper. The offset is applied, so 14:00 at
  // +02:00 is 12:00 UTC, and a time with no offset is taken as UTC already; both entries give the
  // same instant.
  auto list = ok<std::vector<MediaWatched>>(R"([
    {"type": "movie", "id": 1, "watchedOn": "2024-05-01T14:00:00+02:00"},
    {"type": "show", "id": 2, "watchedOn": "2024-05-01T12:00:00"}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].watched_on, sys_days{year{2024} / 5 / 1} + hours{12});
  EXPECT_EQ(list[1].watched_on, list[0].watched_on);
  // Here an unreadable time is an error that fails the list, and a missing one does too.
  EXPECT_EQ(fails<std::vector<MediaWatched>>(R"([{"type": "movie", "id": 1, "watchedOn": "yesterday"}])"),
            "bad timestamp \"yesterday\" at line 1 column 52");
  EXPECT_FALSE(parse_answer<std::vector<MediaWatched>>(R"([{"type": "movie", "id": 1}])").ok());
  EXPECT_FALSE(parse_answer<std::vector<MediaWatched>>(R"({"type": "movie"})").ok());
}

TEST(SkipMarkers, Defaults) {
  // No marker field is required, so `{}` and `[]` both give an entry with its defaults. The times
  // are integers in which neither a fraction nor `null` is accepted.
  auto list = ok<std::vector<MarkerItem>>(R"([{}, {"type": "intro", "startMs": 1000, "endMs": 61000, "source": "s"}, []])");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].start_ms, 0);
  EXPECT_EQ(list[0].end_ms, 0);
  EXPECT_FALSE(list[0].type || list[0].source);
  EXPECT_EQ(list[1].end_ms, 61000);
  EXPECT_FALSE(parse_answer<std::vector<MarkerItem>>(R"([{"startMs": 1.5}])").ok());
  EXPECT_FALSE(parse_answer<std::vector<MarkerItem>>(R"([{"endMs": null}])").ok());
}
