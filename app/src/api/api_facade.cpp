/*
 * Turns typed service operations into requests on the shared ApiClient. An operation builds its
 * path with the api::paths functions, and a GET usually goes on to a small coroutine helper, which
 * calls the client with a JSON reader chosen by the answer type and passes a failure on unchanged.
 * A path that can be refused arrives as a Result and is opened before the client is called. Writes
 * go to the client directly.
 */
#include "api/api_facade.h"

#include <cmath>

#include "api/api_paths.h"
#include "utils/log.h"

namespace paths = api::paths;
namespace models = api::models;
namespace json = player::json;
using player::Err;
using player::Result;
using player::Status;

namespace {

constexpr const char* kTarget = "quellmont_desktop::http";

// The lambda captures nothing: T alone picks the read_answer specialization, so the reader can run
// at any later time without depending on this call.
template <class T>
auto reader() {
  return [](const json::Value& v) { return models::read_answer<T>(v); };
}

// A page answer read as ResponseItems, handed back as its list.
template <class T>
player::rt::Task<Result<std::vector<T>>> get_items(ApiClient& client, std::string path) {
  auto getting = client.get<models::ResponseItems<T>>(std::move(path), reader<models::ResponseItems<T>>());
  Result<models::ResponseItems<T>> r = co_await std::move(getting);
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return std::move(r).value().items;
}

// Reads the whole body as one T. T may itself be a std::vector, which is how the top-level arrays
// of markers and watched come through. client is held by reference across the await, so it has to
// live until the task ends.
template <class T>
player::rt::Task<Result<T>> get_one(ApiClient& client, std::string path) {
  auto getting = client.get<T>(std::move(path), reader<T>());
  co_return co_await std::move(getting);
}

// For the paths that carry a checked text: a bad one fails here.
template <class T, class Get>
player::rt::Task<Result<T>> get_checked(Result<std::string> path, Get get) {
  // Opening the path before get is called keeps a refused text off the network: for the category
  // "a/b" the task ends here and the client is not touched.
  if (!path.ok()) co_return Err(std::move(path).error());
  auto getting = get(std::move(path).value());
  co_return co_await std::move(getting);
}

}  // namespace

namespace api {

// For "movie", 7, 100.0f and true this gives
// {"finished":true,"media":{"id":7,"type":"movie"},"value":100.0}.
json::Value progress_body(std::string_view kind, int32_t id, float value, bool finished) {
  // Widened exactly; the writer prints the shortest text of the double.
  const double wide = static_cast<double>(value);
  // JSON has no form for NaN or infinity, so such a value becomes null.
  json::Value v = std::isfinite(wide) ? json::Value(wide) : json::Value(nullptr);
  return json::Value(json::Object{
      {"finished", json::Value(finished)},
      {"media", json::Value(json::Object{{"id", json::Value(id)}, {"type", json::Value(kind)}})},
      {"value", std::move(v)},
  });
}

}  // namespace api

// The category is checked here, but a failure is not returned at once: it travels inside the
// Result and comes out of the awaited task. get is passed by value and holds this, so the Api
// object must still exist when get runs.
Api::Task<Api::Items> Api::movies(std::string category, int32_t page) {
  auto get = [this](std::string p) { return get_items<models::MediaItem>(*client_, std::move(p)); };
  return get_checked<Items>(paths::movies(category, page), get);
}
Api::Task<models::MediaItem> Api::movie_detail(int32_t id) { return get_one<models::MediaItem>(*client_, paths::movie_detail(id)); }
// Integers cannot change the path's shape, so the path is a plain string and needs no get_checked.
Api::Task<Api::Items> Api::movies_by_genre(int32_t genre, int32_t page) {
  return get_items<models::MediaItem>(*client_, paths::movies_by_genre(genre, page));
}
Api::Task<Api::Items> Api::shows(std::string category, int32_t page) {
  auto get = [this](std::string p) { return get_items<models::MediaItem>(*client_, std::move(p)); };
  return get_checked<Items>(paths::shows(category, page), get);
}
Api::Task<models::MediaItem> Api::show_detail(int32_t id) { return get_one<models::MediaItem>(*client_, paths::show_detail(id)); }
Api::Task<Api::Items> Api::shows_by_genre(int32_t genre, int32_t page) {
  return get_items<models::MediaItem>(*client_, paths::shows_by_genre(genre, page));
}
Api::Task<Api::Items> Api::show_seasons(int32_t id) { return get_items<models::MediaItem>(*client_, paths::show_seasons(id)); }
Api::Task<Api::Items> Api::season_episodes(int32_t season_id) {
  return get_items<models::MediaItem>(*client_, paths::season_episodes(season_id));
}
Api::Task<models::MediaItem> Api::episode(int32_t id) { return get_one<models::MediaItem>(*client_, paths::episode(id)); }
Api::Task<models::MediaItem> Api::episode_detail(int32_t id) {
  return get_one<models::MediaItem>(*client_, paths::episode_detail(id));
}
Api::Task<models::MediaItem> Api::next_episode(int32_t parent_id, int32_t episode_id) {
  return get_one<models::MediaItem>(*client_, paths::next_episode(parent_id, episode_id));
}
// paths::markers checks the kind, hence get_checked; the answer has no items wrapper, hence
// get_one with a vector type.
Api::Task<std::vector<models::MarkerItem>> Api::markers(std::string kind, int32_t id) {
  auto get = [this](std::string p) { return get_one<std::vector<models::MarkerItem>>(*client_, std::move(p)); };
  return get_checked<std::vector<models::MarkerItem>>(paths::markers(kind, id), get);
}
// kind is encoded but not compared with the known kinds, so an unknown one is still sent.
Api::Task<std::vector<models::CastMember>> Api::cast(std::string kind, int32_t id, int32_t page) {
  return get_items<models::CastMember>(*client_, paths::cast(kind, id, page));
}
Api::Task<Api::Items> Api::similar(std::string kind, int32_t id, int32_t page_size) {
  return get_items<models::MediaItem>(*client_, paths::similar(kind, id, page_size));
}
Api::Task<Api::Items> Api::recommendations(int32_t page, int32_t page_size) {
  return get_items<models::MediaItem>(*client_, paths::recommendations(page, page_size));
}
Api::Task<models::Collection> Api::movie_collection(int32_t movie_id) {
  return get_one<models::Collection>(*client_, paths::movie_collection(movie_id));
}
Api::Task<Api::Items> Api::collection_items(int32_t collection_id) {
  return get_items<models::MediaItem>(*client_, paths::collection_items(collection_id));
}
Api::Task<models::Person> Api::person(int32_t id) { return get_one<models::Person>(*client_, paths::person(id)); }
Api::Task<std::vector<models::PersonCredit>> Api::person_credits(int32_t id, std::string credit_kind) {
  return get_items<models::PersonCredit>(*client_, paths::person_credits(id, credit_kind));
}
Api::Task<Api::Items> Api::search(std::string query, int32_t page) {
  return get_items<models::MediaItem>(*client_, paths::search(query, page));
}
Api::Task<Api::Items> Api::search_top(int32_t page) { return get_items<models::MediaItem>(*client_, paths::search_top(page)); }
Api::Task<models::LinkResponse> Api::link(int32_t number, std::string rest) {
  return get_one<models::LinkResponse>(*client_, paths::link(number, rest));
}
Api::Task<models::MediaProgress> Api::movie_progress(int32_t id) {
  return get_one<models::MediaProgress>(*client_, paths::movie_progress(id));
}
Api::Task<models::ShowProgress> Api::show_progress(int32_t id) {
  return get_one<models::ShowProgress>(*client_, paths::show_progress(id));
}

// The path is fixed; kind and id travel in the body, while progress_delete puts them in the path.
Api::Unit Api::progress_save(std::string kind, int32_t id, float value, bool finished) {
  return client_->post_json_unit(std::string(paths::kProgressSave), api::progress_body(kind, id, value, finished));
}
Api::Unit Api::progress_delete(std::string kind, int32_t id) { return client_->delete_unit(paths::progress_delete(kind, id)); }
Api::Task<std::vector<models::MediaWatched>> Api::watched(std::string kind, int32_t id, int32_t page, int32_t page_size) {
  return get_one<std::vector<models::MediaWatched>>(*client_, paths::watched(kind, id, page, page_size));
}
Api::Task<Api::Items> Api::watchlist_items(int32_t page) {
  return get_items<models::MediaItem>(*client_, paths::watchlist_items(page));
}

// A coroutine of its own because the answer's status is judged here. kind is taken by value so
// that it lives in the coroutine frame, and path is kept for the error and the log line.
Api::Unit Api::watchlist_add(std::string kind, int32_t id) {
  const std::string path = paths::watchlist_add(kind, id);
  // call() sends a body-less request as Content-Length 0 without a content type.
  auto sending = client_->call("PUT", path, std::nullopt);
  Result<CallAnswer> a = co_await std::move(sending);
  if (!a.ok()) co_return Err(std::move(a).error());
  // An ok result from call() does not settle the status, so it is tested here: 204 passes, 304 and
  // 404 become errors.
  if (a->status < 200 || a->status > 299) {
    Fetched f;
    f.status = a->status;
    // The body can be moved out because a is not used for its text again; error_from takes a
    // Fetched, so the answer is repacked as one.
    f.body = std::make_shared<const std::string>(std::move(a->body));
    f.retry_after = a->retry_after;
    co_return Err(http::error_from(f, path));
  }
  QM_DEBUG(kTarget, "PUT {} -> {}", path, a->status);
  co_return player::ok_status();
}
Api::Unit Api::watchlist_remove(std::string kind, int32_t id) {
  return client_->delete_unit(paths::watchlist_remove(kind, id));
}
Api::Task<bool> Api::watchlist_exist(std::string kind, int32_t id) {
  return client_->get<bool>(paths::watchlist_exist(kind, id), [](const json::Value& v) { return json::read_bool(v); });
}
Api::Task<std::vector<models::DeviceResponse>> Api::devices() {
  auto read = [](const json::Value& v) -> Result<std::vector<models::DeviceResponse>> {
    if (!v.is_array()) return Err(json::invalid_type(v, "a sequence"));
    std::vector<models::DeviceResponse> out;
    // One device that does not read fails the whole list, so a caller gets no partial list. An
    // empty array gives an empty one.
    for (const auto& e : v.as_array()) {
      QM_TRY(models::DeviceResponse d, models::read_device(e));
      out.push_back(std::move(d));
    }
    return out;
  };
  return client_->get<std::vector<models::DeviceResponse>>(std::string(paths::kDevices), read);
}
Api::Task<bool> Api::device_in_limit() {
  return client_->get<bool>(std::string(paths::kDeviceInLimit), [](const json::Value& v) { return json::read_bool(v); });
}
// The id is an encoded query value, not a path segment, so dots in it have no path meaning.
Api::Unit Api::device_remove(std::string device_id) { return client_->delete_unit(paths::device_remove(device_id)); }
