/*
 * Builds the home page in one coroutine, load_catalog, from row fetches that run in parallel. Each
 * row is its own task, and a forwarder passes its result into one shared channel, so the
 * collecting loop sees rows in completion order. Once they are sorted, take_hero moves or copies
 * the hero slides out of them, which has to happen before the rows are converted for the page. The
 * slides' backdrops then load in parallel, with only the first slide's given time to arrive, and
 * the access token is asked for last.
 */
#include "utils/log.h"

#include "catalog/home_rows.h"

#include <algorithm>

#include "auth/auth_client.h"
#include "auth/token_roles.h"
#include "catalog/cards.h"
#include "catalog/images/image_cache.h"
#include "rt/channel.h"
#include "rt/join_handle.h"
#include "rt/timeout.h"
#include "shell/logging.h"
#include "shell/text_format.h"

namespace catalog {

namespace {

constexpr const char* kTarget = "quellmont_desktop::catalog";

// A title is found by the whole source, kind and category together, since "trendings" names both a
// movies row and a shows row.
struct Label {
  RowSource source;
  const char* en;
  const char* cs;
};
constexpr Label kLabels[] = {
    {kHomeRows[0], "Recommended for You", "Doporučeno pro vás"},
    {kHomeRows[1], "Continue Watching · Movies", "Rozkoukané · Filmy"},
    {kHomeRows[2], "Continue Watching · Shows", "Rozkoukané · Seriály"},
    {kHomeRows[3], "My List", "Můj seznam"},
    {kHomeRows[4], "Trending Movies", "Filmy v trendu"},
    {kHomeRows[5], "New Movies", "Nové filmy"},
    {kHomeRows[6], "Trending Shows", "Seriály v trendu"},
    {kHomeRows[7], "Just Added", "Právě přidáno"},
};

bool has_picture(const std::optional<std::string>& path) { return path && !path->empty(); }

// Items with equal ids but different types count as two titles, so both may appear in the hero.
bool same_title(const api::models::MediaItem& a, const api::models::MediaItem& b) {
  return a.id == b.id && a.type == b.type;
}

// Searches by table index, not by position, because a dropped row leaves a gap in rows. The
// pointer goes into rows and holds only while that vector is unchanged; null means the row is
// missing.
const Api::Items* row_at(const std::vector<IndexedRow>& rows, std::size_t index) {
  for (const auto& [i, items] : rows)
    if (i == index) return &items;
  return nullptr;
}

// The size check matters: resize alone would pad a shorter row with default items.
void cut(Api::Items& items) {
  if (items.size() > kRowItems) items.resize(kRowItems);
}

RawHero raw_hero(const api::models::MediaItem& item, std::optional<image_cache::DecodedImage> backdrop) {
  RawHero h;
  h.kind = item.type;
  h.title = item.title.value_or("");
  h.meta = text::media_meta(item);
  h.overview = item.description;
  h.backdrop = std::move(backdrop);
  h.id = item.id;
  return h;
}

}  // namespace

std::string row_label(const RowSource& source, bool is_cs) {
  for (const Label& l : kLabels)
    if (l.source == source) return is_cs ? l.cs : l.en;
  return {};
}

player::rt::Task<player::Result<Api::Items>> fetch_items(Api& a, RowSource source) {
  player::Result<Api::Items> got = Api::Items{};
  switch (source.kind) {
    case RowSource::Kind::Recommendations: {
      // Returned before the cut below: take_hero may move five of the 25 requested items into the
      // hero, and the 20 left still fill a row of 14.
      auto t = a.recommendations(1, kRecommendationPageSize);
      got = co_await std::move(t);
      co_return got;
    }
    case RowSource::Kind::Movies: {
      auto t = a.movies(std::string(source.category), 1);
      got = co_await std::move(t);
      break;
    }
    case RowSource::Kind::Shows: {
      auto t = a.shows(std::string(source.category), 1);
      got = co_await std::move(t);
      break;
    }
    case RowSource::Kind::Watchlist: {
      auto t = a.watchlist_items(1);
      got = co_await std::move(t);
      break;
    }
  }
  if (got) cut(got.value());
  co_return got;
}

Api::Items take_hero(std::vector<IndexedRow>& rows) {
  Api::Items hero;
  for (auto& [index, items] : rows) {
    if (index != 0) continue;
    std::vector<std::size_t> with_backdrop;
    for (std::size_t i = 0; i < items.size() && with_backdrop.size() < kHeroSlides; ++i)
      if (has_picture(items[i].backdrop)) with_backdrop.push_back(i);
    QM_DEBUG(kTarget, "home: {} recommendations, {} with a backdrop", items.size(), with_backdrop.size());
    // With backdrops at positions 0, 2 and 5, three slides are copied and then erased in the order
    // 5, 2, 0; erasing from the front would shift the positions still to come. With only one or
    // two backdrops the hero is built from the fallback rows below.
    if (with_backdrop.size() > 2) {
      for (std::size_t i : with_backdrop) hero.push_back(items[i]);
      for (auto it = with_backdrop.rbegin(); it != with_backdrop.rend(); ++it)
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    cut(items);
  }
  if (!hero.empty()) return hero;
  struct Fallback {
    std::size_t index;
    std::size_t count;
  };
  // Movies in progress, shows in progress, trending movies, trending shows.
  constexpr Fallback kFallback[] = {{1, 2}, {2, 2}, {4, 3}, {6, 2}};
  // Full rows without repeats give 2, then 4, then 7 titles, which ends the loop before the
  // trending shows and is cut to 5. A repeated title uses up its place in the count and is not
  // replaced from further down its row. Items are copied, so they stay in their rows as well.
  for (const Fallback& f : kFallback) {
    if (const Api::Items* items = row_at(rows, f.index)) {
      for (std::size_t i = 0; i < std::min(f.count, items->size()); ++i) {
        const auto& item = (*items)[i];
        const bool seen = std::any_of(hero.begin(), hero.end(), [&](const auto& h) { return same_title(h, item); });
        if (!seen) hero.push_back(item);
      }
    }
    if (hero.size() >= kHeroSlides) break;
  }
  if (hero.size() > kHeroSlides) hero.resize(kHeroSlides);
  return hero;
}

player::rt::Task<Catalog> load_catalog(backend::BackendPtr b, boost::asio::any_io_executor ex,
                                       std::chrono::milliseconds straggler_grace, std::chrono::milliseconds hero_grace) {
  const bool cs = is_cs(*b);

  // Rows arrive in completion order: one straggler must not hold the rest.
  auto [arrived_tx, arrived] = player::rt::unbounded_channel<std::optional<IndexedRow>>();
  std::vector<player::rt::JoinHandle<IndexedRow>> row_tasks;
  std::vector<player::rt::JoinHandle<void>> forwarders;
  for (std::size_t index = 0; index < kHomeRows.size(); ++index) {
    // The facade and the index are parameters because a coroutine copies those into its frame.
    // Captures would live in the lambda object, which is gone after this turn of the loop while
    // the task may still run.
    auto row_task = [](std::shared_ptr<Api> api, std::size_t index) -> player::rt::Task<IndexedRow> {
      auto fetching = fetch_items(*api, kHomeRows[index]);
      auto got = co_await std::move(fetching);
      if (!got) {
        QM_WARN(kTarget, "home row {}: {}", index, logging::detailed(got.error()));
        // A failed fetch still delivers a row, an empty one, so it counts towards the eight and
        // does not end the collection as a panic does.
        co_return IndexedRow{index, {}};
      }
      co_return IndexedRow{index, std::move(got).value()};
    };
    row_tasks.push_back(player::rt::spawn(ex, row_task(b->rest_api, index), kTarget));
    // Nothing sent: the row panicked or was cancelled.
    auto forward = [](player::rt::JoinHandle<IndexedRow> row,
                      player::rt::UnboundedSender<std::optional<IndexedRow>> tx) -> player::rt::Task<void> {
      auto joining = row.join();
      auto joined = co_await std::move(joining);
      tx.send(joined ? std::optional<IndexedRow>(std::move(joined).value()) : std::nullopt);
    };
    forwarders.push_back(player::rt::spawn(ex, forward(row_tasks.back(), arrived_tx), kTarget));
  }
  { auto last_sender = std::move(arrived_tx); }  // the forwarders hold the others
  std::vector<IndexedRow> rows;
  std::vector<bool> in(kHomeRows.size(), false);
  while (rows.size() < kHomeRows.size()) {
    std::optional<std::optional<IndexedRow>> next;
    if (rows.size() + 1 < kHomeRows.size()) {
      auto receiving = arrived.recv();
      next = co_await std::move(receiving);
    } else {
      // The last row gets a grace period once every other row is in; its
      // answer after that is not waited for.
      auto receiving = player::rt::timeout(straggler_grace, arrived.recv());
      auto got = co_await std::move(receiving);
      if (!got) {
        for (std::size_t i = 0; i < in.size(); ++i)
          if (!in[i])
            QM_WARN(kTarget, "home row {}: no answer {:g} s after the other rows", i,
                    std::chrono::duration<double>(straggler_grace).count());
        break;
      }
      next = std::move(*got);
    }
    if (!next || !*next) break;  // a panicked or cancelled row ends the collection
    in[(*next)->first] = true;
    rows.push_back(std::move(**next));
  }
  for (auto& t : row_tasks) t.abort();
  for (auto& t : forwarders) t.abort();
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Comes before the conversion below, which moves the items away; slides taken from the
  // recommendations are then already out of that row.
  Api::Items hero = take_hero(rows);

  Catalog out;
  for (auto& [index, items] : rows) {
    // Empty rows are skipped, so a position in out.rows can differ from the table index, which is
    // therefore passed along.
    if (items.empty()) continue;
    out.rows.push_back(RawRow{row_label(kHomeRows[index], cs), raw_items(std::move(items)), index});
  }

  std::vector<std::optional<image_cache::DecodedImage>> pictures(hero.size());
  std::vector<bool> late(hero.size(), false);
  {
    using Picture = std::pair<std::size_t, std::optional<image_cache::DecodedImage>>;
    std::vector<player::rt::JoinHandle<Picture>> picture_tasks;
    // Maps a task to its slide, as a slide without a backdrop has no task: if slide 1 of three
    // lacks one, tasks 0 and 1 belong to slides 0 and 2.
    std::vector<std::size_t> slide_of;
    for (std::size_t i = 0; i < hero.size(); ++i) {
      if (!has_picture(hero[i].backdrop)) continue;
      auto picture_task = [](balancer::Balancer b, std::size_t i, std::string path) -> player::rt::Task<Picture> {
        auto fetching = image_cache::fetch_image(std::move(b), "w780", std::move(path));
        auto got = co_await std::move(fetching);
        co_return Picture{i, std::move(got)};
      };
      picture_tasks.push_back(player::rt::spawn(ex, picture_task(*b->host_balancer, i, *hero[i].backdrop), kTarget));
      slide_of.push_back(i);
    }
    // A slide's picture never holds the page: what is not in by the grace
    // comes later through the slide's own filling, which joins the load
    // still running (the tasks are left to finish, not aborted). The first
    // frame shows the first slide only, so only its picture is waited for;
    // the others are taken when already in, else filled after the push.
    const auto deadline = std::chrono::steady_clock::now() + hero_grace;
    for (std::size_t k = 0; k < picture_tasks.size(); ++k) {
      auto& t = picture_tasks[k];
      const auto left =
          slide_of[k] == 0 ? deadline - std::chrono::steady_clock::now() : std::chrono::steady_clock::duration::zero();
      // A finished picture is taken even when no time is left; the timeout of zero below then only
      // collects it.
      if (!t.is_finished() && left <= std::chrono::steady_clock::duration::zero()) {
        late[slide_of[k]] = true;
        continue;
      }
      auto joining = player::rt::timeout(std::max(left, std::chrono::steady_clock::duration::zero()), t.join());
      auto joined = co_await std::move(joining);
      if (!joined) {
        late[slide_of[k]] = true;
        continue;
      }
      if (!*joined) continue;  // panicked or cancelled: no picture
      pictures[(*joined)->first] = std::move((*joined)->second);
    }
  }
  for (std::size_t i = 0; i < hero.size(); ++i) {
    out.hero.push_back(raw_hero(hero[i], std::move(pictures[i])));
    // Only a slide whose load was still running gets the path. One whose load ended without a
    // picture is not marked late, so no later filling is asked for here.
    if (late[i]) out.hero.back().backdrop_path = *hero[i].backdrop;
  }

  if (b->auth_client) {
    auto ensuring = b->auth_client->ensure_token();
    auto token = co_await std::move(ensuring);
    out.anime = token && auth::token_has_role(*token, {"anime"});
  }
  co_return out;
}

}  // namespace catalog
