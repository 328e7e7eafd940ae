// Api: the typed facade over the service's REST API, one coroutine per
// endpoint. Each builds its path (api/api_paths.h) and makes one call of the
// shared ApiClient: GETs through ApiClient::get (coalescing, memory of recent
// failures, retries, "parsing JSON from {path}: {body}" on a body that does
// not read), DELETEs through delete_unit, progress through post_json_unit,
// My List additions as one PUT with an empty body. The facade adds no
// caching, retrying or error text of its own; errors are the client's.
//
// List answers: the operations marked "page" read a {"items": [...]} object
// and return its list; the ones marked "bare" read a top-level JSON array;
// device_in_limit and watchlist_exist a bare JSON boolean. Anything else
// fails as a decoding error.
//
// Kinds and categories inserted raw are checked first (api/api_paths.h); a bad
// one fails before anything is sent.
//
// Shared read-only by every controller; operations may run concurrently from
// any runtime task. The client must outlive the operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "api/models/api_models.h"
#include "api/models/api_models_device.h"
#include "rt/task.h"
#include "utils/json.h"
#include "utils/result.h"

class Api {
 public:
  template <class T>
  using Task = player::rt::Task<player::Result<T>>;
  using Items = std::vector<api::models::MediaItem>;
  using Unit = player::rt::Task<player::Status>;

  explicit Api(std::shared_ptr<ApiClient> client) : client_(std::move(client)) {}

  Task<Items> movies(std::string category, int32_t page);  // page
  Task<api::models::MediaItem> movie_detail(int32_t id);
  Task<Items> movies_by_genre(int32_t genre, int32_t page);  // page
  Task<Items> shows(std::string category, int32_t page);     // page
  Task<api::models::MediaItem> show_detail(int32_t id);
  Task<Items> shows_by_genre(int32_t genre, int32_t page);  // page
  Task<Items> show_seasons(int32_t id);                     // page
  Task<Items> season_episodes(int32_t season_id);           // page
  Task<api::models::MediaItem> episode(int32_t id);
  Task<api::models::MediaItem> episode_detail(int32_t id);
  // parent_id: the "parentId" of the episode episode_id.
  Task<api::models::MediaItem> next_episode(int32_t parent_id, int32_t episode_id);
  Task<std::vector<api::models::MarkerItem>> markers(std::string kind, int32_t id);  // bare
  Task<std::vector<api::models::CastMember>> cast(std::string kind, int32_t id, int32_t page);  // page
  Task<Items> similar(std::string kind, int32_t id, int32_t page_size);                          // page
  Task<Items> recommendations(int32_t page, int32_t page_size);                                  // page
  Task<api::models::Collection> movie_collection(int32_t movie_id);
  Task<Items> collection_items(int32_t collection_id);  // page
  Task<api::models::Person> person(int32_t id);
  Task<std::vector<api::models::PersonCredit>> person_credits(int32_t id, std::string credit_kind);  // page
  Task<Items> search(std::string query, int32_t page);                                             // page
  Task<Items> search_top(int32_t page);                                                            // page
  Task<api::models::LinkResponse> link(int32_t number, std::string rest);
  Task<api::models::MediaProgress> movie_progress(int32_t id);
  Task<api::models::ShowProgress> show_progress(int32_t id);
  // POST "progress/save" with progress_body(kind, id, value, finished).
  Unit progress_save(std::string kind, int32_t id, float value, bool finished);
  Unit progress_delete(std::string kind, int32_t id);
  Task<std::vector<api::models::MediaWatched>> watched(std::string kind, int32_t id, int32_t page,
                                                       int32_t page_size);  // bare
  Task<Items> watchlist_items(int32_t page);                                // page
  // One PUT, Content-Length 0 and no Content-Type; a 2xx answer is logged
  // at debug level as "PUT {path} -> {status}".
  Unit watchlist_add(std::string kind, int32_t id);
  Unit watchlist_remove(std::string kind, int32_t id);
  Task<bool> watchlist_exist(std::string kind, int32_t id);
  Task<std::vector<api::models::DeviceResponse>> devices();  // bare
  Task<bool> device_in_limit();
  Unit device_remove(std::string device_id);

  const std::shared_ptr<ApiClient>& client() const { return client_; }

 private:
  std::shared_ptr<ApiClient> client_;
};

namespace api {
// The progress report: {"finished":b,"media":{"id":n,"type":kind},"value":x},
// keys in that order; value widened to double and written in its shortest
// form (100.0, 33.33333206176758), null when not finite.
player::json::Value progress_body(std::string_view kind, int32_t id, float value, bool finished);
}  // namespace api
