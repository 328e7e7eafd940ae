// The home page and the movies tab in a real window (offscreen): geometry
// of the hero, rows, chips and grid area, the carousel, and the callbacks
// that clicks, tiles and scrolling fire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QAccessible>
#include <QAnimationDriver>
#include <QQuickItem>
#include <QTimer>
#include <QWheelEvent>

#include "../window/ui_test_app.h"

namespace {

// Animation time that moves only when told to, so a fade can be looked at
// halfway without racing the clock.
class SteppedAnimationClock final : public QAnimationDriver {
 public:
  void step(qint64 ms) {
    now_ms_ += ms;
    advance();
  }
  qint64 elapsed() const override { return now_ms_; }

 private:
  qint64 now_ms_ = 0;
};

ui::CatalogItem card(int id, const char* kind = "movie") {
  ui::CatalogItem c;
  c.id = id;
  c.kind = kind;
  c.title = "Title " + std::to_string(id);
  c.path = "/b" + std::to_string(id) + ".jpg";
  return c;
}

std::vector<ui::CatalogItem> cards(int n, int first = 1) {
  std::vector<ui::CatalogItem> v;
  for (int i = 0; i < n; ++i) v.push_back(card(first + i));
  return v;
}

ui::HeroSlide slide(int id, const char* kind, bool picture) {
  ui::HeroSlide s;
  s.id = id;
  s.kind = kind;
  s.title = "Slide " + std::to_string(id);
  s.meta = "2020  ·  Drama";
  s.overview = "An overview.";
  if (picture) {
    s.backdrop = QImage(780, 439, QImage::Format_RGBA8888);
    s.backdrop.fill(QColor("#336699"));
    s.has_backdrop = true;
  }
  return s;
}

class CatalogPages : public ::testing::Test {
 protected:
  void SetUp() override {
    win = ui_test::make_window();
    ASSERT_NE(win, nullptr);
    win->window()->resize(1320, 820);
    win->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win->window()));
    win->on_open([this](int id, const std::string& k) { calls.push_back("open " + std::to_string(id) + " " + k); });
    win->on_open_detail(
        [this](int id, const std::string& k) { calls.push_back("open_detail " + std::to_string(id) + " " + k); });
    win->on_card_clicked(
        [this](int id, const std::string& k) { calls.push_back("card_clicked " + std::to_string(id) + " " + k); });
    win->on_card_hovered([this](const std::string& p) { calls.push_back("card_hovered " + p); });
    win->on_load_grid([this](const std::string& g, const std::string& c) { calls.push_back("load_grid " + g + " " + c); });
    win->on_load_more([this](const std::string& g) { calls.push_back("load_more " + g); });
    win->set_screen("catalog");
  }
  QQuickItem* find(const char* name) const {
    return ui_test::find_item(win->window()->contentItem(), QString::fromLatin1(name));
  }
  // On X a resize lands when the server confirms it, which a loaded machine
  // may take a while to do.
  void resize_to(int width, int height) {
    win->window()->resize(width, height);
    EXPECT_TRUE(QTest::qWaitFor([&] { return win->window()->size() == QSize(width, height); }, 60000))
        << "the window stayed at " << win->window()->width() << "x" << win->window()->height();
    ui_test::settle();
  }
  std::vector<QQuickItem*> all(const char* name) const {
    std::vector<QQuickItem*> out;
    collect(win->window()->contentItem(), QString::fromLatin1(name), out);
    return out;
  }
  static void collect(QQuickItem* from, const QString& name, std::vector<QQuickItem*>& out) {
    if (from == nullptr) return;
    if (from->objectName() == name && from->isVisible()) out.push_back(from);
    for (QQuickItem* c : from->childItems()) collect(c, name, out);
  }
  // Items of a markup type (a shared component), in tree order.
  std::vector<QQuickItem*> of_type(const char* type) const {
    std::vector<QQuickItem*> out;
    collect_type(win->window()->contentItem(), QByteArray(type) + "_QMLTYPE", out);
    return out;
  }
  static void collect_type(QQuickItem* from, const QByteArray& type, std::vector<QQuickItem*>& out) {
    if (from == nullptr) return;
    if (QByteArray(from->metaObject()->className()).startsWith(type) && from->isVisible()) out.push_back(from);
    for (QQuickItem* c : from->childItems()) collect_type(c, type, out);
  }
  QPointF scene_pos(QQuickItem* item) const { return item->mapToScene(QPointF(0, 0)); }
  void click(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mouseClick(win->window(), Qt::LeftButton, Qt::NoModifier, at);
    ui_test::settle();
  }
  void shot(const std::string& name) {
    const char* dir = std::getenv("QM_UI_SHOTS");
    if (dir == nullptr) return;
    std::filesystem::create_directories(dir);
    QTest::qWait(700);  // let the fades end
    ui_test::settle();
    win->window()->grabWindow().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
  }
  std::vector<std::string> take() { return std::exchange(calls, {}); }
  // The calls that begin with `prefix`, all others dropped.
  std::vector<std::string> take(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& c : take())
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }

  std::unique_ptr<ui::AppWindow> win;
  std::vector<std::string> calls;
};

}  // namespace

TEST_F(CatalogPages, HeroColumnDotsButtonsAndCarousel) {
  win->set_hero_slides({slide(11, "movie", true), slide(12, "show", false), slide(13, "movie", true)});
  win->set_hero_index(0);
  win->set_tab("home");
  ui_test::settle();
  QQuickItem* hero = find("hero_box");
  ASSERT_NE(hero, nullptr);
  EXPECT_EQ(hero->height(), 440);
  const double w = hero->width();
  EXPECT_EQ(find("hero_text")->width(), std::min(w - 108, 680.0));
  EXPECT_EQ(scene_pos(find("hero_text")).x() - scene_pos(hero).x(), 54);
  EXPECT_EQ(all("hero_dot").size(), 3u);
  EXPECT_EQ(scene_pos(find("hero_dots")).x() - scene_pos(hero).x(), w - 54 - (9 * 3 + 8 * 2));
  EXPECT_EQ(scene_pos(find("hero_dots")).y() - scene_pos(hero).y(), 406);
  EXPECT_EQ(all("slide_placeholder").size(), 1u);  // the slide without a picture

  // Buttons act on the current slide; a dot chooses it.
  click(find("play_button"));
  click(all("hero_dot")[1]);
  EXPECT_EQ(win->hero_index(), 1);
  click(find("info_button"));
  EXPECT_EQ(take(), (std::vector<std::string>{"open 11 movie", "open_detail 12 show"}));
  EXPECT_EQ(find("play_button")->width(), find("play_button")->findChild<QQuickItem*>("label")->implicitWidth() + 70);

  // The timer wraps, reads an out-of-range index as it is, and runs only past one slide.
  auto* timer = find("home_page")->findChild<QObject*>("carousel_timer");
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->property("running").toBool());
  EXPECT_EQ(timer->property("interval").toInt(), 8000);
  win->set_hero_index(2);
  QMetaObject::invokeMethod(timer, "triggered");
  EXPECT_EQ(win->hero_index(), 0);
  win->set_hero_index(7);
  QMetaObject::invokeMethod(timer, "triggered");
  EXPECT_EQ(win->hero_index(), 2);
  // Out of range: an empty slide for the texts and the buttons.
  win->set_hero_index(9);
  ui_test::settle();
  EXPECT_EQ(find("hero_title")->property("text").toString(), "");
  click(find("play_button"));
  EXPECT_EQ(take(), (std::vector<std::string>{"open 0 "}));
  win->set_hero_slides({slide(11, "movie", true)});
  ui_test::settle();
  EXPECT_FALSE(timer->property("running").toBool());

  // A narrow window: the column is the width less 108.
  win->window()->resize(500, 820);
  ui_test::settle();
  EXPECT_EQ(find("hero_text")->width(), find("hero_box")->width() - 108);
}

TEST_F(CatalogPages, HomeRowsStripsAndCardClicks) {
  win->window()->resize(1280, 1400);
  auto five = ui::make_row_list<ui::CatalogItem>(cards(5, 100));
  auto ten = ui::make_row_list<ui::CatalogItem>(cards(10, 200));
  ten->replace(1, card(201, "episode"));
  win->set_rows({ui::Row{five, "Five"}, ui::Row{ten, "Ten"}});
  win->set_tab("home");
  ui_test::settle();
  auto strips = all("row_strip");
  ASSERT_EQ(strips.size(), 2u);
  const double W = find("hero_box")->width();
  EXPECT_EQ(strips[0]->width(), std::min(W - 48, 864.0));
  EXPECT_EQ(strips[0]->property("contentWidth").toDouble(), 878);
  EXPECT_EQ(strips[1]->width(), std::min(W - 48, 1694.0));
  EXPECT_EQ(strips[1]->property("contentWidth").toDouble(), 1708);
  EXPECT_EQ(strips[0]->height(), 246);
  EXPECT_EQ(scene_pos(strips[0]).x(), 48);
  // The first row starts 6 px under the hero; its strip 12 px under its heading.
  auto headings = all("row_heading");
  ASSERT_EQ(headings.size(), 2u);
  EXPECT_EQ(scene_pos(headings[0]).y() - scene_pos(find("hero_box")).y(), 446 + 8);
  EXPECT_EQ(scene_pos(strips[0]).y(), scene_pos(headings[0]).y() + headings[0]->height() + 12);
  // Card i at x 166 * i inside the strip; a click reports its id and kind as they are.
  auto posters = all("poster_card");
  ASSERT_GE(posters.size(), 15u);
  EXPECT_EQ(scene_pos(posters[1]).x() - scene_pos(posters[0]).x(), 166);
  EXPECT_EQ(posters[0]->width(), 152);
  EXPECT_EQ(posters[0]->height(), 228);
  click(posters[0]);
  click(posters[6]);
  EXPECT_EQ(take(), (std::vector<std::string>{"card_clicked 100 movie", "card_clicked 201 episode"}));
  // A vertical wheel turn over a strip scrolls the page, not the strip.
  win->window()->resize(1280, 820);
  ui_test::settle();
  auto* page = find("home_page");
  auto* page_flick = page->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(page_flick, nullptr);
  const QPointF over = strips[0]->mapToScene(QPointF(100, 100));
  QWheelEvent wheel(over, over, QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(win->window(), &wheel);
  ui_test::settle();
  QTest::qWait(400);
  EXPECT_EQ(strips[0]->property("contentX").toDouble(), 0);
  EXPECT_GT(page_flick->property("contentY").toDouble(), 0);
  shot("home_rows_en");
  // Only cards in or near the view draw their face; panning a strip to its
  // end draws the cards it brings in.
  auto face_drawn = [&](QQuickItem* card) {
    QQuickItem* loader = ui_test::find_item(card, QStringLiteral("placeholder"));
    auto* face = loader != nullptr ? loader->property("item").value<QQuickItem*>() : nullptr;
    return face != nullptr && face->isVisible();
  };
  win->window()->resize(700, 820);
  ui_test::settle();
  QQuickItem* last = posters.back();  // the second strip's last card
  EXPECT_TRUE(face_drawn(posters[0]));
  EXPECT_FALSE(face_drawn(last));
  strips[1]->setProperty("contentX", strips[1]->property("contentWidth").toDouble() - strips[1]->width());
  ui_test::settle();
  EXPECT_TRUE(face_drawn(last));
}

// The page is as wide as the view, both ways, down to its widest heading;
// narrower than that it scrolls sideways. Rows reset while the width changes
// (as a language switch does) must leave the layout whole.
TEST_F(CatalogPages, HomePageFollowsEveryResizeBothWays) {
  win->set_hero_slides({slide(11, "movie", true), slide(12, "show", false), slide(13, "movie", true)});
  win->set_hero_index(0);
  auto five = ui::make_row_list<ui::CatalogItem>(cards(5, 100));
  auto many = ui::make_row_list<ui::CatalogItem>(cards(14, 200));
  win->set_rows({ui::Row{five, "Five"}, ui::Row{many, "Fourteen"}});
  win->set_tab("home");
  ui_test::settle();
  auto* page = find("home_page");
  ASSERT_NE(page, nullptr);
  auto content_width = [&] { return page->property("contentWidth").toDouble(); };
  auto view_width = [&] { return page->property("availableWidth").toDouble(); };
  // Narrower after wider is the case that used to stay at the widest width.
  for (int width : {1320, 1920, 1024, 1320}) {
    SCOPED_TRACE(width);
    resize_to(width, 820);
    const double view = view_width();
    EXPECT_EQ(view, width);
    EXPECT_EQ(content_width(), view);
    EXPECT_EQ(find("hero_box")->width(), view);
    EXPECT_EQ(find("left_scrim")->width(), view);
    EXPECT_EQ(find("bottom_scrim")->width(), view);
    EXPECT_EQ(scene_pos(find("hero_dots")).x() - scene_pos(find("hero_box")).x(), view - 54 - (9 * 3 + 8 * 2));
    auto strips = all("row_strip");
    ASSERT_EQ(strips.size(), 2u);
    EXPECT_EQ(strips[0]->width(), std::min(view - 48, 864.0));
    EXPECT_EQ(strips[1]->width(), std::min(view - 48, 152.0 * 14 + 14 * 13 + 48));
    for (auto* heading : all("row_heading")) EXPECT_EQ(heading->width(), view - 48);
  }
  shot("home_1320");

  // A heading wider than the view: the page keeps that width and scrolls
  // sideways; the hero and the rows stay as wide as the page.
  const std::string wide(120, 'W');
  win->set_rows({ui::Row{five, "Five"}, ui::Row{many, wide}});
  resize_to(800, 820);
  auto headings = all("row_heading");
  ASSERT_EQ(headings.size(), 2u);
  const double needed = 48 + headings[1]->implicitWidth();
  ASSERT_GT(needed, 800);
  // The layout rounds the heading's fractional width up to a whole pixel.
  EXPECT_NEAR(content_width(), needed, 1);
  EXPECT_EQ(find("hero_box")->width(), content_width());
  EXPECT_EQ(headings[0]->width(), content_width() - 48);
  auto* flick = page->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(flick, nullptr);
  EXPECT_EQ(flick->property("contentWidth").toDouble(), content_width());
  flick->setProperty("contentX", content_width() - view_width());
  ui_test::settle();
  EXPECT_EQ(flick->property("contentX").toDouble(), content_width() - view_width());
  shot("home_800_wide_heading");

  // The rows reset to short headings at that width (a language switch), then
  // again while the window widens: the page follows each at once.
  win->set_rows({ui::Row{many, "Kratke"}, ui::Row{five, "Pet"}});
  ui_test::settle();
  EXPECT_EQ(content_width(), view_width());
  EXPECT_EQ(find("hero_box")->width(), view_width());
  win->set_rows({ui::Row{five, wide}});
  win->window()->resize(1600, 820);
  win->set_rows({ui::Row{five, "Five"}, ui::Row{many, "Fourteen"}});
  ui_test::settle();
  EXPECT_EQ(content_width(), 1600);
  auto strips = all("row_strip");
  ASSERT_EQ(strips.size(), 2u);
  EXPECT_EQ(strips[1]->width(), 1600 - 48);
  resize_to(1024, 820);
  EXPECT_EQ(content_width(), 1024);
  EXPECT_EQ(all("row_strip")[1]->width(), 1024 - 48);
  shot("home_1024");
}

TEST_F(CatalogPages, MoviesChipsAndTheirActions) {
  win->set_anime_enabled(false);
  win->set_movie_category("trendings");
  win->set_movie_items(cards(30));
  win->set_tab("movies");
  ui_test::settle();
  auto chips = [&] {
    std::vector<QQuickItem*> out;
    for (const char* n : {"chip_trendings", "chip_news", "chip_anime", "chip_release", "chip_czech", "chip_genres"})
      if (QQuickItem* c = find(n); c != nullptr && c->isVisible()) out.push_back(c);
    return out;
  };
  auto row = chips();
  ASSERT_EQ(row.size(), 5u);
  EXPECT_EQ(scene_pos(row[0]).x(), 48);
  for (std::size_t i = 1; i < row.size(); ++i) EXPECT_EQ(scene_pos(row[i]).x(), scene_pos(row[i - 1]).x() + row[i - 1]->width() + 6);
  EXPECT_TRUE(row[0]->property("selected").toBool());
  EXPECT_EQ(row[0]->height(), 40);
  win->set_anime_enabled(true);
  ui_test::settle();
  row = chips();
  ASSERT_EQ(row.size(), 6u);
  EXPECT_EQ(row[2]->objectName(), "chip_anime");
  EXPECT_EQ(scene_pos(row[3]).x(), scene_pos(row[2]).x() + row[2]->width() + 6);

  click(find("chip_news"));
  click(find("chip_news"));  // the selected chip loads again
  EXPECT_EQ(win->movie_category(), "news");
  EXPECT_EQ(take("load_grid"), (std::vector<std::string>{"load_grid movies news", "load_grid movies news"}));
  // Czech labels in place; keys unchanged.
  win->i18n().set_lang("cs");
  ui_test::settle();
  EXPECT_EQ(find("chip_release")->property("text").toString(), "Podle vydání");
  shot("movies_grid_cs");
  win->i18n().set_lang("en");

  // Genres: the tiles, no load; a tile opens its grid under the header.
  win->set_movie_genres({ui::GenreItem{"Action", 28, QColor("#312277")}, ui::GenreItem{"Comedy", 35, QColor("#227734")}});
  click(find("chip_genres"));
  EXPECT_EQ(win->movie_category(), "genres");
  EXPECT_EQ(win->movie_genre_id(), 0);
  EXPECT_TRUE(take("load_grid").empty());
  ASSERT_NE(find("genre_view"), nullptr);
  EXPECT_EQ(find("movie_grid_view"), nullptr);
  shot("movies_genres_en");
  auto tiles = of_type("GenreTile");
  ASSERT_EQ(tiles.size(), 2u);
  click(tiles[0]);
  EXPECT_EQ(win->movie_genre_id(), 28);
  EXPECT_EQ(win->movie_genre_name(), "Action");
  EXPECT_EQ(take("load_grid"), (std::vector<std::string>{"load_grid movies genre:28"}));
  ASSERT_NE(find("genre_header"), nullptr);
  EXPECT_EQ(find("genre_view"), nullptr);
  EXPECT_EQ(find("back_label")->property("text").toString(), "\u2039  All genres");
  EXPECT_EQ(find("genre_header")->height(), 44);
  EXPECT_TRUE(find("chip_genres")->property("selected").toBool());
  click(find("back_link"));
  EXPECT_EQ(win->movie_genre_id(), 0);
  EXPECT_EQ(win->movie_genre_name(), "Action");
  EXPECT_TRUE(take("load_grid").empty());
  EXPECT_NE(find("genre_view"), nullptr);
}

TEST_F(CatalogPages, GridAreaShowsOneOfThreeAndPagesNearTheEnd) {
  win->set_movie_category("trendings");
  win->set_movie_loading(true);
  win->set_movie_message("Nothing here yet");
  win->set_tab("movies");
  ui_test::settle();
  EXPECT_NE(find("movie_spinner_box"), nullptr);
  EXPECT_EQ(find("movie_message"), nullptr);
  EXPECT_EQ(find("movie_grid_view"), nullptr);
  win->set_movie_loading(false);
  ui_test::settle();
  ASSERT_NE(find("movie_message"), nullptr);
  EXPECT_EQ(find("movie_message")->property("text").toString(), "Nothing here yet");
  EXPECT_EQ(find("movie_grid_view"), nullptr);
  EXPECT_TRUE(take().empty());

  // A short first page: the grid asks for more as soon as it exists.
  win->set_movie_items(cards(4));
  win->set_movie_message("");
  ui_test::settle();
  ASSERT_NE(find("movie_grid_view"), nullptr);
  EXPECT_FALSE(take("load_more").empty());

  // A long grid scrolled to the top asks nothing; scrolling near the end asks.
  win->set_movie_loading(true);
  win->set_movie_items(cards(200));
  ui_test::settle();
  win->set_movie_loading(false);
  ui_test::settle();
  EXPECT_TRUE(take("load_more").empty());
  QQuickItem* view = find("movie_grid_view");
  ASSERT_NE(view, nullptr);
  auto* flick = view->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(flick, nullptr);
  const double content = flick->property("contentHeight").toDouble();
  const double visible = flick->height();
  flick->setProperty("contentY", content - 900 - visible);  // bottom exactly 900 above the end
  ui_test::settle();
  EXPECT_TRUE(take("load_more").empty());
  flick->setProperty("contentY", content - 900 - visible + 1);
  ui_test::settle();
  EXPECT_EQ(take("load_more"), (std::vector<std::string>{"load_more movies"}));

  // A click on a poster passes straight through.
  flick->setProperty("contentY", 0);
  ui_test::settle();
  auto posters = of_type("PosterCard");
  ASSERT_FALSE(posters.empty());
  take();
  click(posters[0]);
  auto after = take();
  EXPECT_NE(std::find(after.begin(), after.end(), "card_clicked 1 movie"), after.end());
}

TEST_F(CatalogPages, ShowsBreadcrumbFadesLinearlyOverItsTime) {
  win->set_show_category("genres");
  win->set_show_genre_id(18);
  win->set_show_genre_name("Drama");
  win->set_tab("shows");
  ui_test::settle();
  QQuickItem* label = find("back_label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->property("color").value<QColor>(), QColor("#9AA0AB"));
  SteppedAnimationClock clock;
  clock.install();
  const QPoint over = find("back_link")->mapToScene(QPointF(4, 22)).toPoint();
  QTest::mouseMove(win->window(), over);
  QCoreApplication::processEvents();
  clock.step(0);
  clock.step(60);
  const QColor half = label->property("color").value<QColor>();
  clock.step(61);
  const QColor end = label->property("color").value<QColor>();
  clock.uninstall();
  // Halfway from #9aa0ab to #f5f6f8, a channel or so for rounding.
  EXPECT_NEAR(half.red(), (0x9A + 0xF5) / 2.0, 2);
  EXPECT_NEAR(half.green(), (0xA0 + 0xF6) / 2.0, 2);
  EXPECT_NEAR(half.blue(), (0xAB + 0xF8) / 2.0, 2);
  EXPECT_EQ(end, QColor("#F5F6F8"));
  EXPECT_TRUE(take("load_grid").empty());
}

TEST_F(CatalogPages, SearchFieldSetByAReaderSearchesAsAnEdit) {
  std::vector<std::string> searched;
  win->on_do_search([&](const std::string& t) { searched.push_back(t); });
  win->set_tab("search");
  ui_test::settle();
  QQuickItem* input = find("search_input");
  ASSERT_NE(input, nullptr);
  EXPECT_TRUE(input->hasActiveFocus());
  QAccessibleInterface* field = QAccessible::queryAccessibleInterface(input);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->role(), QAccessible::EditableText);
  field->setText(QAccessible::Value, QStringLiteral("read aloud %/?#"));
  ui_test::settle();
  EXPECT_EQ(win->search_query(), "read aloud %/?#");
  EXPECT_EQ(searched, std::vector<std::string>{"read aloud %/?#"});
  EXPECT_EQ(field->text(QAccessible::Value), QStringLiteral("read aloud %/?#"));
  // The window's own change is no edit.
  win->set_search_query("set by the program");
  ui_test::settle();
  EXPECT_EQ(input->property("text").toString(), QStringLiteral("set by the program"));
  EXPECT_EQ(searched.size(), 1u);
}
