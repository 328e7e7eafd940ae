// The party panel in the real window on Vulkan (Mesa lavapipe) under Xvfb:
// the join view over the catalogue, a guest waiting to be let in, the
// host's room and a member's room, in English and Czech, colours probed
// where the panel puts them; each shot is saved to QM_UI_SHOTS for a look.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "window/app_window.h"
#include "support/shot_support.h"

namespace {

using namespace shot_test;

QImage shot(ui::AppWindow& w, const std::string& name) { return shot_test::still_shot(w, name, 400); }

// The panel's card in window coordinates (the loader's box).
QRect card_of(ui::AppWindow& w, const char* loader) {
  auto* slot = w.window()->findChild<QQuickItem*>(loader);
  if (slot == nullptr) return {};
  return slot->mapRectToScene(QRectF(0, 0, slot->width(), slot->height())).toRect();
}

void member_room(ui::AppWindow& w, bool host) {
  ui::PartyUi& p = w.party();
  p.set_in_room(true);
  p.set_pending(false);
  p.set_is_host(host);
  p.set_code(host ? "48213907" : "");
  p.set_room_status(w.i18n().lang() == "cs" ? "Připojeno · sledují 3" : "Connected · 3 watching");
  p.set_lobby(host ? std::vector<ui::PartyLobbyEntry>{{"r1", "Rita · Pixel 8"}} : std::vector<ui::PartyLobbyEntry>{});
  p.set_members({{true, true, host, "m1", "Ann", "watching"},
                 {true, false, !host, "m2", "Bob", "paused"},
                 {false, false, false, "m3", "Cyril Bartholomew Featherstonehaugh the Third", "offline"}});
}

TEST(PartyPanelShots, JoinPendingHostAndMemberViewsInBothLanguages) {
  auto win = open_window("ui_party_panel_shots");
  ASSERT_TRUE(win);
  ui::AppWindow& w = *win;
  ASSERT_EQ(w.window()->size(), QSize(1320, 820));

  for (const char* lang : {"en", "cs"}) {
    SCOPED_TRACE(lang);
    const std::string tag = lang;
    w.i18n().set_lang(lang);
    ui::PartyUi& p = w.party();
    p.set_in_room(false);
    p.set_status("");
    w.set_screen("catalog");
    p.set_panel_open(true);
    QTest::qWait(100);

    // Join view with a failed attempt: card at (944, 72), red title and status.
    p.set_status(tag == "cs" ? "Kód má 8 číslic" : "The code has 8 digits");
    QImage img = shot(w, "vulkan_party_join_" + tag);
    ASSERT_FALSE(img.isNull());
    QRect card = card_of(w, "page_party");
    ASSERT_EQ(card.topLeft(), QPoint(944, 72));
    EXPECT_TRUE(near(img.pixelColor(card.left() + 200, card.top() + 60), "#14161A", 4));
    EXPECT_TRUE(near(img.pixelColor(card.left(), card.top() + 200), "#33FFFF", 40));  // left border
    EXPECT_TRUE(box_has(img, QRect(card.left() + 18, card.top() + 18, 120, 32), "#E50914", 20));  // title
    EXPECT_TRUE(box_has(img, QRect(card.left() + 18, card.bottom() - 80, 200, 40), "#E50914", 20));  // status
    EXPECT_LT(qGray(img.pixelColor(card.left() - 6, card.top() + 200).rgb()),
              qGray(img.pixelColor(card.left() - 120, card.top() + 200).rgb()) + 1);  // shadow darkens
    p.set_status("");

    // Waiting to be let in.
    p.set_in_room(true);
    p.set_pending(true);
    p.set_room_status(tag == "cs" ? "Čeká se, až vás hostitel pustí dovnitř…"
                                  : "Waiting for the host to let you in…");
    img = shot(w, "vulkan_party_pending_" + tag);
    card = card_of(w, "page_party");
    EXPECT_TRUE(box_has(img, QRect(card.left() + 18, card.top() + 80, 80, 90), "#E50914", 30));  // spinner dot

    // The host's room in the player's panel, with room creation gone.
    member_room(w, true);
    w.set_screen("player");
    QTest::qWait(100);
    auto* page = w.window()->findChild<QQuickItem*>("player_screen");
    ASSERT_NE(page, nullptr);
    page->setProperty("panel", "party");
    img = shot(w, "vulkan_party_host_" + tag);
    card = card_of(w, "party_panel");
    ASSERT_EQ(card.topLeft(), QPoint(944, 84));
    EXPECT_TRUE(near(img.pixelColor(card.left() + 300, card.top() + 60), "#14161A", 4));
    EXPECT_TRUE(box_has(img, card.adjusted(18, 0, -18, 0), "#3DDC84", 30));  // connected dot
    EXPECT_TRUE(box_has(img, card.adjusted(18, 0, -18, 0), "#7A8190", 10));  // offline dot
    page->setProperty("panel", "");

    // A member's room over the detail page.
    member_room(w, false);
    w.set_screen("detail");
    QTest::qWait(100);
    img = shot(w, "vulkan_party_member_" + tag);
    card = card_of(w, "page_party");
    EXPECT_TRUE(box_has(img, card.adjusted(18, 0, -18, 0), "#3DDC84", 30));
    p.set_in_room(false);
    p.set_panel_open(false);
  }
}

}  // namespace
