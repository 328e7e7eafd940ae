// A user's way through the title and person pages, driven only by mouse and
// keys on the real window: sign in, a movie card on the home page, the title
// page filling (title, poster drawn, Play, tags), its watch history, the more
// menu opened and closed by Escape, My List on and off (checked against the
// service), a cast card to the person page and back, Escape to the home page;
// then a series from the home page with its season chips and episodes, another
// season replacing the episodes, Escape back home. Once per interface
// language. Everything behind the window is what start-up wires: the back end
// from build_backend against the local service (generated catalogue and
// pictures), the image cache in a fresh folder, every handler start-up
// registers. Xvfb and lavapipe; screens along the way go to QM_UI_SHOTS.
#include "utils/log.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "catalog/genres.h"
#include "catalog/home_rows.h"
#include "catalog/navigation.h"
#include "support/gpu_main.h"
#include "support/journey.h"
#include "window/app_window.h"

namespace {

using namespace playback::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

QString text_of(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

class DetailJourney : public ::testing::TestWithParam<const char*>, protected playback::testing::JourneyWindow<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        start_service({.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE, "--images-dir", QM_TEST_IMAGES_DIR}}));
    // One runtime for the whole run: the image cache and the loader keep
    // the executors they were first given.
    if (!shared_rt) {
      shared_rt = std::make_unique<player::rt::Runtime>();
      shared_net = std::make_unique<player::net::NetScope>(shared_rt->executor());
    }
    // The preference rows too (the language row); nothing is written to disk.
    ASSERT_NO_FATAL_FAILURE(start_client({.device_id = "dev-detail-journey",
                                          .ui_language = lang(),
                                          .player = false,
                                          .catalog = true,
                                          .preference_rows = true,
                                          .runtime = shared_rt.get(),
                                          .net = shared_net.get()},
                                         QSize(1280, 720)));
  }

  void TearDown() override { stop_client(); }

  static std::string lang() { return GetParam(); }
  bool czech() const { return lang() == "cs"; }

  // --- the screen ----------------------------------------------------------
  // Every home row titled in that language (the catalogue pushed in it).
  bool rows_in(bool cs) const {
    const auto& rows = window->rows_model();
    if (rows.size() == 0) return false;
    for (const ui::Row& r : rows.rows()) {
      bool known = false;
      for (const auto& source : catalog::kHomeRows) known = known || r.title == catalog::row_label(source, cs);
      if (!known) return false;
    }
    return true;
  }
  static double content_y(QQuickItem* scroll_view) {
    auto* f = scroll_view ? scroll_view->property("contentItem").value<QQuickItem*>() : nullptr;
    return f ? f->property("contentY").toDouble() : -1.0;
  }
  // Waits until a wheel's scroll has come to rest; its position then.
  double settled_y(QQuickItem* scroll_view) {
    double last = content_y(scroll_view);
    for (int still = 0, i = 0; still < 6 && i < 400; ++i) {
      spin_for(50ms);
      const double now = content_y(scroll_view);
      still = now == last ? still + 1 : 0;
      last = now;
    }
    return last;
  }
  // A shown poster card of the home page, the wheel turned down until one is.
  QQuickItem* shown_home_card() {
    for (int step = 0; step < 40; ++step) {
      for (QQuickItem* c : all("poster_card"))
        if (in_view(c) && card_title(c).first != 0) return c;
      wheel(QPoint(640, 600), -120);
    }
    return nullptr;
  }

  // Turns the wheel over the page until `item` shows (down only).
  void scroll_to(const char* page, QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QQuickItem* area = find_in(page, page == std::string("detail_screen") ? "detail_scroll" : "person_scroll");
    ASSERT_NE(area, nullptr);
    for (int i = 0; i < 40 && !in_view(item); ++i) wheel(centre(area) - QPoint(0, 100), -120);
    ASSERT_TRUE(in_view(item)) << "never scrolled into view";
    spin_for(100ms);
  }

  // How many colours the window shows in the middle of `item` (away from
  // rounded corners, sampled every 4 px): one for an empty frame, more once
  // a picture (the generated ones are blocks of two colours) is drawn.
  size_t colours_in(QQuickItem* item) {
    const QImage img = native()->grabWindow();
    if (img.isNull() || item == nullptr) return 0;
    const qreal dpr = img.devicePixelRatio();
    const QRectF whole = scene_rect(item);
    const QRect r = whole.adjusted(whole.width() * 0.15, whole.height() * 0.15, -whole.width() * 0.15,
                                   -whole.height() * 0.15).toRect();
    std::set<QRgb> seen;
    for (int y = r.top(); y < r.bottom(); y += 4)
      for (int x = r.left(); x < r.right(); x += 4)
        if (img.rect().contains(QPoint(int(x * dpr), int(y * dpr))))
          seen.insert(img.pixel(int(x * dpr), int(y * dpr)));
    return seen.size();
  }
  bool drawn(QQuickItem* item) { return colours_in(item) >= 2; }

  void shot(const std::string& name) { JourneyWindow::shot("detail_" + lang() + "_" + name); }

  bool service_lists(const std::string& kind, int32_t id) {
    auto exists = rt->block_on(b->rest_api->watchlist_exist(kind, id));
    EXPECT_TRUE(exists.ok());
    return exists.ok() && *exists;
  }

  // Signed in, the home page with its posters.
  void sign_in() {
    ui::AppWindow& w = *window;
    ASSERT_NO_FATAL_FAILURE(JourneyWindow::sign_in());
    ASSERT_TRUE(spin_until([&] { return w.rows_model().size() > 0 && find("home_page") != nullptr; }, 30s));
    ASSERT_TRUE(spin_until([&] { return !all("poster_card").empty(); }, 10s));
  }

  // The title page has settled: loaded, titled, the overlay gone.
  void await_detail() {
    ui::AppWindow& w = *window;
    ASSERT_TRUE(spin_until([&] { return w.screen() == "detail" && find("detail_screen") != nullptr; }, 10s));
    ASSERT_TRUE(spin_until([&] { return !w.detail_loading() && !w.detail_title().empty(); }, 30s))
        << w.detail_status();
    EXPECT_EQ(w.detail_status(), "");
    ASSERT_TRUE(spin_until([&] { return find("loading_overlay") == nullptr; }, 5s));
  }

  // A home card's title: its row (by the row's heading) and place in it.
  std::pair<int32_t, std::string> card_title(QQuickItem* card) const {
    QQuickItem* row = card->parentItem();
    while (row != nullptr && row->objectName() != "home_row") row = row->parentItem();
    if (row == nullptr) return {0, {}};
    const std::string heading = row->property("title").toString().toStdString();
    const int index = card->property("index").toInt();
    for (const ui::Row& r : window->rows_model().rows())
      if (r.title == heading && r.items && index >= 0 && size_t(index) < r.items->rows().size())
        return {r.items->rows()[size_t(index)].id, r.items->rows()[size_t(index)].kind};
    return {0, {}};
  }

  // Turns the wheel down the home page, clicking each shown card of `kind`
  // not tried yet until one opens a title for which `fits` holds; back to
  // the home page after each other one.
  void open_home_card(const std::string& kind, const std::function<bool()>& fits = [] { return true; }) {
    ui::AppWindow& w = *window;
    std::set<int32_t> tried;
    for (int step = 0; step < 60; ++step) {
      QQuickItem* chosen = nullptr;
      for (QQuickItem* c : all("poster_card")) {
        const auto [id, k] = card_title(c);
        if (k == kind && !tried.contains(id) && in_view(c)) {
          chosen = c;
          tried.insert(id);
          break;
        }
      }
      if (chosen == nullptr) {
        QQuickItem* home = find("home_page");
        ASSERT_NE(home, nullptr);
        wheel(QPoint(640, 600), -120);
        if (std::getenv("QM_TEST_VERBOSE")) {
          auto* f = home->property("contentItem").value<QQuickItem*>();
          std::fprintf(stderr, "home scrolled to %g of %g\n", f ? f->property("contentY").toDouble() : -1.0,
                       f ? f->property("contentHeight").toDouble() : -1.0);
        }
        continue;
      }
      click(chosen);
      // The home rows may have been reloaded under the pointer since the
      // card was chosen; then try the next one.
      if (!spin_until([&] { return w.screen() == "detail"; }, 10s)) continue;
      ASSERT_NO_FATAL_FAILURE(await_detail());
      EXPECT_EQ(w.detail_kind(), kind);
      if (fits()) return;
      key(Qt::Key_Escape);
      ASSERT_TRUE(spin_until([&] { return w.screen() == "catalog" && find("home_page") != nullptr; }, 10s));
      ASSERT_TRUE(spin_until([&] { return !all("poster_card").empty(); }, 10s));
      spin_for(1s);  // a home reload after leaving settles
    }
    std::string rows;
    for (const ui::Row& r : w.rows_model().rows()) {
      size_t n = 0;
      if (r.items)
        for (const ui::CatalogItem& c : r.items->rows()) n += c.kind == kind;
      rows += r.title + ": " + std::to_string(n) + "; ";
    }
    shot("no_card");
    FAIL() << "no shown " << kind << " card fits (tried " << tried.size() << "; " << rows << ")";
  }

 public:
  static inline std::unique_ptr<player::rt::Runtime> shared_rt;
  static inline std::unique_ptr<player::net::NetScope> shared_net;
};

TEST_P(DetailJourney, MovieMenuListCastPersonAndBack) {
  ui::AppWindow& w = *window;
  ASSERT_NO_FATAL_FAILURE(sign_in());
  shot("1_home");

  // A movie from the home page: the page fills with its texts and pictures.
  ASSERT_NO_FATAL_FAILURE(open_home_card("movie", [&] { return w.detail_cast_model().size() > 0; }));
  const int32_t movie = w.detail_id();
  const std::string title = w.detail_title();
  QQuickItem* page = find("detail_screen");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->hasActiveFocus());
  EXPECT_EQ(text_of(find_in("detail_top_bar", "detail_bar_title")).toStdString(), title);
  EXPECT_EQ(text_of(find_in("detail_hero", "detail_hero_title")).toStdString(), title);
  QQuickItem* play = find_in("detail_screen", "play_button");
  ASSERT_NE(play, nullptr);
  const std::string play_label = text_of(find_in("detail_screen", "play_label")).toStdString();
  EXPECT_EQ(play_label, w.detail_play_label());
  EXPECT_FALSE(play_label.empty());
  EXPECT_EQ(w.detail_play_kind(), "movie");
  EXPECT_EQ(w.detail_play_id(), movie);
  if (!w.detail_quality().empty()) {
    ASSERT_NE(find_in("detail_info_tags", "tag_quality"), nullptr);
  }
  if (!w.detail_audio_langs().empty()) {
    EXPECT_NE(find_in("detail_info_tags", "tag_audio_langs"), nullptr);
  }
  EXPECT_TRUE(w.detail_has_poster());
  QQuickItem* poster = find_in("detail_hero", "detail_poster_frame");
  ASSERT_NE(poster, nullptr);
  EXPECT_TRUE(spin_until([&] { return drawn(poster); }, 15s)) << colours_in(poster) << " colours in the poster";
  if (w.detail_has_backdrop()) {
    EXPECT_NE(find("backdrop_picture"), nullptr);
  }
  shot("2_movie");

  // Its watch history, where it has one: the pill opens the panel and shuts it.
  if (QQuickItem* toggle = find_in("detail_hero", "history_area")) {
    click(toggle);
    EXPECT_TRUE(spin_until([&] { return w.detail_history_open(); }, 5s));
    EXPECT_TRUE(spin_until(
        [&] { return !w.detail_history_loading() && (w.detail_history_error() || !all("history_row").empty()); }, 15s));
    EXPECT_FALSE(w.detail_history_error());
    EXPECT_EQ(all("history_row").size(), w.detail_history_model().size());
    shot("3_history");
    click(find_in("detail_hero", "history_area"));
    EXPECT_TRUE(spin_until([&] { return !w.detail_history_open() && find("history_panel") == nullptr; }, 5s));
  }

  // The more menu opens under its button; Escape closes only the menu, and
  // Escape still reaches the page afterwards (checked on leaving).
  QQuickItem* more = find_in("detail_screen", "more_button");
  if (more != nullptr) {
    click(more);
    ASSERT_TRUE(spin_until([&] { return find("more_panel") != nullptr; }, 5s)) << "the menu did not open";
    EXPECT_FALSE(all("menu_item_label").empty());
    shot("4_more_menu");
    key(Qt::Key_Escape);
    EXPECT_TRUE(spin_until([&] { return find("more_panel") == nullptr; }, 5s)) << "Escape left the menu open";
    EXPECT_EQ(w.screen(), "detail");
    EXPECT_EQ(w.detail_id(), movie);
  }

  // My List flips the label and the service's list, once per click.
  const bool listed = w.detail_in_list();
  EXPECT_EQ(service_lists("movie", movie), listed);
  QQuickItem* list_label = find_in("list_button", "list_label");
  ASSERT_NE(list_label, nullptr);
  const QString label_before = text_of(list_label);
  ASSERT_TRUE(svc->clear_requests().ok());
  for (const bool want : {!listed, listed}) {
    SCOPED_TRACE(want);
    click(find_in("detail_screen", "list_button"));
    EXPECT_EQ(w.detail_in_list(), want);
    const char* method = want ? "PUT" : "DELETE";
    EXPECT_TRUE(spin_until([&] { return service_lists("movie", movie) == want; }, 10s));
    EXPECT_TRUE(spin_until([&] { return !requests("/api/watchlist/", method).empty(); }, 5s));
    EXPECT_EQ(w.detail_in_list(), want);
    EXPECT_NE(text_of(find_in("list_button", "list_label")) == label_before, want != listed);
    if (want != listed) shot("5_my_list");
  }
  spin_for(300ms);
  EXPECT_EQ(requests("/api/watchlist/", "PUT").size(), 1u);
  EXPECT_EQ(requests("/api/watchlist/", "DELETE").size(), 1u);
  EXPECT_EQ(w.detail_in_list(), listed);

  // A cast card opens that person: name, credits, pictures.
  std::vector<QQuickItem*> cast = all("cast_card");
  ASSERT_FALSE(cast.empty());
  EXPECT_EQ(cast.size(), w.detail_cast_model().size());
  QQuickItem* card = cast.front();
  ASSERT_NO_FATAL_FAILURE(scroll_to("detail_screen", card));
  const QString person_name = text_of(all("cast_name", card).empty() ? nullptr : all("cast_name", card).front());
  EXPECT_FALSE(person_name.isEmpty());
  shot("6_cast");
  click(card);
  ASSERT_TRUE(spin_until([&] { return w.screen() == "person" && find("person_screen") != nullptr; }, 10s));
  ASSERT_TRUE(spin_until([&] { return !w.person_loading() && !w.person_name().empty(); }, 30s)) << w.person_status();
  EXPECT_EQ(w.person_status(), "");
  EXPECT_EQ(QString::fromStdString(w.person_name()), person_name);
  EXPECT_EQ(text_of(find_in("person_screen", "person_name")), person_name);
  EXPECT_EQ(text_of(find_in("person_screen", "detail_bar_title")), person_name);
  EXPECT_GT(w.person_movies_model().size() + w.person_shows_model().size(), 0u);
  EXPECT_NE(find_in("person_screen", "person_movies_grid"), nullptr);
  if (w.person_has_photo()) {
    QQuickItem* portrait = find_in("person_screen", "person_portrait");
    ASSERT_NE(portrait, nullptr);
    EXPECT_TRUE(spin_until([&] { return drawn(portrait); }, 15s)) << colours_in(portrait) << " colours in the portrait";
  }
  shot("7_person");

  // Back returns to the same title, its page filled again.
  click(find_in("person_screen", "detail_back_button"));
  ASSERT_NO_FATAL_FAILURE(await_detail());
  EXPECT_EQ(w.detail_id(), movie);
  EXPECT_EQ(w.detail_kind(), "movie");
  EXPECT_EQ(w.detail_title(), title);
  EXPECT_EQ(text_of(find_in("detail_hero", "detail_hero_title")).toStdString(), title);
  shot("8_back_to_movie");

  // Escape from the title (after the menu's use above) ends on the home page.
  key(Qt::Key_Escape);
  EXPECT_TRUE(spin_until([&] { return w.screen() == "catalog"; }, 10s)) << w.screen();
  EXPECT_EQ(w.tab(), "home");
  EXPECT_TRUE(spin_until([&] { return find("home_page") != nullptr && find("detail_screen") == nullptr; }, 10s));
  shot("9_home_again");
}

// A page that comes back under a still pointer lights only the card under
// the pointer: while the page is laid out its rows pass over its top, and a
// card that was there when it appeared stays dark once in its place; the
// highlight then follows the pointer on and off a card. The title page's
// cast, and the person page's poster grid.
TEST_P(DetailJourney, ACardLightsOnlyUnderThePointer) {
  ui::AppWindow& w = *window;
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(open_home_card("movie", [&] { return w.detail_cast_model().size() > 2; }));
  // Shown cards by their place in the row or grid, and whether each is lit.
  auto cast = [&] {
    std::vector<QQuickItem*> by_index(w.detail_cast_model().size(), nullptr);
    for (QQuickItem* c : all("cast_card")) {
      const size_t i = size_t(c->property("index").toInt());
      if (i < by_index.size()) by_index[i] = c;
    }
    return std::make_pair(by_index, "hovered");
  };
  auto movies = [&] {
    std::vector<QQuickItem*> by_index(w.person_movies_model().size(), nullptr);
    for (size_t i = 0; i < by_index.size(); ++i)
      by_index[i] = find_in("person_movies_grid", ("card_" + std::to_string(i)).c_str());
    return std::make_pair(by_index, "over");
  };
  using Cards = std::function<std::pair<std::vector<QQuickItem*>, const char*>()>;
  auto lit = [](const Cards& cards) {
    const auto [items, property] = cards();
    std::vector<size_t> out;
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] != nullptr && items[i]->property(property).toBool()) out.push_back(i);
    return out;
  };
  auto move_to = [&](QPoint at) {
    QTest::mouseMove(native(), at);
    spin_for(300ms);
  };
  using Lit = std::vector<size_t>;
  // Leaves the page by a click on card `below`, rests the pointer at `rest`
  // on the page opened, and comes back by Escape.
  auto away_and_back = [&](const char* page, const Cards& cards, size_t below, QPoint rest, QPoint aside,
                           const std::function<bool()>& opened, const std::function<bool()>& back) {
    SCOPED_TRACE(std::string(page) + ", resting above card " + std::to_string(below));
    ASSERT_GT(cards().first.size(), below);
    ASSERT_NE(cards().first[below], nullptr);
    click(cards().first[below]);
    ASSERT_TRUE(spin_until(opened, 30s));
    move_to(rest);
    key(Qt::Key_Escape);
    ASSERT_TRUE(spin_until(back, 30s));
    ASSERT_TRUE(spin_until([&] { return cards().first.size() > below && cards().first[below] != nullptr; }, 10s));
    spin_for(500ms);
    for (QQuickItem* c : cards().first)
      ASSERT_FALSE(c != nullptr && scene_rect(c).contains(rest)) << "a card under the resting pointer";
    EXPECT_EQ(lit(cards), Lit{}) << "with the pointer at rest";
    move_to(aside);
    EXPECT_EQ(lit(cards), Lit{}) << "with the pointer moved aside";
    move_to(centre(cards().first[1]));
    EXPECT_EQ(lit(cards), Lit{1}) << "with the pointer on the second card";
    move_to(aside);
    EXPECT_EQ(lit(cards), Lit{}) << "with the pointer off the cards again";
  };

  // The title page, the pointer resting on its poster above a cast card.
  auto on_person = [&] { return w.screen() == "person" && !w.person_loading() && find("person_screen"); };
  auto on_title = [&] { return w.screen() == "detail" && !w.detail_loading() && find("detail_screen"); };
  for (const size_t below : {size_t{0}, size_t{2}}) {
    ASSERT_NO_FATAL_FAILURE(scroll_to("detail_screen", cast().first[below]));
    const QRectF hero = scene_rect(find("detail_hero"));
    const QPoint rest(centre(cast().first[below]).x(), int(hero.top()) + 40 + 60 * int(below));
    const QPoint aside(int(hero.right()) - 20, int(hero.top()) + 20);
    ASSERT_NO_FATAL_FAILURE(away_and_back("title page", cast, below, rest, aside, on_person, on_title));
  }
  // The person page, the pointer resting on the portrait and beside it.
  ASSERT_NO_FATAL_FAILURE(click(cast().first[0]));
  ASSERT_TRUE(spin_until(on_person, 30s));
  ASSERT_TRUE(spin_until([&] { return w.person_movies_model().size() > 2 && movies().first[2]; }, 10s))
      << "the first cast member has fewer than three movies";
  for (const size_t below : {size_t{0}, size_t{2}}) {
    const QPoint portrait = centre(find_in("person_screen", "person_portrait"));
    const QPoint rest(centre(movies().first[below]).x(), portrait.y());
    const QPoint aside(native()->width() - 40, portrait.y());
    ASSERT_NO_FATAL_FAILURE(away_and_back("person page", movies, below, rest, aside, on_title, on_person));
  }
}

TEST_P(DetailJourney, SeriesSeasonsAndEpisodes) {
  ui::AppWindow& w = *window;
  ASSERT_NO_FATAL_FAILURE(sign_in());

  // A series with more than one season.
  ASSERT_NO_FATAL_FAILURE(open_home_card("show", [&] { return w.seasons_model().size() > 1; }));
  EXPECT_TRUE(w.detail_is_show());
  ASSERT_TRUE(spin_until([&] { return w.episodes_model().size() > 0 && !all("episode_row").empty(); }, 20s));
  const auto seasons = w.seasons_model().rows();
  std::vector<QQuickItem*> chips = all("season_chip");
  ASSERT_EQ(chips.size(), seasons.size());
  for (size_t i = 0; i < chips.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text_of(chips[i]).toStdString(), seasons[i].label);
    EXPECT_EQ(chips[i]->property("selected").toBool(), seasons[i].id == w.selected_season());
  }
  // The rows built are those around the visible part of the list: each shows
  // the model row of its index, and every slot in view has its row.
  auto rows_match = [&] {
    const auto episodes = w.episodes_model().rows();
    QQuickItem* list = find("episode_list");
    if (list == nullptr || episodes.empty()) return false;
    std::set<int> built;
    for (QQuickItem* row : all("episode_row", list)) {
      const int i = row->property("index").toInt();
      if (i < 0 || i >= static_cast<int>(episodes.size())) return false;
      const auto titles = all("episode_title", row);
      if (titles.empty() || text_of(titles.front()).toStdString() != episodes[static_cast<size_t>(i)].title)
        return false;
      built.insert(i);
    }
    if (built.empty() || built.size() > 40) return false;
    if (list->property("view_bottom").toDouble() <= list->property("view_top").toDouble()) return true;
    const int last = std::min(list->property("last").toInt(), static_cast<int>(episodes.size()) - 1);
    for (int i = list->property("first").toInt(); i <= last; ++i)
      if (built.count(i) == 0) return false;
    return true;
  };
  EXPECT_TRUE(spin_until(rows_match, 5s));
  const int32_t first_season = w.selected_season();
  const int32_t first_episode = w.episodes_model().rows().front().id;
  shot("s2_series");

  // Another season's chip: it is marked, and its episodes replace the others.
  size_t other = 0;
  while (other < seasons.size() && seasons[other].id == first_season) ++other;
  ASSERT_LT(other, seasons.size());
  ASSERT_NO_FATAL_FAILURE(scroll_to("detail_screen", chips[other]));
  click(chips[other]);
  ASSERT_TRUE(spin_until([&] { return w.selected_season() == seasons[other].id; }, 5s));
  ASSERT_TRUE(spin_until(
      [&] { return w.episodes_model().size() > 0 && w.episodes_model().rows().front().id != first_episode; }, 20s));
  EXPECT_TRUE(spin_until(rows_match, 5s));
  chips = all("season_chip");
  ASSERT_EQ(chips.size(), seasons.size());
  for (size_t i = 0; i < chips.size(); ++i) EXPECT_EQ(chips[i]->property("selected").toBool(), i == other) << i;
  EXPECT_EQ(w.screen(), "detail");
  shot("s3_other_season");

  // Escape ends on the home page the series came from.
  key(Qt::Key_Escape);
  EXPECT_TRUE(spin_until([&] { return w.screen() == "catalog"; }, 10s)) << w.screen();
  EXPECT_EQ(w.tab(), "home");
  EXPECT_TRUE(spin_until([&] { return find("detail_screen") == nullptr; }, 10s));
}

// The language row reloads the home catalogue in the other language; its
// push must leave the user on the settings page, scrolled where they were.
TEST_P(DetailJourney, TheLanguageSwitchStaysOnSettingsWhereItWasScrolled) {
  ui::AppWindow& w = *window;
  ASSERT_NO_FATAL_FAILURE(sign_in());
  w.window()->resize(1280, 480);  // short enough for the page to scroll
  click(find("button_settings"));
  ASSERT_TRUE(spin_until([&] { return find("settings_page") != nullptr && find("language_row") != nullptr; }, 10s));
  const QPointer<QQuickItem> page = find("settings_page");
  QQuickItem* row = find("language_row");
  // One notch at a time, back up when a turn went past the row.
  for (int i = 0; i < 60 && !(settled_y(page) > 0 && in_view(row)); ++i)
    wheel(centre(page), centre(row).y() > native()->height() / 2 || settled_y(page) <= 0 ? -120 : 120);
  const double scrolled = settled_y(page);
  ASSERT_TRUE(in_view(row));
  ASSERT_GT(scrolled, 0.0);
  shot("l1_settings");

  for (const bool to_cs : {!czech(), czech()}) {
    SCOPED_TRACE(to_cs ? "to cs" : "to en");
    click(find("language_row"));
    EXPECT_EQ(w.i18n().is_cs(), to_cs);
    // The home rows come again in that language, pushed while the page shows.
    ASSERT_TRUE(spin_until([&] { return rows_in(to_cs); }, 30s));
    spin_for(300ms);
    EXPECT_EQ(w.screen(), "catalog");
    EXPECT_EQ(w.tab(), "settings");
    ASSERT_FALSE(page.isNull()) << "the settings page was left";
    EXPECT_EQ(find("settings_page"), page.data());
    EXPECT_EQ(content_y(page), scrolled);
    EXPECT_EQ(text_of(find_in("language_row", "value")).toStdString(), to_cs ? "Čeština" : "English");
  }
  shot("l2_settings_after");
}

// A refresh of the home rows changes nothing the user is looking at: the
// home page keeps its scroll, and a poster clicked while the service holds
// the rows back opens that title and stays open; Escape returns to the home
// page, and the history holds no page the user never saw.
TEST_P(DetailJourney, AHomeRefreshLeavesThePageToTheUser) {
  ui::AppWindow& w = *window;
  ASSERT_NO_FATAL_FAILURE(sign_in());
  int pushes = 0;  // every push replaces the hero slides
  QObject counting;
  QObject::connect(&w.hero_slides_model(), &QAbstractItemModel::modelReset, &counting, [&] { ++pushes; });
  const QPointer<QQuickItem> home = find("home_page");
  for (int i = 0; i < 3; ++i) wheel(QPoint(640, 600), -120);
  const double scrolled = settled_y(home);
  ASSERT_GT(scrolled, 0.0);

  // A refresh with the home page on screen: the page keeps its place.
  int before = pushes;
  catalog::home_changed_on_server(b, w.as_weak(), rt->executor());
  ASSERT_TRUE(spin_until([&] { return pushes > before; }, 30s));
  spin_for(300ms);
  ASSERT_FALSE(home.isNull());
  EXPECT_EQ(content_y(home), scrolled);
  EXPECT_EQ(w.screen(), "catalog");

  // Another one, held back by the service; a poster clicked meanwhile.
  ASSERT_TRUE(svc->set_fault("/api/movie/news", {.delay_ms = 4000, .times = 1}).ok());
  ASSERT_TRUE(svc->clear_requests().ok());
  before = pushes;
  catalog::home_changed_on_server(b, w.as_weak(), rt->executor());
  ASSERT_TRUE(spin_until([&] { return !requests("/api/movie/news").empty(); }, 10s));
  QQuickItem* card = shown_home_card();
  ASSERT_NE(card, nullptr);
  const auto [id, kind] = card_title(card);
  click(card);
  ASSERT_TRUE(spin_until([&] { return w.screen() == "detail"; }, 10s));
  ASSERT_TRUE(spin_until([&] { return pushes > before; }, 30s)) << "the held-back refresh never landed";
  spin_for(300ms);
  EXPECT_EQ(w.screen(), "detail");
  EXPECT_EQ(w.detail_id(), id);
  ASSERT_NO_FATAL_FAILURE(await_detail());
  EXPECT_EQ(w.detail_id(), id);
  EXPECT_EQ(w.detail_kind(), kind);
  shot("r1_title_after_refresh");

  key(Qt::Key_Escape);
  ASSERT_TRUE(spin_until([&] { return w.screen() == "catalog" && find("home_page") != nullptr; }, 10s)) << w.screen();
  EXPECT_EQ(w.tab(), "home");
  // Nothing left in the history: another Escape opens no page.
  key(Qt::Key_Escape);
  spin_for(500ms);
  EXPECT_EQ(w.screen(), "catalog");
  EXPECT_EQ(find("detail_screen"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Languages, DetailJourney, ::testing::Values("en", "cs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  playback::testing::log_to_stderr(player::log::Level::Info);
  // The image cache starts empty in a folder of this run's own.
  const fs::path cache = fs::temp_directory_path() / ("qm-detail-journey-" + std::to_string(::getpid()));
  fs::remove_all(cache);
  fs::create_directories(cache);
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  const int rc = playback::testing::run_on_shared_gpu(argc, argv, {.fail_on_vulkan_errors = true, .after_tests = [] {
                                                                     DetailJourney::shared_net.reset();
                                                                     DetailJourney::shared_rt.reset();
                                                                   }});
  std::error_code ec;
  fs::remove_all(cache, ec);
  return rc;
}
