// The home page's content: eight poster rows fetched in parallel from a
// fixed table, the hero slides (up to five, their backdrops loaded) taken
// from the recommendations or, failing that, from the progress and trending
// rows, and the anime flag from the access token's roles.
//
// Threads: load_catalog and fetch_items on the runtime; the rest is pure.
// Log target "quellmont_desktop::catalog".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/api_facade.h"
#include "catalog/catalog_types.h"
#include "backend/backend.h"
#include "rt/task.h"

namespace catalog {

struct RowSource {
  enum class Kind { Movies, Shows, Watchlist, Recommendations };
  Kind kind = Kind::Movies;
  std::string_view category;  // Movies and Shows only
  friend bool operator==(const RowSource&, const RowSource&) = default;
};

inline constexpr std::size_t kRowItems = 14;
inline constexpr std::int32_t kRecommendationPageSize = 25;
inline constexpr std::size_t kHeroSlides = 5;

inline constexpr std::array<RowSource, 8> kHomeRows = {{
    {RowSource::Kind::Recommendations, {}},
    {RowSource::Kind::Movies, "progress"},
    {RowSource::Kind::Shows, "progress"},
    {RowSource::Kind::Watchlist, {}},
    {RowSource::Kind::Movies, "trendings"},
    {RowSource::Kind::Movies, "news"},
    {RowSource::Kind::Shows, "trendings"},
    {RowSource::Kind::Movies, "release"},
}};

// The row title of the table; empty for a category outside it.
std::string row_label(const RowSource& source, bool is_cs);

// The first page of one source; every source but the recommendations cut
// to its first 14 items.
player::rt::Task<player::Result<Api::Items>> fetch_items(Api& api, RowSource source);

using IndexedRow = std::pair<std::size_t, Api::Items>;

// Picks the hero from rows sorted by index: the first five items with a
// backdrop of the recommendations when more than two have one (taken out of
// that row), else copies from the progress and trending rows without
// repeating a title. Cuts the recommendations row to 14 items either way.
Api::Items take_hero(std::vector<IndexedRow>& rows);

// How long the last unanswered row is waited for once every other row is in.
inline constexpr std::chrono::milliseconds kStragglerGrace{10000};

// How long the first slide's backdrop is waited for once the rows are in.
inline constexpr std::chrono::milliseconds kHeroGrace{2000};

// Never fails: a failed row is missing, a slide may lack its picture, a row
// still unanswered `straggler_grace` after all others are in is dropped with
// its warning (a later answer is ignored). The first slide's backdrop
// not in `hero_grace` after the rows, or another slide's not in by then,
// leaves its slide without a picture but with its
// `backdrop_path`, and its load running, for the push to fill in later. Uses
// the back end's REST facade, host balancer, sign-in client (roles) and
// language; the row and picture tasks run on `executor`.
player::rt::Task<Catalog> load_catalog(backend::BackendPtr backend, boost::asio::any_io_executor executor,
                                       std::chrono::milliseconds straggler_grace = kStragglerGrace,
                                       std::chrono::milliseconds hero_grace = kHeroGrace);

}  // namespace catalog
