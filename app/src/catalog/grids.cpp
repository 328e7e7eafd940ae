#include "utils/log.h"

#include "catalog/grids.h"

#include "catalog/cards.h"
#include "catalog/start_switches.h"
#include "rt/join_handle.h"
#include "rt/sleep.h"
#include "shell/cause_text.h"
#include "shell/logging.h"
#include "utils/utf8.h"

namespace catalog {

namespace {

constexpr const char* kTarget = "quellmont_desktop::catalog";

// The window's properties of one grid key; unknown keys are the shows grid.
ui::RowModel<ui::CatalogItem>& items_of(ui::AppWindow& w, std::string_view key) {
  if (key == "movies") return w.movie_items_model();
  if (key == "mylist") return w.mylist_items_model();
  if (key == "search") return w.search_items_model();
  return w.show_items_model();
}
void set_loading(ui::AppWindow& w, std::string_view key, bool on) {
  if (key == "movies") return w.set_movie_loading(on);
  if (key == "mylist") return w.set_mylist_loading(on);
  if (key == "search") return w.set_search_loading(on);
  w.set_show_loading(on);
}
void set_message(ui::AppWindow& w, std::string_view key, std::string_view text) {
  if (key == "movies") return w.set_movie_message(text);
  if (key == "mylist") return w.set_mylist_message(text);
  if (key == "search") return w.set_search_message(text);
  w.set_show_message(text);
}

// load_grid's properties: "search" is not a load_grid key, so it goes to shows.
std::string_view load_grid_key(std::string_view key) {
  return key == "movies" || key == "mylist" ? key : std::string_view("shows");
}


struct FirstPage {
  std::vector<RawItem> items;
  std::string message;
  bool failed = false;
};

// A grid whose first page failed is not loaded: its tab's next visit asks
// again, as it does for a stale grid (the API client's breaker and memory of
// failures still decide what is sent).
void forget_failed(Catalogue& c, const std::string& entry) {
  c.backend->loaded_grids.with([&](auto& grids) { grids.erase(entry); });
}

player::rt::Task<void> load_grid_task(std::shared_ptr<Catalogue> c, ui::WeakWindow window, std::string key,
                                      std::string category, std::uint64_t gen) {
  auto fetching = fetch_grid_page(*c, key, category, 1);
  auto got = co_await std::move(fetching);
  FirstPage page;
  if (got) {
    const bool empty = got->empty();
    if (c->generation(key) != gen) co_return;
    c->backend->grid_pages.with([&](auto& pages) { pages[key] = GridPage{1, empty, false, gen}; });
    page.items = raw_items(std::move(got).value());
    if (empty) page.message = empty_grid_text(key, c->czech());
  } else {
    page.message = text::cause_text(got.error().what(), c->czech());
    page.failed = true;
  }
  window.post([c, key, category, gen, page = std::move(page)](ui::AppWindow& w) mutable {
    if (c->generation(key) != gen) return;
    if (page.failed) forget_failed(*c, key + ":" + category);
    const std::string_view k = load_grid_key(key);
    set_items(items_of(w, k), std::move(page.items));
    set_message(w, k, page.message);
    set_loading(w, k, false);
  });
}

player::rt::Task<void> load_more_task(std::shared_ptr<Catalogue> c, ui::WeakWindow window, std::string key,
                                      std::string category, std::int32_t next, std::uint64_t gen) {
  player::Result<Api::Items> got = Api::Items{};
  if (key == "search") {
    std::string query;
    query = c->backend->search_text.get();
    if (!query.empty()) {
      auto t = c->api().search(query, next);
      got = co_await std::move(t);
    } else {
      auto t = c->api().search_top(next);
      got = co_await std::move(t);
    }
  } else {
    auto t = fetch_grid_page(*c, key, category, next);
    got = co_await std::move(t);
  }
  // The entry of a newer first page is not this page's, busy mark included:
  // that grid may have its own page in flight.
  const auto settle = [&](auto&& change) {
    c->backend->grid_pages.with([&](auto& pages) {
      auto it = pages.find(key);
      if (it == pages.end() || it->second.generation != gen) return;
      it->second.busy = false;
      change(it->second);
    });
  };
  if (!got) {
    QM_WARN(kTarget, "load_more {} p{}: {}", key, next, logging::detailed(got.error()));
    settle([](GridPage&) {});
    co_return;
  }
  const bool empty = got->empty();
  settle([&](GridPage& p) {
    p.page = next;
    p.done = empty;
  });
  if (c->generation(key) != gen) co_return;
  auto items = raw_items(std::move(got).value());
  window.post([c, key, gen, items = std::move(items)](ui::AppWindow& w) mutable {
    if (c->generation(key) != gen) return;
    push_items(&items_of(w, key), std::move(items));
  });
}

player::rt::Task<void> search_task(std::shared_ptr<Catalogue> c, ui::WeakWindow window, std::string text,
                                   std::uint64_t seq, std::uint64_t gen, bool cs) {
  auto settling = player::rt::sleep(kSearchSettle);
  co_await std::move(settling);
  if (c->backend->search_seq.load() != seq) co_return;
  player::Result<Api::Items> got = Api::Items{};
  if (!text.empty()) {
    auto t = c->api().search(text, 1);
    got = co_await std::move(t);
  } else {
    auto t = c->api().search_top(1);
    got = co_await std::move(t);
  }
  FirstPage page;
  if (got) {
    const bool empty = got->empty();
    if (c->backend->search_seq.load() == seq)
      c->backend->grid_pages.with([&](auto& pages) { pages["search"] = GridPage{1, empty, false, gen}; });
    page.items = raw_items(std::move(got).value());
    if (empty) page.message = cs ? "Žádné výsledky" : "No results";
  } else {
    page.message = text::cause_text(got.error().what(), cs);
    page.failed = true;
  }
  if (c->backend->search_seq.load() != seq) co_return;
  window.post([c, page = std::move(page)](ui::AppWindow& w) mutable {
    if (page.failed) forget_failed(*c, "search:");
    set_items(w.search_items_model(), std::move(page.items));
    w.set_search_message(page.message);
    w.set_search_loading(false);
  });
}

void start(const Catalogue& c, player::rt::Task<void> task) { player::rt::spawn(c.executor, std::move(task), kTarget); }

}  // namespace

std::optional<std::string> grid_category(std::string_view key, std::string_view movie_category,
                                         std::int32_t movie_genre_id, std::string_view show_category,
                                         std::int32_t show_genre_id) {
  std::string_view category;
  std::int32_t genre = 0;
  if (key == "movies") {
    category = movie_category, genre = movie_genre_id;
  } else if (key == "shows") {
    category = show_category, genre = show_genre_id;
  } else {
    return std::string();
  }
  if (category != "genres") return std::string(category);
  if (genre == 0) return std::nullopt;
  return "genre:" + std::to_string(genre);
}

std::optional<std::string> grid_category(ui::AppWindow& w, std::string_view key) {
  return grid_category(key, w.movie_category(), w.movie_genre_id(), w.show_category(), w.show_genre_id());
}

std::optional<std::int32_t> genre_of_category(std::string_view category) {
  constexpr std::string_view kPrefix = "genre:";
  if (!category.starts_with(kPrefix)) return std::nullopt;
  return parse_i32(category.substr(kPrefix.size()));
}

std::string empty_grid_text(std::string_view key, bool cs) {
  if (key == "mylist")
    return cs ? "Zatím prázdné — přidávejte tituly tlačítkem „＋ Můj seznam“ v detailu"
              : "Empty so far — add titles with “＋ My List” in the detail";
  return cs ? "Zatím tu nic není" : "Nothing here yet";
}

player::rt::Task<player::Result<Api::Items>> fetch_grid_page(Catalogue& c, std::string key, std::string category,
                                                             std::int32_t page) {
  Api& api = c.api();
  if (key == "mylist") {
    auto t = api.watchlist_items(page);
    co_return co_await std::move(t);
  }
  const auto genre = genre_of_category(category);
  if (key == "movies") {
    if (genre) {
      auto t = api.movies_by_genre(*genre, page);
      co_return co_await std::move(t);
    }
    auto t = api.movies(std::move(category), page);
    co_return co_await std::move(t);
  }
  if (genre) {
    auto t = api.shows_by_genre(*genre, page);
    co_return co_await std::move(t);
  }
  auto t = api.shows(std::move(category), page);
  co_return co_await std::move(t);
}

void on_load_grid(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w, std::string key, std::string category) {
  c->backend->loaded_grids.with([&](auto& grids) { grids.insert(key + ":" + category); });
  const std::string_view k = load_grid_key(key);
  set_message(w, k, "");
  set_loading(w, k, true);
  const std::uint64_t gen = c->next_generation(key);
  start(*c, load_grid_task(c, w.as_weak(), std::move(key), std::move(category), gen));
}

void on_load_more(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w, std::string key) {
  auto category = grid_category(w, key);
  if (!category) return;
  const std::uint64_t gen = c->generation(key);
  const std::int32_t next = c->backend->grid_pages.with([&](auto& pages) -> std::int32_t {
    auto it = pages.find(key);
    // Until the first page of the newest load is in, an ask comes from a grid
    // already replaced: it would page on from the old grid's record under the
    // new generation, and an empty answer past the new grid's end would mark
    // that one done before it asked.
    if (it == pages.end() || it->second.generation != gen) return 0;
    if (it->second.done || it->second.busy) return 0;
    it->second.busy = true;
    return it->second.page + 1;
  });
  if (next == 0) return;
  start(*c, load_more_task(c, w.as_weak(), std::move(key), std::move(*category), next, gen));
}

void on_do_search(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w, std::string text) {
  const std::uint64_t seq = c->backend->search_seq.fetch_add(1) + 1;
  const bool cs = c->czech();
  if (text.empty()) {
    w.set_search_title(cs ? "Nejčastější hledání" : "Top Searches");
  } else {
    w.set_search_title(cs ? "Výsledky hledání" : "Search Results");
  }
  if (!text.empty() && player::utf8::char_count(text) < 2) {
    // The search it superseded will not finish: its spinner goes too.
    w.set_search_loading(false);
    return;
  }
  c->backend->search_text.set(text);
  const std::uint64_t gen = c->next_generation("search");
  // No paging until the new first page is in (it writes the entry).
  c->backend->grid_pages.with([](auto& pages) { pages["search"] = GridPage{}; });
  w.set_search_loading(true);
  w.set_search_message("");
  start(*c, search_task(c, w.as_weak(), std::move(text), seq, gen, cs));
}

}  // namespace catalog
