/*
 * Turns a loaded home catalogue into window contents. The calling thread claims the first-push
 * switches and works out a plan from them and the catalogue, then moves both into a closure for
 * the event loop. There the rows and hero slides are replaced, an opening push chooses the page,
 * and the plan may start playback or open a title on top of it. Slides whose backdrop has not
 * arrived are shown without it and filled afterwards.
 */
#include "catalog/push_catalog.h"

#include <atomic>

#include "catalog/cards.h"

namespace catalog {

namespace {

std::atomic<bool> g_startup_hooks_done{false};

ui::HeroSlide to_slide(RawHero h) {
  ui::HeroSlide s;
  s.id = h.id;
  s.kind = std::move(h.kind);
  s.title = std::move(h.title);
  s.meta = std::move(h.meta);
  s.overview = std::move(h.overview);
  if (h.backdrop) {
    s.backdrop = to_qimage(*h.backdrop);
    s.has_backdrop = true;
  }
  return s;
}

// The page a push that opens the catalogue shows: home, or the start tab.
void choose_page(ui::AppWindow& w, const StartSwitches& switches) {
  w.set_login_status("");
  w.set_tab("home");
  w.set_screen("catalog");

  // Category and genre are set before tab_changed is invoked, so they are already in place when
  // its handler runs.
  if (auto start = start_tab(switches, w.i18n().is_cs())) {
    if (start->category) {
      const StartCategory& c = *start->category;
      if (c.shows) {
        w.set_show_category(c.category);
        w.set_show_genre_id(c.genre_id);
        w.set_show_genre_name(c.genre_name);
      } else {
        w.set_movie_category(c.category);
        w.set_movie_genre_id(c.genre_id);
        w.set_movie_genre_name(c.genre_name);
      }
    }
    w.set_tab(start->tab);
    w.invoke_tab_changed(start->tab);
  }
}

}  // namespace

PushPlan plan_push(bool first, const StartSwitches& switches, const Catalog& catalog) {
  PushPlan plan;
  if (first) {
    plan.autoplay = switches.autoplay;
    plan.debug = switches.debug_hud.has_value();
    if (switches.open_detail) plan.detail = detail_target(*switches.open_detail, catalog);
  }
  // Filled on later pushes as well, though apply_catalog reads it only together with autoplay.
  plan.first_trending_show = first_in_row(catalog, 6);
  return plan;
}

void push_catalog(ui::WeakWindow window, Catalog catalog, PushKind kind) {
  push_catalog(std::move(window), std::move(catalog), kind, read_start_switches());
}

void push_catalog(ui::WeakWindow window, Catalog catalog, PushKind kind, StartSwitches switches) {
  // exchange returns the previous value, so the one caller that sees false is the first push.
  const bool first = !g_startup_hooks_done.exchange(true);
  // The plan has to be made before the catalogue is moved into the closure, because it reads the
  // rows to find its targets.
  PushPlan plan = plan_push(first, switches, catalog);
  window.post([catalog = std::move(catalog), plan = std::move(plan), switches = std::move(switches), kind](
                  ui::AppWindow& w) mutable { apply_catalog(w, std::move(catalog), plan, switches, kind); });
}

void apply_catalog(ui::AppWindow& w, Catalog catalog, const PushPlan& plan, const StartSwitches& switches,
                   PushKind kind) {
  const bool opening = kind == PushKind::Opening;
  if (plan.debug) {
    w.set_debug_hud(true);
    w.invoke_debug_hud_changed(true);
  }
  w.set_anime_enabled(catalog.anime);
  // With anime off, a grid left on that category would point at something no longer offered, so it
  // falls back to trendings.
  if (!catalog.anime) {
    if (w.movie_category() == "anime") w.set_movie_category("trendings");
    if (w.show_category() == "anime") w.set_show_category("trendings");
  }

  std::vector<ui::Row> rows;
  rows.reserve(catalog.rows.size());
  for (RawRow& r : catalog.rows) rows.push_back(ui::Row{items_model(std::move(r.items)), std::move(r.title)});
  w.set_rows(std::move(rows));

  // Copied out now, because to_slide moves the kind out of the hero entries below.
  std::optional<TitleRef> first_slide;
  if (!catalog.hero.empty()) first_slide = TitleRef{catalog.hero.front().id, catalog.hero.front().kind};
  // A backdrop that was not in when the rows were fills its slide later.
  std::vector<FillJob> late_backdrops;
  std::vector<ui::HeroSlide> slides;
  slides.reserve(catalog.hero.size());
  for (RawHero& h : catalog.hero) {
    // slides.size() is read before the push_back, so it is the index this slide is about to get.
    // The id, path and kind are copied before to_slide empties the entry.
    if (!h.backdrop && !h.backdrop_path.empty())
      late_backdrops.push_back({slides.size(), h.id, h.backdrop_path, h.kind});
    slides.push_back(to_slide(std::move(h)));
  }
  w.set_hero_slides(std::move(slides));
  fill_images(window_model_handle(w.hero_slides_model()), std::move(late_backdrops));

  w.set_hero_index(0);
  w.set_catalog_notice("");
  // This comes before autoplay and detail because choose_page sets the screen to the catalogue,
  // which would otherwise replace what they opened.
  if (opening) choose_page(w, switches);
  if (plan.autoplay) {
    if (auto play = autoplay_target(*plan.autoplay, plan.first_trending_show, first_slide))
      w.invoke_open(play->id, play->kind);
  }
  if (plan.detail) w.invoke_open_detail(plan.detail->id, plan.detail->kind);
}

void reset_startup_hooks_for_tests() { g_startup_hooks_done.store(false); }

}  // namespace catalog
