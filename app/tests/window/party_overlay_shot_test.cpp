// The watch-party overlay over the player page in the real window on Vulkan
// (Mesa lavapipe) under Xvfb: each header state, the host's join requests,
// three feed lines and twelve rising reactions in both languages, colours
// probed where the overlay puts them; each shot is saved to QM_UI_SHOTS.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "window/app_window.h"
#include "support/shot_support.h"

namespace {

using namespace shot_test;

ui::PartyFeedItem feed(int key, const char* kind, const char* name, const char* text, const char* colour) {
  ui::PartyFeedItem r;
  r.key = key;
  r.kind = kind;
  r.name = name;
  r.initial = std::string(name).substr(0, std::string(name).empty() ? 0 : 1);
  r.text = text;
  r.color = QColor(colour);
  return r;
}

TEST(PartyOverlayShots, HeaderCardsFeedAndReactionsInBothLanguages) {
  auto win = open_window("ui_party_overlay_shots");
  ASSERT_TRUE(win);
  ui::AppWindow& w = *win;
  const QSize size = w.window()->size();

  w.set_now_playing("The Long Night · S1 E3");
  w.set_duration(3600.f);
  w.set_position(1200.f);
  w.set_screen("player");
  QTest::qWait(100);
  auto* page = w.window()->findChild<QQuickItem*>("player_screen");
  ASSERT_NE(page, nullptr);
  page->setProperty("controls_visible", false);
  ui::PartyUi& party = w.party();
  party.set_in_room(true);

  for (const char* lang : {"en", "cs"}) {
    SCOPED_TRACE(lang);
    const bool cs = std::string(lang) == "cs";
    w.i18n().set_lang(lang);
    party.set_is_host(false);
    party.set_lobby({});
    party.set_feed({});
    party.set_reactions({});

    struct State {
      const char* state;
      const char* label;
      const char* time;
    };
    const State states[] = {
        {"paused", cs ? "Pozastavila Ann" : "Paused by Ann", "1:02:05"},
        {"waiting", cs ? "Čeká se na Bob, Cleo" : "Waiting for Bob, Cleo", ""},
        {"catching", cs ? "Synchronizace s místností…" : "Syncing with the room…", ""},
    };
    for (const State& s : states) {
      party.set_sync_state(s.state);
      party.set_sync_label(s.label);
      party.set_sync_time(s.time);
      const QImage img = shot(w, std::string("vulkan_party_header_") + s.state + "_" + lang);
      ASSERT_FALSE(img.isNull());
      QQuickItem* header = find_item(page, "party_header");
      ASSERT_NE(header, nullptr);
      const QRect r = window_rect(header);
      EXPECT_EQ(r.y(), 24);
      EXPECT_NEAR(r.x() + r.width() / 2.0, size.width() / 2.0, 1.0);
      // The opaque #33FFFF border along the top edge, the dark fill inside.
      EXPECT_TRUE(near(img.pixelColor(r.center().x(), r.top()), "#33FFFF", 24)) << s.state;
      EXPECT_TRUE(near(img.pixelColor(r.left() + 44, r.top() + 6), "#121316", 10)) << s.state;
      // The red pause glyph's two bars with the gap between them (the
      // spinner's dot is red too, but small and never both bars).
      if (std::string(s.state) == "paused") {
        EXPECT_TRUE(box_has(img, QRect(r.left() + 14 + 3, r.top() + 18, 5, 8), "#E50914", 16))
            << img.pixelColor(r.left() + 20, r.top() + 22).name().toStdString();
        EXPECT_TRUE(box_has(img, QRect(r.left() + 14 + 10, r.top() + 18, 5, 8), "#E50914", 16));
        EXPECT_FALSE(near(img.pixelColor(r.left() + 14 + 9, r.top() + 22), "#E50914", 60));
      }
      EXPECT_TRUE(box_has(img, QRect(r.left() + 42, r.top() + 12, 60, 20), "#F5F6F8", 40)) << s.state;
    }

    // The host with two requests and three feed lines under them.
    party.set_sync_state("paused");
    party.set_sync_label(cs ? "Pozastavila Ann" : "Paused by Ann");
    party.set_sync_time("4:07");
    party.set_is_host(true);
    party.set_lobby({{"m7", "Dana"}, {"m8", "Evžen Příliš-Dlouhé-Jméno Novák"}});
    party.feed_model().append(feed(1, "joined", "Ann", cs ? "se připojila" : "joined", "#3D7BF5"));
    party.feed_model().append(feed(2, "paused", "Bob", cs ? "pozastavil" : "paused", "#2BB673"));
    party.feed_model().append(feed(3, "notice", "", cs ? "Hostitel zamkl místnost" : "The host locked the room", "#000000"));
    QImage img = shot(w, std::string("vulkan_party_cards_feed_") + lang);
    QQuickItem* card = find_item(page, "party_request_card");
    ASSERT_NE(card, nullptr);
    const QRect c = window_rect(card);
    EXPECT_EQ(c.topLeft(), QPoint(24, 24));
    EXPECT_TRUE(near(img.pixelColor(c.left() + 30, c.top()), "#E50914", 24));      // card border
    EXPECT_TRUE(box_has(img, QRect(c.left() + 12, c.top() + 17, 18, 18), "#E50914", 16));  // person-plus
    QQuickItem* let_in = find_item(card, "party_let_in");
    ASSERT_NE(let_in, nullptr);
    const QRect b = window_rect(let_in);
    EXPECT_TRUE(near(img.pixelColor(b.left() + 6, b.center().y()), "#E50914", 10));  // filled button
    // The feed's first line: avatar in the member's colour, red icon.
    QQuickItem* avatar = find_item(page, "party_avatar");
    ASSERT_NE(avatar, nullptr);
    const QRect a = window_rect(avatar);
    EXPECT_TRUE(near(img.pixelColor(a.left() + 4, a.center().y()), "#3D7BF5", 12));
    QQuickItem* icon = find_item(page, "party_feed_icon");
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(box_has(img, window_rect(icon), "#E50914", 16));
    QQuickItem* box = find_item(page, "party_feed_box");
    ASSERT_NE(box, nullptr);
    const QRect fb = window_rect(box);
    EXPECT_TRUE(near(img.pixelColor(fb.center().x(), fb.top()), "#33FFFF", 24));

    // Twelve reactions a little apart, in the three lanes.
    const char* names[] = {"fire", "love", "laugh", "wow", "sad", "scared", "angry", "clap"};
    for (int k = 0; k < 12; ++k) {
      party.reactions_model().append({k, names[k % 8], k % 2 == 0 ? "Ann" : "Bartoloměj"});
      QTest::qWait(120);
    }
    img = shot(w, std::string("vulkan_party_reactions_") + lang, 200);
    // Emoji colours in the lanes right of the bottom right corner's 180 px.
    EXPECT_TRUE(box_has(img, QRect(size.width() - 272, 0, 212, size.height() - 176), "#F5B400", 40) ||
                box_has(img, QRect(size.width() - 272, 0, 212, size.height() - 176), "#FFE36E", 40));
    party.set_reactions({});
    party.set_feed({});
  }
  party.set_in_room(false);
}

}  // namespace
