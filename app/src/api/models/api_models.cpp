/*
 * Converts parsed JSON answers into the API model structs. A read_answer specialization picks the
 * reader for the requested type; a struct reader first calls shape, which accepts an object or an
 * array of values by position, and then pulls the fields out by key. Lists apply an element reader
 * to every entry. The first error ends the reading and is passed up, so a caller gets a complete
 * model or an error. The field tables are constant and there is no other shared state.
 */
#include "api/models/api_models.h"

#include <array>
#include <fmt/format.h>

namespace api::models {

namespace json = player::json;
using json::ObjectReader;
using json::Value;
using player::Err;
using player::Result;

namespace {

// One entry of a model's positional layout. required is used only for the length check of the
// array form; for objects the reader functions enforce it through r.required or r.field. Both
// places must agree when a field changes.
struct Field {
  std::string_view key;
  bool required = false;
};

// The object to read the model from: `v` itself, or for the array form an
// object built in `scratch` from the values by position.
template <size_t N>
Result<const Value*> shape(const Value& v, std::string_view model, const std::array<Field, N>& fields,
                           Value& scratch) {
  // An object is handed on without copying, and its keys are not looked at here.
  if (v.is_object()) return &v;
  if (!v.is_array()) return Err(json::invalid_type(v, fmt::format("struct {}", model)));
  const auto& arr = v.as_array();
  // Looks for the first required field beyond the end of the array. For MediaItem, [5] fails at
  // index 2 because type is missing, while [5, null, "movie"] passes: the fields left out behind
  // it are optional.
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].required && i >= arr.size()) {
      return Err(json::invalid_length(
          v, i, fmt::format("struct {} with {} element{}", model, N, N == 1 ? "" : "s")));
    }
  }
  // Surplus values have no key to go under, so 19 values for the 18 fields of MediaItem are an
  // error.
  if (arr.size() > N) return Err(json::invalid_length(v, arr.size(), "fewer elements in array"));
  json::Object obj;
  obj.reserve(arr.size());
  // Pairs value i with key i. Fields past the end of the array get no key at all, so the readers
  // treat them as missing, not as null.
  for (size_t i = 0; i < arr.size(); ++i) obj.emplace_back(std::string(fields[i].key), arr[i]);
  scratch = Value(std::move(obj));
  // Gives the built object the source positions of the array, since it has none of its own from
  // parsing.
  scratch.set_positions(v.position(), v.end_position());
  // The pointer refers to the caller's scratch, so scratch must outlive every use of it. The
  // readers therefore declare scratch first, in their own frame.
  return &scratch;
}

// Keeps the order of the input. An empty array gives an empty list; null or an object is an error,
// and one bad element fails the whole list.
template <typename T, typename Read>
Result<std::vector<T>> read_list(const Value& v, Read read) {
  if (!v.is_array()) return Err(json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    QM_TRY(T t, read(e));
    out.push_back(std::move(t));
  }
  return out;
}

// Optional raw JSON value: absent when missing or null.
std::optional<Value> raw(const ObjectReader& r, std::string_view key) {
  const Value* m = r.find(key);
  if (!m || m->is_null()) return std::nullopt;
  return *m;
}

// In these tables the position of an entry is the position of its value in the array form.
// Inserting or swapping entries would put values under the wrong keys without any error from
// shape.
constexpr std::array<Field, 6> kMediaInfo{{{"videoFormat"}, {"dv"}, {"hdr"}, {"audioFormat"}, {"audio"}, {"subtitles"}}};
// id and type are required at positions 0 and 2, so the shortest array accepted has three values.
constexpr std::array<Field, 18> kMediaItem{{{"id", true}, {"parentId"}, {"type", true}, {"adult"}, {"number"},
                                            {"title"}, {"description"}, {"originalLanguage"}, {"runtime"},
                                            {"year"}, {"genres"}, {"poster"}, {"backdrop"}, {"stills"},
                                            {"progress"}, {"isFinished"}, {"mediaInfo"}, {"lastWatchedOn"}}};
// In array form the list is itself the single element: [[a, b]] holds two items.
constexpr std::array<Field, 1> kResponseItems{{{"items", true}}};
constexpr std::array<Field, 6> kCastMember{
    {{"personId", true}, {"order"}, {"character"}, {"name"}, {"profilePath"}, {"gender"}}};
constexpr std::array<Field, 1> kCastRole{{{"character"}}};
constexpr std::array<Field, 5> kPersonCredit{{{"itemId", true}, {"name"}, {"year"}, {"poster"}, {"casts"}}};
constexpr std::array<Field, 8> kPerson{{{"id", true}, {"name"}, {"bio"}, {"placeOfBirth"}, {"birthday"},
                                        {"deathday"}, {"profilePath"}, {"gender"}}};
constexpr std::array<Field, 3> kCollection{{{"id", true}, {"title"}, {"description"}}};
// Both fields are required and no others exist, so the array form must have exactly two values.
constexpr std::array<Field, 2> kLinkResponse{{{"validUntil", true}, {"link", true}}};
constexpr std::array<Field, 6> kShowProgress{{{"showId", true}, {"seasonId", true}, {"seasonNumber", true},
                                              {"episodeId", true}, {"episodeNumber", true}, {"continuation"}}};
constexpr std::array<Field, 4> kMediaProgress{{{"id", true}, {"type", true}, {"value", true}, {"finished", true}}};
constexpr std::array<Field, 3> kMediaWatched{{{"type", true}, {"id", true}, {"watchedOn", true}}};
// Nothing is required, so even an empty array or object reads, giving absent texts and zero times.
constexpr std::array<Field, 4> kMarkerItem{{{"type"}, {"startMs"}, {"endMs"}, {"source"}}};

Result<CastMember> read_cast_member(const Value& v) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "CastMember", kCastMember, scratch));
  ObjectReader r(*o, "struct CastMember");
  CastMember m;
  QM_TRY(m.person_id, r.required<int32_t>("personId"));
  QM_TRY(m.order, r.with_default<int32_t>("order", 0));
  QM_TRY(m.character, r.optional<std::string>("character"));
  QM_TRY(m.name, r.optional<std::string>("name"));
  QM_TRY(m.profile_path, r.optional<std::string>("profilePath"));
  // gender is kept as whatever JSON value was sent, so no type of value can fail the member here.
  m.gender = raw(r, "gender");
  return m;
}

Result<CastRole> read_cast_role(const Value& v) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "CastRole", kCastRole, scratch));
  ObjectReader r(*o, "struct CastRole");
  CastRole m;
  QM_TRY(m.character, r.optional<std::string>("character"));
  return m;
}

Result<PersonCredit> read_person_credit(const Value& v) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "PersonCredit", kPersonCredit, scratch));
  ObjectReader r(*o, "struct PersonCredit");
  PersonCredit m;
  QM_TRY(m.item_id, r.required<int32_t>("itemId"));
  QM_TRY(m.name, r.optional<std::string>("name"));
  QM_TRY(m.year, r.with_default<int32_t>("year", 0));
  QM_TRY(m.poster, r.optional<std::string>("poster"));
  // A missing casts key leaves the list empty. A null that is present goes to read_list and fails,
  // because it is not an array.
  if (const Value* casts = r.find("casts")) {
    QM_TRY(m.casts, read_list<CastRole>(*casts, read_cast_role));
  }
  return m;
}

Result<Person> read_person(const Value& v) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "Person", kPerson, scratch));
  ObjectReader r(*o, "struct Person");
  Person m;
  QM_TRY(m.id, r.required<int32_t>("id"));
  QM_TRY(m.name, r.optional<std::string>("name"));
  QM_TRY(m.bio, r.optional<std::string>("bio"));
  QM_TRY(m.place_of_birth, r.optional<std::string>("placeOfBirth"));
  // The dates stay as text; no check of their form is made here.
  QM_TRY(m.birthday, r.optional<std::string>("birthday"));
  QM_TRY(m.deathday, r.optional<std::string>("deathday"));
  QM_TRY(m.profile_path, r.optional<std::string>("profilePath"));
  m.gender = raw(r, "gender");
  return m;
}

Result<Collection> read_collection(const Value& v) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "Collection", kCollection, scratch));
  ObjectReader r(*o, "struct Collection");
  Collection m;
  QM_TRY(m.id, r.required<int32_t>("id"));
  // A missing title or description becomes an empty text, so callers cannot tell it from one that
  // was sent empty.
  QM_TRY(m.title, r.with_default<std::string>("title", ""));
  QM_TRY(m.description, r.with_default<std::string>("description", ""));
  return m;
}

Result<LinkResponse> read_link_response(const Value& v) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "LinkResponse", kLinkResponse, scratch));
  ObjectReader r(*o, "struct LinkResponse");
  LinkResponse m;
  // The expiry is kept as the text received and is not converted to a time, unlike watchedOn.
  QM_TRY(m.valid_until, r.required<std::string>("validUntil"));
  QM_TRY(m.link, r.required<std::string>("link"));
  return m;
}

Result<ShowProgress> read_show_progress(const Value& v) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "ShowProgress", kShowProgress, scratch));
  ObjectReader r(*o, "struct ShowProgress");
  ShowProgress m;
  QM_TRY(m.show_id, r.required<int32_t>("showId"));
  QM_TRY(m.season_id, r.required<int32_t>("seasonId"));
  QM_TRY(m.season_number, r.required<int32_t>("seasonNumber"));
  QM_TRY(m.episode_id, r.required<int32_t>("episodeId"));
  QM_TRY(m.episode_number, r.required<int32_t>("episodeNumber"));
  // The one field that may be missing; without it the progress counts as no continuation.
  QM_TRY(m.continuation, r.with_default<bool>("continuation", false));
  return m;
}

Result<MediaProgress> read_media_progress(const Value& v) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "MediaProgress", kMediaProgress, scratch));
  ObjectReader r(*o, "struct MediaProgress");
  MediaProgress m;
  QM_TRY(m.id, r.required<int32_t>("id"));
  QM_TRY(m.type, r.required<std::string>("type"));
  // Read as float, the type that progress_save also takes. It is required, so a missing value is
  // an error and not 0.
  QM_TRY(m.value, r.required<float>("value"));
  QM_TRY(m.finished, r.required<bool>("finished"));
  return m;
}

Result<MediaWatched> read_media_watched(const Value& v) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "MediaWatched", kMediaWatched, scratch));
  ObjectReader r(*o, "struct MediaWatched");
  MediaWatched m;
  QM_TRY(m.type, r.required<std::string>("type"));
  QM_TRY(m.id, r.required<int32_t>("id"));
  // The time needs two steps: field fetches the value and fails if the key is missing, then de_utc
  // converts it. Either failure ends the reading.
  QM_TRY(const Value* when, r.field("watchedOn"));
  QM_TRY(m.watched_on, de_utc(*when));
  return m;
}

Result<MarkerItem> read_marker_item(const Value& v) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "MarkerItem", kMarkerItem, scratch));
  ObjectReader r(*o, "struct MarkerItem");
  MarkerItem m;
  QM_TRY(m.type, r.optional<std::string>("type"));
  // A marker without times reads as 0 to 0, and the order of start and end is not checked.
  QM_TRY(m.start_ms, r.with_default<int64_t>("startMs", 0));
  QM_TRY(m.end_ms, r.with_default<int64_t>("endMs", 0));
  QM_TRY(m.source, r.optional<std::string>("source"));
  return m;
}

template <typename T, typename Read>
Result<ResponseItems<T>> read_items(const Value& v, Read read) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "ResponseItems", kResponseItems, scratch));
  ObjectReader r(*o, "struct ResponseItems");
  // The items key must be present. A bare list does not pass as a page: [a, b] is too long for the
  // single field, and [a] with an object a fails because items is then no array.
  QM_TRY(const Value* items, r.field("items"));
  ResponseItems<T> out;
  QM_TRY(out.items, read_list<T>(*items, read));
  return out;
}

}  // namespace

// Stands outside the unnamed namespace, so other source files can link to it; read_media_item uses
// it for the nested object.
Result<MediaInfo> read_media_info(const Value& v) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "MediaInfo", kMediaInfo, scratch));
  ObjectReader r(*o, "struct MediaInfo");
  MediaInfo m;
  QM_TRY(m.video_format, r.optional<std::string>("videoFormat"));
  QM_TRY(m.dv, r.with_default<bool>("dv", false));
  QM_TRY(m.hdr, r.with_default<bool>("hdr", false));
  QM_TRY(m.audio_format, r.optional<std::string>("audioFormat"));
  QM_TRY(m.audio, r.optional<std::string>("audio"));
  QM_TRY(m.subtitles, r.optional<std::string>("subtitles"));
  return m;
}

// Only id and type must be there. Other fields fall back in two ways: an optional one stays empty,
// so absence can be seen, while adult, description, runtime and year take a fixed default.
Result<MediaItem> read_media_item(const Value& v) {
  Value scratch;
  QM_TRY(const Value* o, shape(v, "MediaItem", kMediaItem, scratch));
  ObjectReader r(*o, "struct MediaItem");
  MediaItem m;
  QM_TRY(m.id, r.required<int32_t>("id"));
  QM_TRY(m.parent_id, r.optional<int32_t>("parentId"));
  QM_TRY(m.type, r.required<std::string>("type"));
  QM_TRY(m.adult, r.with_default<bool>("adult", false));
  QM_TRY(m.number, r.optional<int32_t>("number"));
  QM_TRY(m.title, r.optional<std::string>("title"));
  QM_TRY(m.description, r.with_default<std::string>("description", ""));
  QM_TRY(m.original_language, r.optional<std::string>("originalLanguage"));
  QM_TRY(m.runtime, r.with_default<int32_t>("runtime", 0));
  QM_TRY(m.year, r.with_default<int32_t>("year", 0));
  QM_TRY(m.genres, r.optional<std::vector<int32_t>>("genres"));
  QM_TRY(m.poster, r.optional<std::string>("poster"));
  QM_TRY(m.backdrop, r.optional<std::string>("backdrop"));
  QM_TRY(m.stills, r.optional<std::vector<std::string>>("stills"));
  QM_TRY(m.progress, r.optional<float>("progress"));
  QM_TRY(m.is_finished, r.optional<bool>("isFinished"));
  // Missing and null both mean no media info. Anything else must read as a MediaInfo, or the whole
  // item fails.
  if (const Value* info = r.find("mediaInfo"); info && !info->is_null()) {
    QM_TRY(MediaInfo mi, read_media_info(*info));
    m.media_info = std::move(mi);
  }
  // Null is left to de_utc_or_null, so only a missing key is handled here, by keeping the field's
  // initial value.
  if (const Value* when = r.find("lastWatchedOn")) {
    QM_TRY(m.last_watched_on, de_utc_or_null(*when));
  }
  return m;
}

// The explicit specializations from here on tie an answer type to its reader, so generic callers
// need to name only the type.
template <>
Result<MediaItem> read_answer<MediaItem>(const Value& v) {
  return read_media_item(v);
}
template <>
Result<Person> read_answer<Person>(const Value& v) {
  return read_person(v);
}
template <>
Result<Collection> read_answer<Collection>(const Value& v) {
  return read_collection(v);
}
template <>
Result<LinkResponse> read_answer<LinkResponse>(const Value& v) {
  return read_link_response(v);
}
template <>
Result<ShowProgress> read_answer<ShowProgress>(const Value& v) {
  return read_show_progress(v);
}
template <>
Result<MediaProgress> read_answer<MediaProgress>(const Value& v) {
  return read_media_progress(v);
}
// The element reader is passed in, so the same wrapper code serves pages of media items, cast
// members and credits.
template <>
Result<ResponseItems<MediaItem>> read_answer<ResponseItems<MediaItem>>(const Value& v) {
  return read_items<MediaItem>(v, read_media_item);
}
template <>
Result<ResponseItems<CastMember>> read_answer<ResponseItems<CastMember>>(const Value& v) {
  return read_items<CastMember>(v, read_cast_member);
}
template <>
Result<ResponseItems<PersonCredit>> read_answer<ResponseItems<PersonCredit>>(const Value& v) {
  return read_items<PersonCredit>(v, read_person_credit);
}
// The answer type is the vector itself, so the body must be a top-level array and an items object
// is refused.
template <>
Result<std::vector<MediaWatched>> read_answer<std::vector<MediaWatched>>(const Value& v) {
  return read_list<MediaWatched>(v, read_media_watched);
}
// As for MediaWatched, the body goes straight to read_list; one bad marker fails them all.
template <>
Result<std::vector<MarkerItem>> read_answer<std::vector<MarkerItem>>(const Value& v) {
  return read_list<MarkerItem>(v, read_marker_item);
}

}  // namespace api::models
