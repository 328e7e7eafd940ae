/*
 * Loads the title page and puts it on the window. Opening a title resets the page on the event
 * loop and takes a page generation; a coroutine then makes the requests, builds plain display
 * values on the executor and posts them back in one closure. The atomic page generation ties the
 * two sides together: the coroutine compares it between requests to stop early, and posted
 * closures compare it again before they touch the window. Only the title request can fail the
 * load; the other requests fall back to empty values. Reset or generation bump must come before
 * the task starts, because the task carries the number it returned.
 */
#include "utils/log.h"

#include "catalog/detail.h"

#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "catalog/actions.h"
#include "catalog/cards.h"
#include "catalog/episodes.h"
#include "catalog/images/image_cache.h"
#include "catalog/nav_history.h"
#include "catalog/navigation.h"
#include "catalog/person.h"
#include "rt/join_handle.h"
#include "shell/cause_text.h"
#include "shell/logging.h"
#include <fmt/format.h>

namespace catalog {

namespace {

constexpr const char* kTarget = "quellmont_desktop";
namespace asio = boost::asio;
namespace models = api::models;
using Picture = std::optional<image_cache::DecodedImage>;

bool present(const std::optional<std::string>& path) { return path && !path->empty(); }

// A missing path completes at once with no picture and no request. The arguments are taken by
// value because they must live in the coroutine frame while the fetch is suspended.
player::rt::Task<Picture> picture(balancer::Balancer bal, std::string size, std::optional<std::string> path) {
  if (!present(path)) co_return std::nullopt;
  auto fetching = image_cache::fetch_image(std::move(bal), std::move(size), *path);
  auto got = co_await std::move(fetching);
  co_return got;
}
// A failed request reads the same as "not in the list", so a My List error never stops the page
// from loading.
player::rt::Task<bool> in_list(std::shared_ptr<Api> api, std::string kind, std::int32_t id) {
  auto asking = api->watchlist_exist(std::move(kind), id);
  auto got = co_await std::move(asking);
  co_return got.ok() && *got;
}
// Movies pass show = false and finish without a request. That lets the parallel group in do_detail
// keep one fixed shape for both kinds instead of building a different group for each.
player::rt::Task<std::optional<models::ShowProgress>> show_progress(std::shared_ptr<Api> api, bool show,
                                                                   std::int32_t id) {
  if (!show) co_return std::nullopt;
  auto asking = api->show_progress(id);
  auto got = co_await std::move(asking);
  if (!got) co_return std::nullopt;
  co_return std::move(got).value();
}
// An error gives an empty list, which choose_season turns into -1, so no episodes are requested
// and the rest of the page still loads.
player::rt::Task<Api::Items> seasons(std::shared_ptr<Api> api, bool show, std::int32_t id) {
  if (!show) co_return Api::Items{};
  auto asking = api->show_seasons(id);
  auto got = co_await std::move(asking);
  if (!got) co_return Api::Items{};
  co_return std::move(got).value();
}

// The parallel group hands back an exception pointer beside each value. An operation that threw
// counts as empty here, so one of the five cannot take the results of the other four with it.
template <class T>
T value_or_empty(const std::exception_ptr& e, T value) {
  return e ? T{} : std::move(value);
}

// The bound of a list the service may send far too long, logged once.
template <class T>
void bound(std::vector<T>& list, std::size_t max, std::string_view what, std::int32_t id) {
  if (list.size() <= max) return;
  QM_WARN(kTarget, "{} {}: {} of {} kept", what, id, max, list.size());
  list.resize(max);
}

}  // namespace

PictureLookup memory_pictures() {
  return [](std::string_view size, const std::string& path) { return image_cache::cached(size, path); };
}

// The generation is raised before any field changes, so a load still running for the previous
// title is already outdated. fetch_add returns the old value, hence the + 1: a counter at 4
// becomes 5 and 5 is returned. The backdrop is not reset here; the former one stays until
// apply_detail replaces it or detail_task hides it on failure.
std::uint64_t begin_detail(Catalogue& c, ui::AppWindow& w, std::int32_t id, const std::string& kind) {
  const std::uint64_t gen = c.pages->page_gen.fetch_add(1) + 1;
  w.set_detail_loading(true);
  w.set_detail_status("");
  w.set_detail_has_progress(false);
  // Play id 0 with an empty label is the same "nothing to play" state that play_target returns.
  w.set_detail_play_id(0);
  w.set_detail_play_label("");
  w.set_detail_watched_info("");
  w.set_detail_mark_label("");
  w.set_detail_history_open(false);
  w.set_detail_history_loading(false);
  w.set_detail_history_error(false);
  w.set_detail_history({});
  // This id and kind are what page_shows compares later, so they must be those given to the load.
  w.set_detail_id(id);
  w.set_detail_kind(kind);
  w.set_detail_is_show(is_show_kind(kind));
  w.set_detail_title("");
  w.set_detail_meta("");
  w.set_detail_description("");
  w.set_detail_quality("");
  w.set_detail_audio_format("");
  w.set_detail_audio_langs("");
  w.set_detail_subtitle_langs("");
  w.set_detail_has_poster(false);
  w.set_detail_in_list(false);
  w.set_seasons({});
  install_episodes(w, {});
  w.set_detail_cast({});
  w.set_detail_collection_name("");
  w.set_detail_collection({});
  w.set_detail_similar({});
  w.set_selected_season(-1);
  w.set_episodes_status("");
  w.set_screen("detail");
  return gen;
}

// Outdates a load in progress while leaving the page's fields as they are. The caller must hand
// the number to the load it starts, or that load's closures will be dropped.
std::uint64_t next_page_gen(Catalogue& c) { return c.pages->page_gen.fetch_add(1) + 1; }

// The generation alone is not enough: on_detail_back with an empty history switches to "catalog"
// without raising it, and the screen test is what drops a closure arriving after that. It reads
// window properties, so it runs on the event loop; the coroutine uses only the atomic.
bool page_shows(const Catalogue& c, ui::AppWindow& w, std::int32_t id, const std::string& kind, std::uint64_t gen) {
  return c.pages->page_gen.load() == gen && w.screen() == "detail" && w.detail_id() == id && w.detail_kind() == kind;
}

// A superseded load returns an ok status, not an error, so detail_task neither logs it nor shows a
// message on the newer page.
player::rt::Task<player::Status> do_detail(std::shared_ptr<Catalogue> c, ui::WeakWindow w, std::int32_t id,
                                           std::string kind, std::optional<std::int32_t> requested,
                                           std::uint64_t gen) {
  const bool show = is_show_kind(kind);
  auto stale = [&c, gen] { return c->pages->page_gen.load() != gen; };
  // This own reference keeps the Api alive across all suspensions below.
  std::shared_ptr<Api> api = c->backend->rest_api;

  // 1. The title.
  DetailData d;
  d.id = id;
  d.kind = kind;
  {
    auto asking = show ? api->show_detail(id) : api->movie_detail(id);
    auto got = co_await std::move(asking);
    if (!got) co_return player::Err(player::Error(fmt::format("detail: {}", got.error().what())));
    d.item = std::move(got).value();
  }
  // Checked after each wait, since the user may have opened another title meanwhile; going on
  // would only cost requests whose results get dropped.
  if (stale()) co_return player::ok_status();

  // 2. Pictures, My List, progress and seasons at the same time.
  {
    auto ex = co_await asio::this_coro::executor;
    const balancer::Balancer bal = *c->backend->host_balancer;
    // Deferred operations start only when the group is awaited, so all five run together and this
    // step takes as long as the slowest one, not the sum.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, picture(bal, "w342", d.item.poster), asio::deferred),
        asio::co_spawn(ex, picture(bal, "w1280", d.item.backdrop), asio::deferred),
        asio::co_spawn(ex, in_list(api, kind, id), asio::deferred),
        asio::co_spawn(ex, show_progress(api, show, id), asio::deferred),
        asio::co_spawn(ex, seasons(api, show, id), asio::deferred));
    // wait_for_all lets every operation finish whatever the others do; another condition could
    // cancel the remaining ones.
    auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto all = co_await std::move(waiting);
    // Element 0 of the tuple is the completion order; then each operation adds an exception and a
    // value, in the order they were listed. The poster is therefore 1 and 2, the seasons 9 and 10.
    // Inserting an operation shifts the indices of those after it.
    d.poster = value_or_empty(std::get<1>(all), std::move(std::get<2>(all)));
    d.backdrop = value_or_empty(std::get<3>(all), std::move(std::get<4>(all)));
    d.in_list = value_or_empty(std::get<5>(all), std::get<6>(all));
    d.progress = value_or_empty(std::get<7>(all), std::move(std::get<8>(all)));
    d.seasons = value_or_empty(std::get<9>(all), std::move(std::get<10>(all)));
  }
  if (stale()) co_return player::ok_status();

  // 3. The season and its episodes.
  if (show) {
    // Sorted before the cut so that the highest-numbered seasons are the ones dropped, and cut
    // before the choice so that the selected season is one that gets a chip.
    sort_seasons(d.seasons);
    bound(d.seasons, kSeasonsMax, "show seasons", id);
    d.selected_season = choose_season(d.seasons, requested, d.progress);
    // -1 means there is no season to show, and no episode request is made.
    if (d.selected_season >= 0) {
      auto asking = api->season_episodes(d.selected_season);
      auto got = co_await std::move(asking);
      if (got) {
        d.episodes = std::move(got).value();
      } else {
        QM_WARN(kTarget, "show {}: season {}: episodes: {}", id, d.selected_season, logging::detailed(got.error()));
        // The page is still shown without episodes; this text takes their place.
        d.episodes_status = episodes_failure_text(got.error().what(), c->czech());
      }
      bound(d.episodes, kEpisodesMax, "season episodes", d.selected_season);
      if (stale()) co_return player::ok_status();
    }
  }
  const bool cs = c->czech();
  // The list is copied, not moved, because detail_values still reads d.episodes for the play
  // target and the media info.
  d.episode_rows = episode_rows(d.episodes, memory_pictures());

  // 6. Cast.
  {
    auto asking = api->cast(kind, id, 1);
    auto got = co_await std::move(asking);
    // On failure the cast just stays empty and the load goes on.
    if (got) d.cast = cast_entries(*got);
  }
  if (stale()) co_return player::ok_status();

  // 7. A movie's collection.
  if (!show) {
    auto asking = api->movie_collection(id);
    auto got = co_await std::move(asking);
    if (!got) {
      // Having no collection is handled as an ordinary outcome, hence the debug level; the empty
      // collection then leads to the similar titles below.
      QM_DEBUG(kTarget, "movie {}: no collection ({})", id, got.error().what());
    } else {
      d.collection_name = got->title;
      auto listing = api->collection_items(got->id);
      auto items = co_await std::move(listing);
      // If only the listing fails, the name is kept and the collection stays empty, so similar
      // titles are requested as well.
      if (items) {
        bound(*items, kCollectionMax, "collection items", got->id);
        d.collection = raw_items(std::move(items).value());
      }
    }
    if (stale()) co_return player::ok_status();
  }

  // 8. The page's values, posted at once.
  const bool similar_wanted = !show && d.collection.empty();
  // Moves d away, which is why similar_wanted is worked out first. The formatting happens here on
  // the executor and leaves the event loop only the assignment.
  auto values = std::make_shared<DetailValues>(detail_values(std::move(d), cs, memory_pictures()));
  // The shared pointer keeps the closure copyable without copying the values. Applying moves them
  // out, so the closure is good for one run.
  w.post([c, id, kind, gen, values](ui::AppWindow& win) {
    // Tested again on the event loop because another title may have been opened between the post
    // and this moment.
    if (page_shows(*c, win, id, kind, gen)) apply_detail(*c, win, std::move(*values));
  });
  // Shows, and movies whose collection has items, end here without a similar request.
  if (!similar_wanted || stale()) co_return player::ok_status();

  // 9. More like this.
  auto asking = api->similar(kind, id, kSimilarPageSize);
  auto got = co_await std::move(asking);
  if (!got) {
    QM_WARN(kTarget, "{} {}: similar: {}", kind, id, logging::detailed(got.error()));
    co_return player::ok_status();
  }
  // The page size asked for and the number kept are separate limits; similar_kept also takes out
  // the title itself.
  auto kept = similar_kept(std::move(got).value(), id, kind);
  QM_DEBUG(kTarget, "{} {}: {} similar titles", kind, id, kept.size());
  // Nothing is posted for an empty result, so the similar list stays as begin_detail left it.
  if (kept.empty()) co_return player::ok_status();
  auto items = std::make_shared<std::vector<RawItem>>(raw_items(std::move(kept)));
  w.post([c, id, kind, gen, items](ui::AppWindow& win) {
    if (page_shows(*c, win, id, kind, gen)) apply_similar(win, std::move(*items));
  });
  co_return player::ok_status();
}

// The arguments are copies, so the task depends on nothing owned by its caller, which returns
// while the load is still running.
player::rt::Task<void> detail_task(std::shared_ptr<Catalogue> c, ui::WeakWindow w, std::int32_t id,
                                   std::string kind, std::optional<std::int32_t> season, std::uint64_t gen) {
  auto loading = do_detail(c, w, id, kind, season, gen);
  player::Status done = co_await std::move(loading);
  if (done) co_return;
  QM_WARN(kTarget, "{} {}: {}", kind, id, logging::detailed(done.error()));
  w.post([c, id, kind, gen, text = done.error().what()](ui::AppWindow& win) {
    if (!page_shows(*c, win, id, kind, gen)) return;
    // The language is read when the closure runs, so the message follows the setting at that
    // moment.
    win.set_detail_status(text::cause_text(text, c->czech()));
    // The previous title's backdrop must not stand behind this one's failure.
    win.set_detail_has_backdrop(false);
    win.set_detail_loading(false);
  });
}

void run_detail(const std::shared_ptr<Catalogue>& c, ui::WeakWindow w, std::int32_t id, std::string kind,
                std::optional<std::int32_t> season, std::uint64_t gen) {
  player::rt::spawn(c->executor, detail_task(c, std::move(w), id, std::move(kind), season, gen), kTarget);
}

// Expects page_shows to have been checked by the caller. It does not set id or kind: those come
// from begin_detail, and the My List lookup below reads them back from the window.
void apply_detail(Catalogue& c, ui::AppWindow& w, DetailValues v) {
  // Picture and flag are always set as a pair; a title without a backdrop gets an empty image,
  // which also clears the previous title's.
  w.set_detail_backdrop(v.backdrop ? to_qimage(*v.backdrop) : QImage());
  w.set_detail_has_backdrop(v.backdrop.has_value());
  w.set_detail_play_id(v.play.id);
  w.set_detail_play_kind(v.play.kind);
  w.set_detail_play_label(v.play.label);
  w.set_detail_title(v.title);
  w.set_detail_meta(v.meta);
  w.set_detail_description(v.description);
  w.set_detail_quality(v.quality);
  w.set_detail_dolby_vision(v.dolby_vision);
  w.set_detail_hdr(v.hdr);
  w.set_detail_audio_format(v.audio_format);
  w.set_detail_audio_langs(v.audio_langs);
  w.set_detail_subtitle_langs(v.subtitle_langs);
  w.set_detail_poster(v.poster ? to_qimage(*v.poster) : QImage());
  w.set_detail_has_poster(v.poster.has_value());
  w.set_detail_in_list(my_list_shown(c, w.detail_kind(), w.detail_id(), v.in_list));
  w.set_detail_has_progress(v.play.has_progress);
  w.set_detail_watched_info(v.watched_info);
  w.set_detail_mark_label(v.mark_label);
  std::vector<ui::TrackOpt> chips;
  chips.reserve(v.season_chips.size());
  for (auto& [id, label] : v.season_chips) chips.push_back({id, std::move(label)});
  w.set_seasons(std::move(chips));
  w.set_selected_season(v.selected_season);
  install_episodes(w, std::move(v.episodes));
  w.set_episodes_status(v.episodes_status);

  std::vector<ui::PersonItem> cast;
  cast.reserve(v.cast.size());
  // Only portraits already in memory are set here; the others leave has_photo at its default and
  // are queued in jobs below.
  for (auto& row : v.cast) {
    ui::PersonItem p;
    p.female = row.entry.female;
    p.id = row.entry.person_id;
    p.name = std::move(row.entry.name);
    p.role = std::move(row.entry.role);
    if (row.photo) {
      p.photo = to_qimage(*row.photo);
      p.has_photo = true;
    }
    cast.push_back(std::move(p));
  }
  w.set_detail_cast(std::move(cast));
  std::vector<FillJob> jobs;
  // Each job names a row index of the cast list just installed, so the list has to be set before
  // the jobs start.
  for (auto& j : v.cast_pictures) jobs.push_back({j.row, j.id, std::move(j.path), {}});
  fill_images(window_model_handle(w.detail_cast_model()), std::move(jobs));

  w.set_detail_collection_name(v.collection_name);
  set_items(w.detail_collection_model(), std::move(v.collection));
  w.set_detail_status("");
  // Cleared at the end, once all values of the page are in place.
  w.set_detail_loading(false);
}

void apply_similar(ui::AppWindow& w, std::vector<RawItem> items) { set_items(w.detail_similar_model(), std::move(items)); }

// The kind is normalised before anything stores it, so the history entry, the window and the load
// hold the same string and page_shows can compare them exactly.
void on_open_detail(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w, std::int32_t id, const std::string& kind) {
  const std::string k = is_show_kind(kind) ? "show" : "movie";
  nav_push(*c->backend, NavDetail{k, id});
  const std::uint64_t gen = begin_detail(*c, w, id, k);
  run_detail(c, w.as_weak(), id, k, std::nullopt, gen);
}

void on_detail_back(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w) {
  // The history's lock is released before any page opens.
  const std::optional<NavEntry> back = nav_pop_and_peek(*c->backend);
  if (!back) {
    // The tab shown (home included) reloads what went stale while away.
    w.set_screen("catalog");
    reload_current_tab(c, w);
    return;
  }
  // The page is opened directly and not through on_open_detail, which would push it onto the
  // history a second time.
  if (const auto* page = std::get_if<NavDetail>(&*back)) {
    const std::uint64_t gen = begin_detail(*c, w, page->id, page->kind);
    run_detail(c, w.as_weak(), page->id, page->kind, std::nullopt, gen);
    return;
  }
  // std::get throws if the entry holds another type, so a new kind of history entry needs its own
  // branch above.
  const auto& person = std::get<NavPerson>(*back);
  const std::uint64_t gen = begin_person(*c, w);
  run_person(c, w.as_weak(), person.id, gen);
}

// The callbacks share ownership of the catalogue but hold the window weakly: a callback that runs
// after the window is gone gets null from upgrade and does nothing.
void register_detail_handlers(ui::AppWindow& window, std::shared_ptr<Catalogue> c) {
  const ui::WeakWindow weak = window.as_weak();
  window.on_open_detail([c, weak](std::int32_t id, const std::string& kind) {
    if (ui::AppWindow* w = weak.upgrade()) on_open_detail(c, *w, id, kind);
  });
  window.on_open_person([c, weak](std::int32_t person) {
    if (ui::AppWindow* w = weak.upgrade()) on_open_person(c, *w, person);
  });
  window.on_detail_back([c, weak] {
    if (ui::AppWindow* w = weak.upgrade()) on_detail_back(c, *w);
  });
  window.on_episodes_in_view([weak](std::int32_t first, std::int32_t last) {
    // The window itself is not needed; the upgrade only tests that it still exists.
    if (weak.upgrade()) episodes_in_view(first, last);
  });
  window.on_select_season([c, weak](std::int32_t season) {
    if (ui::AppWindow* w = weak.upgrade()) on_select_season(c, *w, season);
  });
  window.on_episode_watched_info([c, weak](std::int32_t episode) {
    if (ui::AppWindow* w = weak.upgrade()) on_episode_watched_info(c, *w, episode);
  });
  register_title_actions(window, c);
}

}  // namespace catalog
