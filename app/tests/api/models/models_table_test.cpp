// Every answer model over one table of real answer texts: missing and
// duplicate keys, nulls, number kinds and ranges, the array form, and the
// reader's limits.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "api/models/api_models.h"
#include "api/models/api_models_device.h"

using namespace api::models;

namespace {

using Reader = std::function<std::string(std::string_view)>;  // "" when read

// Binds one model type to the common Reader signature. The type is spent in the template argument
// and the lambda captures nothing, so readers for unrelated models can sit in one map. The parsed
// value is dropped: these tests see whether a body reads and with what message, not what ended up
// in the fields.
template <class T>
Reader reader() {
  return [](std::string_view body) {
    auto r = parse_answer<T>(body);
    // Both outcomes become one string, with "" standing for success, so a single comparison covers
    // accepting and refusing rows. The conditional yields a std::string, which keeps the message
    // alive after `r` is gone.
    return r.ok() ? std::string() : r.error().what();
  };
}

// Built on the first call and shared by both tests. The keys are the names the table rows use in
// `model`, so a new model needs an entry here before a row can mention it; the depth test then
// picks it up without further change.
const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> m = {
      {"MediaItem", reader<MediaItem>()},
      {"Items", reader<ResponseItems<MediaItem>>()},
      {"Cast", reader<ResponseItems<CastMember>>()},
      {"Credits", reader<ResponseItems<PersonCredit>>()},
      {"Person", reader<Person>()},
      {"Collection", reader<Collection>()},
      {"Link", reader<LinkResponse>()},
      {"ShowProgress", reader<ShowProgress>()},
      {"MediaProgress", reader<MediaProgress>()},
      {"Watched", reader<std::vector<MediaWatched>>()},
      {"Markers", reader<std::vector<MarkerItem>>()},
      {"Devices", [](std::string_view body) {
         // Devices go through their own entry point, parse_devices, instead of parse_answer<T>, so
         // reader<T>() can't make this one. The result is folded to a string in the same way.
         auto r = parse_devices(body);
         return r.ok() ? std::string() : r.error().what();
       }},
  };
  return m;
}

}  // namespace

// Rows pin the whole message, position included. The column counts from 1 and is the last
// character the reader had consumed: in `{"id": 1.0, ...` the number fills columns 8 to 10, so its
// type error says column 10, and a repeated key is reported at its closing quote. A map where a
// sequence is expected is refused before its brace is consumed, which is why a bare `{}` gives
// column 0.
TEST(AnswerModels, Table) {
  struct Case {
    // Must be a key of readers(); at() throws on any other name.
    const char* model;
    const char* body;
    const char* error;  // "" reads
  } cases[] = {
      // MediaItem: signed ids, number kinds, ranges.
      {"MediaItem", R"({"id": -1, "type": "movie"})", ""},
      {"MediaItem", R"({"id": 1.0, "type": "movie"})", "invalid type: floating point `1.0`, expected i32 at line 1 column 10"},
      {"MediaItem", R"({"id": -2147483649, "type": "movie"})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
      {"MediaItem", R"({"id": 18446744073709551615, "type": "m"})",
       "invalid value: integer `18446744073709551615`, expected i32 at line 1 column 27"},
      {"MediaItem", R"({"id": 1, "type": "m", "progress": 1e400})", "number out of range at line 1 column 40"},
      {"MediaItem", R"({"id": 1, "type": "m", "progress": "50"})",
       "invalid type: string \"50\", expected f32 at line 1 column 39"},
      {"MediaItem", R"({"id": 1, "type": "m", "isFinished": 0})",
       "invalid type: integer `0`, expected a boolean at line 1 column 38"},
      {"MediaItem", R"({"id": 1, "type": null})", "invalid type: null, expected a string at line 1 column 22"},
      {"MediaItem", R"({"type": "m", "type": "n"})", "duplicate field `type` at line 1 column 20"},
      {"MediaItem", R"({"id": 1, "type": "m", "mediaInfo": {"hdr": true, "hdr": false}})",
       "duplicate field `hdr` at line 1 column 55"},
      {"MediaItem", R"({"id": 1, "type": "m", "mediaInfo": []})", ""},
      {"MediaItem", "null", "invalid type: null, expected struct MediaItem at line 1 column 4"},
      // ResponseItems
      {"Items", R"({"items": [[1, null, "movie"]]})", ""},
      {"Items", R"({"items": {}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {"Items", R"([[]])", ""},
      {"Items", R"([[], 1])", "invalid length 2, expected fewer elements in array at line 1 column 7"},
      // CastMember
      {"Cast", R"({"items": [[7]]})", ""},
      {"Cast", R"({"items": [[]]})", "invalid length 0, expected struct CastMember with 6 elements at line 1 column 13"},
      {"Cast", R"({"items": [{"personId": 7, "order": null}]})", "invalid type: null, expected i32 at line 1 column 40"},
      {"Cast", R"({"items": [{"personId": 7, "gender": null, "name": null}]})", ""},
      // PersonCredit and CastRole
      {"Credits", R"({"items": [[3, "A", 1999, null, [[], {"character": "B"}]]]})", ""},
      {"Credits", R"({"items": [[]]})", "invalid length 0, expected struct PersonCredit with 5 elements at line 1 column 13"},
      {"Credits", R"({"items": [{"itemId": 3, "casts": [{"character": 5}]}]})",
       "invalid type: integer `5`, expected a string at line 1 column 50"},
      {"Credits", R"({"items": [{"itemId": 3, "casts": [null]}]})",
       "invalid type: null, expected struct CastRole at line 1 column 39"},
      // Person
      {"Person", R"({"id": 1, "gender": {"any": [1]}, "deathday": null})", ""},
      {"Person", "[]", "invalid length 0, expected struct Person with 8 elements at line 1 column 2"},
      {"Person", R"({"name": "x"})", "missing field `id` at line 1 column 13"},
      // Collection
      {"Collection", R"({"id": 5, "description": 3})", "invalid type: integer `3`, expected a string at line 1 column 26"},
      // LinkResponse
      {"Link", R"(["soon", "https://x"])", ""},
      {"Link", R"(["soon"])", "invalid length 1, expected struct LinkResponse with 2 elements at line 1 column 8"},
      {"Link", R"({"link": null, "validUntil": "x"})", "invalid type: null, expected a string at line 1 column 13"},
      // ShowProgress
      {"ShowProgress", R"([1, 2, 3, 4, 5])", ""},
      {"ShowProgress", R"([1, 2, 3, 4])", "invalid length 4, expected struct ShowProgress with 6 elements at line 1 column 12"},
      {"ShowProgress", R"({"showId":1,"seasonId":2,"seasonNumber":3,"episodeId":4,"episodeNumber":5,"continuation":null})",
       "invalid type: null, expected a boolean at line 1 column 93"},
      // MediaProgress
      {"MediaProgress", R"([1, "movie", 12.5, true])", ""},
      {"MediaProgress", R"([1, "movie", 12.5])", "invalid length 3, expected struct MediaProgress with 4 elements at line 1 column 18"},
      {"MediaProgress", R"({"id": 1, "type": "movie", "value": null, "finished": true})",
       "invalid type: null, expected f32 at line 1 column 40"},
      // MediaWatched
      {"Watched", R"([["movie", 1, "2024-05-01T12:00:00Z"]])", ""},
      {"Watched", R"([["movie", 1]])", "invalid length 2, expected struct MediaWatched with 3 elements at line 1 column 13"},
      {"Watched", R"([{"type": "movie", "id": 1, "watchedOn": null}])",
       "invalid type: null, expected a string at line 1 column 45"},
      {"Watched", R"([])", ""},
      {"Watched", R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      // MarkerItem
      {"Markers", R"([[], ["intro", -5, 9223372036854775807]])", ""},
      {"Markers", R"([{"endMs": 9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
      {"Markers", R"([{"type": "a", "type": "b"}])", "duplicate field `type` at line 1 column 21"},
      // DeviceResponse
      {"Devices", R"([{"deviceId": "a", "deviceName": null, "isCurrent": null, "client": " 6 "}])", ""},
      {"Devices", R"([{"deviceId": null}])", "invalid type: null, expected a string at line 1 column 18"},
      {"Devices", R"([["a", "n", "ua", "ip", "", 1, 2, 3, true, false]])", ""},
      {"Devices", R"([{"deviceId": "a", "type": 1.5}])", "data did not match any variant of untagged enum StrOrInt at line 1 column 30"},
      {"Devices", R"([{"deviceId": "a", "isProtected": "yes"}])",
       "invalid type: string \"yes\", expected a boolean at line 1 column 39"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one run lists every row that differs. Model and body are
    // printed because the rows have no names of their own.
    EXPECT_EQ(readers().at(c.model)(c.body), c.error) << c.model << " " << c.body;
  }
}

TEST(AnswerModels, DeepOrHugeAnswersAreRefusedByTheReader) {
  // The brackets are never closed, so the depth limit has to trip before the reader meets the end
  // of the input or the message would be a different one.
  std::string deep(100000, '[');
  for (const auto& [name, read] : readers()) {
    // Only the start of the message is compared, leaving the position open. The printed text is
    // cut to 80 characters.
    EXPECT_TRUE(read(deep).starts_with("recursion limit exceeded")) << name << ": " << read(deep).substr(0, 80);
  }
  // Nesting inside a skipped key counts too.
  std::string nested = R"({"id": 1, "type": "m", "x": )" + std::string(200, '[') + std::string(200, ']') + "}";
  // The brackets balance here, so depth alone can cause the refusal: the outer object plus 200
  // arrays make 201 levels.
  EXPECT_TRUE(readers().at("MediaItem")(nested).starts_with("recursion limit exceeded"));
  // A long list of items is read whole, or not at all.
  std::string big = R"({"items": [)";
  // The first item gets no comma, and the list is left open so that the two checks below can each
  // end it differently.
  for (int i = 0; i < 20000; ++i) big += (i ? "," : "") + std::string(R"({"id": 1, "type": "movie"})");
  // Shows that 20000 items stay within the reader's limits; the number of items read is not
  // checked.
  EXPECT_EQ(readers().at("Items")(big + "]}"), "");
  // Item 20001 is an empty object. Its missing `id` fails the entire answer, so the 20000 good
  // items before it are not handed back as a partial list.
  EXPECT_TRUE(readers().at("Items")(big + ",{}]}").starts_with("missing field `id`"));
}
