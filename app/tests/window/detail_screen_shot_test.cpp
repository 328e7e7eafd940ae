// The title detail page in the real window on Vulkan (Mesa lavapipe) under
// Xvfb: a movie with its tags, menu open; a series with its history open in
// Czech; a failed load. Colours probed where the page puts them; each shot
// is saved to QM_UI_SHOTS for a look.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "window/app_window.h"
#include "support/shot_support.h"

namespace {

using namespace shot_test;

// Walks one window through a fixed chain of page states: the setters feed it data, the window is
// rendered and grabbed, and colours are checked at fixed points or at points mapped from named
// items. Nothing is reset between stages, so each one sets only what differs and inherits the
// rest; reordering them changes what is tested. Gradient pictures made here stand in for artwork.
QImage shot(ui::AppWindow& w, const std::string& name) { return shot_test::still_shot(w, name, 900); }

// The gradient runs corner to corner, so the top-left is near a, the bottom-right near b and the
// centre halfway: #3050A0 and #A03050 meet at about #684078. The new image holds no defined pixels
// until fillRect covers all of it.
QImage picture(QSize size, QColor a, QColor b) {
  QImage img(size, QImage::Format_RGBA8888);
  QPainter p(&img);
  QLinearGradient g(0, 0, size.width(), size.height());
  g.setColorAt(0, a);
  g.setColorAt(1, b);
  p.fillRect(img.rect(), g);
  return img;
}

TEST(DetailScreenShots, MovieSeriesAndFailedLoad) {
  auto win = open_window("ui_detail_shots");
  ASSERT_TRUE(win);
  ui::AppWindow& w = *win;

  w.set_detail_kind("movie");
  w.set_detail_title("The Long Night");
  w.set_detail_meta("2019  ·  2h 4m  ·  Drama, Thriller");
  // No probe looks at the tags in this text; whether they are drawn literally shows only in the
  // saved picture.
  w.set_detail_description(
      "A night-shift nurse and a stranded courier cross a snowed-in city while the power grid fails block "
      "by block. <b>Not bold</b>: service texts are plain.");
  w.set_detail_poster(picture({342, 513}, QColor("#3050A0"), QColor("#A03050")));
  w.set_detail_has_poster(true);
  w.set_detail_backdrop(picture({1280, 720}, QColor("#808020"), QColor("#208080")));
  w.set_detail_has_backdrop(true);
  w.set_detail_quality("4K");
  w.set_detail_hdr(true);
  w.set_detail_audio_format("Dolby Digital+ 5.1");
  w.set_detail_audio_langs("EN, CS");
  w.set_detail_subtitle_langs("EN, CS, DE");
  w.set_detail_play_id(1001);
  w.set_detail_play_kind("movie");
  w.set_detail_play_label("Play");
  w.set_detail_mark_label("Mark as watched");
  w.set_detail_has_progress(true);
  w.set_screen("detail");
  QTest::qWait(100);
  ASSERT_NE(named(w, "detail_screen"), nullptr);

  QImage img = shot(w, "vulkan_detail_movie");
  ASSERT_FALSE(img.isNull());
  // x = 400 lies beyond the box searched for the bar title, which ends at 275, so this reads the
  // bar's own colour.
  EXPECT_TRUE(near(img.pixelColor(400, 30), "#101218", 4));           // top bar
  EXPECT_TRUE(near(img.pixelColor(400, 63), "#2A2E39", 4));           // its line
  EXPECT_TRUE(box_has(img, QRect(76, 20, 200, 24), "#F5F6F8", 30));  // bar title
  // Play: the action row's first button, red around its icon.
  auto* play = named(w, "play_button");
  ASSERT_NE(play, nullptr);
  // Item coordinates become window coordinates here and are used directly as picture pixels, which
  // holds at a device pixel ratio of 1.
  const QPointF p = play->mapToScene({8, 22});
  EXPECT_TRUE(near(img.pixelColor(p.toPoint()), "#E50914", 10));
  EXPECT_TRUE(box_has(img, QRect(346, 92, 600, 50), "#F5F6F8", 30));  // hero title
  EXPECT_TRUE(box_has(img, QRect(346, 92, 700, 220), "#E50914", 30));  // meta line

  // The more menu under its button.
  auto* more = named(w, "more_button");
  ASSERT_NE(more, nullptr);
  // This point is both where the click lands and the origin from which the menu probes below are
  // measured.
  const QPoint mc = more->mapToScene({22, 22}).toPoint();
  QTest::mouseClick(w.window(), Qt::LeftButton, {}, mc);
  img = shot(w, "vulkan_detail_menu");
  EXPECT_TRUE(near(img.pixelColor(mc + QPoint(-10, 50)), "#16181F", 8));
  EXPECT_TRUE(box_has(img, QRect(mc.x() - 16, mc.y() + 35, 40, 40), "#E50914", 30));  // check mark
  // Escape is sent so that the menu does not cover the next stage's picture.
  QTest::keyClick(w.window(), Qt::Key_Escape);
  QTest::qWait(100);

  // A series with its history open, in Czech.
  w.i18n().set_lang("cs");
  // The poster, backdrop, description and quality set for the movie stay in place under the
  // series.
  w.set_detail_kind("show");
  w.set_detail_is_show(true);
  w.set_detail_title("Winter Harbour");
  w.set_detail_play_kind("episode");
  w.set_detail_play_label("Pokračovat S1 E3");
  w.set_detail_in_list(true);
  w.set_detail_watched_info("Zhlédnuto včera");
  w.set_detail_history_open(true);
  w.set_detail_history({{"po 3. 3. 2025", "21:04"}, {"ne 2. 3. 2025", "20:10"}});
  // Six default-constructed people fill the cast row without names or pictures.
  w.set_detail_cast(std::vector<ui::PersonItem>(6));
  img = shot(w, "vulkan_detail_show_cs");
  auto* panel = named(w, "history_box");
  ASSERT_NE(panel, nullptr);
  const QPoint pc = panel->mapToScene({300, 20}).toPoint();
  EXPECT_TRUE(near(img.pixelColor(pc), "#16181F", 40));
  auto* pill = named(w, "history_check");
  ASSERT_NE(pill, nullptr);
  EXPECT_TRUE(box_has(img, QRect(pill->mapToScene({0, 0}).toPoint(), QSize(14, 14)), "#E50914", 30));

  // A failed load: the status line, no My List or more.
  w.i18n().set_lang("en");
  w.set_detail_history_open(false);
  w.set_detail_watched_info("");
  w.set_detail_is_show(false);
  w.set_detail_cast({});
  // Only the flag is cleared; the backdrop image itself is still set, so the background probe
  // below shows that the page obeys the flag.
  w.set_detail_has_backdrop(false);
  w.set_detail_status("Couldn't load the title: service unavailable");
  img = shot(w, "vulkan_detail_failed");
  EXPECT_EQ(named(w, "list_button"), nullptr);
  // The same name was found in the movie stage, so null here comes from the page's state and not
  // from a misspelt name.
  EXPECT_EQ(named(w, "more_button"), nullptr);
  EXPECT_TRUE(box_has(img, QRect(346, 92, 700, 400), "#FF5C5C", 30));
  EXPECT_TRUE(near(img.pixelColor(1200, 600), "#0B0B0F", 4));  // no backdrop left behind

  w.set_detail_loading(true);
  img = shot(w, "vulkan_detail_loading");
  // The centred square starts at (632, 382). All of it is searched because the dot's place on its
  // circle at the moment of the grab is not fixed.
  EXPECT_TRUE(box_has(img, QRect((1320 - 56) / 2, (820 - 56) / 2, 56, 56), "#E50914", 30));  // spinner dot
  w.set_detail_loading(false);

  // A series' lower half: chips and episodes, the page scrolled to them.
  w.set_detail_status("");
  w.set_detail_is_show(true);
  w.set_seasons({{11, "Season 1"}, {12, "Season 2"}, {13, "Specials"}});
  // Selection goes by season id, not by position: 12 is "Season 2".
  w.set_selected_season(12);
  std::vector<ui::EpisodeItem> eps(4);
  for (int i = 0; i < 4; ++i) {
    eps[i].id = 500 + i;
    eps[i].number = std::to_string(i + 1);
    eps[i].title = "Episode " + std::to_string(i + 1);
    eps[i].runtime = "52 min";
    eps[i].overview = "The harbour freezes over and the ferry stops; someone has to walk across the ice.";
    // Episode 1 is complete and watched, episode 2 is half played, and 3 and 4 are untouched.
    eps[i].progress = i == 0 ? 1.f : (i == 1 ? 0.5f : 0.f);
    eps[i].watched = i == 0;
  }
  // Just one episode gets a still, so rows with and without a picture share the shot. This has to
  // happen before eps is moved from.
  eps[1].still = picture({300, 169}, QColor("#205080"), QColor("#802050"));
  eps[1].has_still = true;
  w.set_episodes(std::move(eps));
  QTest::qWait(100);
  auto* flick = named(w, "detail_flick");
  ASSERT_NE(flick, nullptr);
  // Scrolling comes before the fill's position is mapped, since mapToScene includes the scroll
  // offset and the result must match the picture.
  flick->setProperty("contentY", 360);
  img = shot(w, "vulkan_detail_episodes");
  auto* fill = named(w, "episode_progress_fill");
  ASSERT_NE(fill, nullptr);
  EXPECT_TRUE(box_has(img, QRect(fill->mapToScene({0, 0}).toPoint(), QSize(40, 4)), "#E50914", 20));

  // The person page: a woman without a portrait, her texts and credits.
  w.set_person_name("Ada Lovelace");
  w.set_person_meta("10 Dec 1815 – 27 Nov 1852  ·  London");
  w.set_person_bio("Mathematician and writer, chiefly known for her work on the proposed mechanical general-purpose "
                   "computer; her notes hold what is called the first program.");
  // No photo has been set at this point, so the portrait falls back to the drawn figure.
  w.set_person_female(true);
  std::vector<ui::CatalogItem> credits(6);
  for (int i = 0; i < 6; ++i) {
    credits[i].id = 40 + i;
    credits[i].kind = "movie";
    credits[i].title = "Credit " + std::to_string(i);
  }
  w.set_person_movies(std::move(credits));
  w.set_screen("person");
  QTest::qWait(100);
  img = shot(w, "vulkan_person_silhouette");
  auto* portrait = named(w, "person_portrait");
  ASSERT_NE(portrait, nullptr);
  const QPoint pp = portrait->mapToScene({0, 0}).toPoint();
  EXPECT_TRUE(near(img.pixelColor(pp + QPoint(74, 96)), "#4C515E", 6));  // hair under the chin
  EXPECT_TRUE(near(img.pixelColor(pp + QPoint(74, 130)), "#5E6474", 6));  // shoulders
  EXPECT_TRUE(near(img.pixelColor(pp + QPoint(2, 2)), "#0B0B0F", 6));    // outside the circle
  w.i18n().set_lang("cs");
  w.set_person_photo(picture({185, 278}, QColor("#C08040"), QColor("#4080C0")));
  w.set_person_has_photo(true);
  img = shot(w, "vulkan_person_photo_cs");
  // The hair point from the silhouette must have changed. The gradient's green is 128 throughout
  // against 81 in #4C515E, so no part of the photo can pass for hair. pp is reused, which relies
  // on the portrait staying put when the language changes.
  EXPECT_FALSE(near(img.pixelColor(pp + QPoint(74, 96)), "#4C515E", 6));
}

}  // namespace
