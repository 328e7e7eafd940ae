// The player page by keyboard in the real window, with everything start-up
// wires behind it (local service, real player on the generated ladder,
// Xvfb, lavapipe, PulseAudio null sink), in English and Czech: the keys
// after the subtitle file dialog (Qt's own, in the window's language, with a
// selected row that can be read), and the error page's two buttons by Tab,
// Enter and Escape, with a notice shown over it. Screens go to QM_UI_SHOTS.
#include "utils/log.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include "support/gpu_main.h"
#include "support/journey.h"
#include "support/shot_support.h"
#include "support/test_media.h"
#include "window/app_window.h"

namespace {

using namespace playback::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// WCAG contrast of two opaque colours.
double contrast(QColor a, QColor b) {
  auto lum = [](QColor c) {
    auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
  };
  const double la = lum(a), lb = lum(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

class PlayerKeys : public ::testing::TestWithParam<const char*>, protected JourneyWindow<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_service(
        {.media_dir = media_dir().string(),
         .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE, "--images-dir", QM_TEST_IMAGES_DIR}}));
    ASSERT_NO_FATAL_FAILURE(start_client({.device_id = "dev-player-keys", .ui_language = lang(), .catalog = true},
                                         QSize(1280, 720)));
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_TRUE(spin_until([&] { return window->hero_slides_model().size() > 0; }, 30s));
    ASSERT_TRUE(spin_until([&] { return find("home_page") != nullptr && !all("slide_layer").empty(); }, 60s));
  }
  void TearDown() override { stop_client(); }

  static std::string lang() { return GetParam(); }
  static bool czech() { return lang() == "cs"; }

  // Every title plays the 40-second ladder (8-bit HEVC and AAC).
  std::string ladder_manifest() const {
    std::string mpd = read_text(media_dir() / "ladder/manifest.mpd");
    mpd = std::regex_replace(mpd, std::regex(R"(<AdaptationSet id="2"[\s\S]*?</AdaptationSet>)"), "");
    mpd = std::regex_replace(mpd, std::regex(R"(<Representation[^>]*codecs="ec-3"[^>]*>[\s\S]*?</Representation>)"), "");
    return std::regex_replace(mpd, std::regex(R"(<BaseURL>([A-Za-z0-9_]+\.))"),
                              "<BaseURL>" + svc->url("127.0.0.1", "/media/ladder/") + "$1");
  }

  QQuickItem* page() const { return find("player_screen"); }
  QString focused() const {
    QQuickItem* item = native()->activeFocusItem();
    return item ? item->objectName() : QString();
  }
  // Play on the home page's hero.
  void play_from_home() {
    QQuickItem* play = find_in("hero_buttons", "play_button");
    ASSERT_NE(play, nullptr);
    ASSERT_NO_FATAL_FAILURE(click(play));
    ASSERT_TRUE(spin_until([&] { return page() != nullptr; }, 60s));
  }
  // The toolkit's file dialog while it shows.
  QObject* dialog_impl() const {
    for (QObject* o : native()->findChildren<QObject*>())
      if (o->inherits("QQuickFileDialogImpl") && o->property("visible").toBool()) return o;
    return nullptr;
  }
  // The texts of the shown items below `from` that have one.
  static void texts(QQuickItem* from, std::vector<QString>& out) {
    if (from == nullptr || !from->isVisible()) return;
    const QVariant t = from->property("text");
    if (t.isValid() && !t.toString().isEmpty()) out.push_back(t.toString());
    for (QQuickItem* c : from->childItems()) texts(c, out);
  }
};

// Ctrl+Shift+S opens the file dialog over the playing title; Escape cancels
// it; the page's keys work again at once: Space pauses, Escape leaves.
TEST_P(PlayerKeys, KeysWorkAgainAfterTheFileDialog) {
  ui::AppWindow& w = *window;
  ASSERT_TRUE(svc->set_fault("/api/manifest/", {.status = 200, .body = ladder_manifest()}).ok());
  ASSERT_NO_FATAL_FAILURE(play_from_home());
  ASSERT_TRUE(spin_until([&] { return w.playing() && !w.player_loading() && !b->opening; }, 60s)) << w.player_status();
  EXPECT_EQ(focused(), "player_screen");

  // A folder with a subtitle file, where the dialog opens.
  char tmpl[] = "/tmp/qm-keys-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "film.srt") << "1\n00:00:01,000 --> 00:00:02,000\nHi\n";

  QTest::keyClick(native(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(spin_until([&] { return dialog_impl() != nullptr; }, 10s)) << "no dialog";
  QObject* impl = dialog_impl();
  impl->setProperty("currentFolder", QUrl::fromLocalFile(QString::fromStdString(dir.string())));
  // Its own lines in the window's language.
  std::vector<QString> shown;
  auto dialog_texts = [&] {
    shown.clear();
    for (const char* part : {"header", "contentItem", "footer"}) texts(impl->property(part).value<QQuickItem*>(), shown);
  };
  ASSERT_TRUE(spin_until(
      [&] {
        dialog_texts();
        return std::find(shown.begin(), shown.end(), QString("film.srt")) != shown.end();
      },
      10s));
  auto has = [&](const char* t) { return std::find(shown.begin(), shown.end(), QString::fromUtf8(t)) != shown.end(); };
  for (const char* t : czech() ? std::vector<const char*>{"Otevřít", "Zrušit", "Filtr", "Přidat titulky"}
                               : std::vector<const char*>{"Open", "Cancel", "Filter", "Add subtitles"})
    EXPECT_TRUE(has(t)) << t;
  for (const char* t : czech() ? std::vector<const char*>{"Open", "Cancel", "Filter"} : std::vector<const char*>{})
    EXPECT_FALSE(has(t)) << t << " still in English";

  // The selected row reads as well as the others.
  QQuickItem* row = nullptr;
  ASSERT_TRUE(spin_until(
      [&] {
        std::vector<QQuickItem*> rows;
        collect(impl->property("contentItem").value<QQuickItem*>(), "fileDialogDelegate0", rows);
        row = rows.empty() ? nullptr : rows.front();
        return row != nullptr && row->property("highlighted").toBool();
      },
      10s))
      << "no selected row";
  QQuickItem* background = row->property("background").value<QQuickItem*>();
  ASSERT_NE(background, nullptr);
  // The file name's label draws in the delegate's icon colour.
  std::vector<QQuickItem*> labels;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (i->property("text").toString() == "film.srt") labels.push_back(i);
    for (QQuickItem* c : i->childItems()) walk(c);
  };
  walk(row);
  ASSERT_FALSE(labels.empty());
  const QColor label = labels.front()->property("color").value<QColor>();
  const QColor under = background->property("color").value<QColor>();
  EXPECT_GE(contrast(label, under), 4.5) << label.name().toStdString() << " on " << under.name().toStdString();
  shot("player_keys_dialog_" + lang());

  // Escape cancels the dialog; the keys are the page's again.
  key(Qt::Key_Escape);
  ASSERT_TRUE(spin_until([&] { return dialog_impl() == nullptr; }, 10s)) << "the dialog stayed";
  spin_for(300ms);
  EXPECT_EQ(w.screen(), "player");
  EXPECT_EQ(focused(), "player_screen");
  ASSERT_TRUE(w.playing());
  key(Qt::Key_Space);
  EXPECT_FALSE(w.playing()) << "Space did nothing";
  key(Qt::Key_Escape);
  EXPECT_TRUE(spin_until([&] { return w.screen() != "player"; }, 10s)) << "Escape did nothing";
  fs::remove_all(dir);
}

// A title that cannot open: Tab reaches "Try again" and "Back" in turn with a
// ring around the one focused, Enter presses it, Escape leaves; a notice
// given meanwhile shows over the page, clear of the buttons.
TEST_P(PlayerKeys, TheErrorPageByKeyboard) {
  ui::AppWindow& w = *window;
  ASSERT_TRUE(svc->set_fault("/api/manifest/", {.status = 503}).ok());
  ASSERT_NO_FATAL_FAILURE(play_from_home());
  ASSERT_TRUE(spin_until([&] { return w.player_error() && find("retry_button") != nullptr; }, 60s));
  spin_for(300ms);
  QQuickItem* retry = find("retry_button");
  QQuickItem* back = find("overlay_back_button");
  ASSERT_NE(back, nullptr);
  std::vector<QString> labels;
  texts(retry, labels);
  texts(back, labels);
  EXPECT_EQ(labels, (std::vector<QString>{czech() ? QString::fromUtf8("Zkusit znovu") : QString("Try again"),
                                          czech() ? QString::fromUtf8("Zpět") : QString("Back")}));
  EXPECT_EQ(focused(), "player_screen");
  EXPECT_EQ(find("retry_focus"), nullptr);

  // Tab, Tab, Shift+Tab: the two buttons in turn, and only they.
  key(Qt::Key_Tab);
  EXPECT_EQ(focused(), "retry_button");
  ASSERT_NE(find("retry_focus"), nullptr);
  EXPECT_EQ(find("back_focus"), nullptr);
  QImage img = shot_test::still_shot(w, "player_keys_retry_focused_" + lang());
  // The ring: light, a few pixels outside the red button.
  const QRectF ring = scene_rect(find("retry_focus"));
  EXPECT_TRUE(shot_test::box_has(img, QRect(ring.left() + 1, ring.center().y() - 4, 2, 8), "#F5F6F8", 60));
  key(Qt::Key_Tab);
  EXPECT_EQ(focused(), "overlay_back_button");
  EXPECT_NE(find("back_focus"), nullptr);
  EXPECT_EQ(find("retry_focus"), nullptr);
  key(Qt::Key_Tab);
  EXPECT_EQ(focused(), "retry_button");
  QTest::keyClick(native(), Qt::Key_Backtab, Qt::ShiftModifier);
  spin_for(30ms);
  EXPECT_EQ(focused(), "overlay_back_button");
  key(Qt::Key_Tab);
  ASSERT_EQ(focused(), "retry_button");

  // Enter on "Try again" opens the title again (and it fails again).
  ASSERT_TRUE(svc->clear_requests().ok());
  key(Qt::Key_Return);
  ASSERT_TRUE(spin_until([&] { return !requests("/api/manifest/").empty(); }, 60s)) << "no second try";
  ASSERT_TRUE(spin_until([&] { return w.player_error() && find("retry_button") != nullptr; }, 60s));
  EXPECT_EQ(w.screen(), "player");

  // A notice given now shows over the page, below the buttons.
  w.set_player_toast(czech() ? "Titulky se nepodařilo načíst" : "Couldn't load the subtitles");
  ASSERT_TRUE(spin_until([&] { return find("toast_box") != nullptr; }, 10s));
  img = shot_test::still_shot(w, "player_keys_error_notice_" + lang());
  const QRectF toast = scene_rect(find("toast_box"));
  const QRectF buttons = scene_rect(find("retry_button")).united(scene_rect(find("overlay_back_button")));
  EXPECT_FALSE(toast.intersects(buttons));
  EXPECT_LE(toast.bottom(), native()->height());
  // Its text is drawn at full brightness, not dimmed under the overlay.
  EXPECT_TRUE(shot_test::box_has(img, toast.toRect().adjusted(4, 4, -4, -4), "#F5F6F8", 40));
  w.set_player_toast("");

  // Tab to "Back" and Enter leaves the player; Escape does too.
  key(Qt::Key_Tab);
  if (focused() != "overlay_back_button") key(Qt::Key_Tab);
  ASSERT_EQ(focused(), "overlay_back_button");
  key(Qt::Key_Return);
  ASSERT_TRUE(spin_until([&] { return w.screen() != "player"; }, 10s)) << "Enter on Back did nothing";
  ASSERT_TRUE(spin_until([&] { return find("home_page") != nullptr && !all("slide_layer").empty(); }, 60s));
  ASSERT_NO_FATAL_FAILURE(play_from_home());
  ASSERT_TRUE(spin_until([&] { return w.player_error() && find("retry_button") != nullptr; }, 60s));
  key(Qt::Key_Tab);
  EXPECT_EQ(focused(), "retry_button");
  key(Qt::Key_Escape);
  ASSERT_TRUE(spin_until([&] { return w.screen() != "player"; }, 10s)) << "Escape did nothing";

  // The catalogue's cards and tabs still take no focus from Tab.
  ASSERT_TRUE(spin_until([&] { return find("home_page") != nullptr; }, 60s));
  for (int i = 0; i < 4; ++i) {
    key(Qt::Key_Tab);
    const QString f = focused();
    EXPECT_FALSE(f == "poster_card" || f.startsWith("tab_")) << f.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, PlayerKeys, ::testing::Values("en", "cs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  playback::testing::log_to_stderr(player::log::Level::Warn);
  return playback::testing::run_on_shared_gpu(argc, argv, {.media = "--ladder", .drop_display = true});
}
