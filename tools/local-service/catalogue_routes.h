// The service API's catalogue, My List, progress and device endpoints under
// "/api/", answered from a Catalogue (catalogue.h):
//
//   GET    movie/{category}?page=  show/{category}?page=   lists of the data set;
//          "progress" lists the titles the user is part way through
//   GET    movie|show/genre/{id}?page=   movie|show/{id}/detail   show/{id}/seasons
//   GET    season/{id}/episodes   episode/{id}   episode/{id}/detail   episode/next/{parent}/{id}
//   GET    marker/{kind}/{id}   cast/{kind}/{id}?page=   person/{id}   person/{id}/{movie|show}
//   GET    recommendation/items?page=&pageSize=   recommendation/{kind}/{id}/similar?pageSize=
//   GET    collection/Movie/{id}   collection/{id}/items   search/{text}?page=   search/top?page=
//   GET    progress/movie/{id}   progress/show/{id}   progress/watched/{kind}/{id}?page=&pageSize=
//   POST   progress/save   {"finished":b,"media":{"id":n,"type":k},"value":x}
//   DELETE progress/{kind}/{id}   (a show's: every one of its episodes')
//   GET    watchlist/items?page=   watchlist/{kind}/{id}/exist
//   PUT    watchlist/{kind}/{id}/add   DELETE watchlist/{kind}/{id}/remove
//   GET    Device/Devices   Device/InLimit   DELETE Device/Remove?deviceId=
//   GET    manifest/{kind}/{id}   the generated title's MPD, BaseURLs made absolute;
//          a lip-sync title's is gen-media's lipsync/ one
//
// Lists are {"items": [...]} pages of 20 (pageSize where the path takes one);
// a page past the end is empty. Unknown titles are 404, malformed numbers
// 400, both with {"error": "..."}. Changes answer 204 without a body.
// The requesting device (its "X-Device-Id") joins the device list the first
// time it asks for it, and is the one marked "isCurrent".
#pragma once

#include <memory>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "catalogue.h"
#include "router.h"

namespace localsvc::server {

// The length of gen-media's lipsync/ title (black, a white frame every 2 s),
// which rooms for a lip-sync title take as theirs.
inline constexpr uint64_t kLipsyncTitleMs = 60'000;

struct CatalogueOptions {
  std::optional<std::string> media_dir;  // for manifest/{kind}/{id}
  std::string media_prefix = "/media/";
  std::set<std::string> lipsync_titles;  // keys ("movie:1001") served media_dir/lipsync/
};

// The catalogue is owned by the routes from here on (io thread only).
void register_catalogue_routes(Router& router, Catalogue catalogue, CatalogueOptions options);

// One request against the catalogue, for the unit tests.
Response answer_catalogue(Catalogue& catalogue, const CatalogueOptions& options, const Request& request);

}  // namespace localsvc::server
