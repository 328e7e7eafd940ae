// The settings page in the real window on Vulkan (lavapipe) under Xvfb, filled
// by the registered handlers after the demo account signs in against the
// local service: profile, device list, a download in progress, in both
// languages. Each shot goes to QM_UI_SHOTS for a look.
#include "utils/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "app/registration.h"
#include "backend/build_backend.h"
#include "catalog/fill_images.h"
#include "catalog/images/image_cache.h"
#include "gpu/gpu.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "rt/timeout.h"
#include "storage/storage.h"
#include "support/player_window.h"
#include "support/qt_spin.h"
#include "support/shared_gpu.h"
#include "tools/local-service/testing/local_service.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using playback::testing::shared_gpu;
using playback::testing::spin_until;

namespace {

QImage shot(ui::AppWindow& w, const char* name) {
  QTest::qWait(400);  // past the colour fades
  QImage img = w.window()->grabWindow();
  if (const char* dir = std::getenv("QM_UI_SHOTS"); dir != nullptr && !img.isNull()) {
    fs::create_directories(dir);
    img.save(QString::fromLatin1(dir) + "/" + name + ".png");
  }
  return img;
}

QQuickItem* find(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* c : root->childItems())
    if (QQuickItem* hit = find(c, name)) return hit;
  return nullptr;
}

QQuickItem* item(ui::AppWindow& w, const char* name) { return find(w.window()->contentItem(), QString::fromLatin1(name)); }

// Scrolls the settings page so that `name` is near the top.
void scroll_to(ui::AppWindow& w, const char* name) {
  QQuickItem* page = item(w, "settings_page");
  QQuickItem* target = item(w, name);
  if (page == nullptr || target == nullptr) return;
  auto* flick = page->property("contentItem").value<QObject*>();
  const qreal y = target->mapToItem(page, QPointF(0, 0)).y() + flick->property("contentY").toReal() - 20;
  flick->setProperty("contentY", y);
}

// The item's top-left corner in window coordinates.
QPointF at(QQuickItem* i) { return i->mapToScene(QPointF(0, 0)); }

TEST(SettingsShots, FilledPageInBothLanguages) {
  auto s = localsvc::LocalService::start({.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
  ASSERT_TRUE(s.ok()) << s.error().full();
  localsvc::LocalService svc = std::move(s).value();

  AppState initial;
  initial.device_id = "dev-shots";
  ASSERT_TRUE(storage::save(initial).ok());
  auto loaded = storage::load();
  ASSERT_TRUE(loaded.ok());

  auto made = playback::testing::window_on(shared_gpu());
  ASSERT_TRUE(made.ok()) << made.error().full();
  std::unique_ptr<ui::AppWindow> win = std::move(made).value();
  auto rt = std::make_unique<player::rt::Runtime>(3, 2);
  auto net = std::make_unique<player::net::NetScope>(rt->executor());
  auth::AuthConfig ac;
  ac.base_url = svc.url("localhost", "/realms/quellmont/protocol/openid-connect/");
  ApiClientConfig api;
  api.base_url = svc.url("localhost", "/api/");
  auto built = backend::build_backend(
      {.net = net->context(), .loaded = std::move(loaded), .auth_config = ac, .api_config = api});
  ASSERT_TRUE(built.ok()) << built.error().full();
  backend::BackendPtr b = built->backend;
  b->ui_lang.set("en");
  image_cache::init(std::shared_ptr<net_guard::Guard>(b->api_client, &b->api_client->guard()),
                    svc.url("localhost", ""), rt->blocking_executor());
  catalog::init_loader(rt->executor(), *b->host_balancer);
  auto started =
      startup::register_handlers(*win, {.backend = b, .executor = rt->executor(), .blocking = rt->blocking_executor()});
  win->set_app_version("0.3.21");
  win->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win->window()));

  win->set_username("demo");
  win->set_password("demo");
  win->invoke_login();
  ASSERT_TRUE(spin_until([&] { return win->screen() == "catalog" && win->profile_email() != ""; }, 20s));
  // The settings tab as the shell's tab bar chooses it.
  win->set_tab("settings");
  win->invoke_tab_changed("settings");
  ASSERT_TRUE(spin_until([&] { return !win->settings_devices_model().rows().empty() && !win->settings_devices_loading(); },
                         20s));
  ASSERT_TRUE(spin_until([&] { return win->font_cache_size() != ""; }, 20s));
  // The download shown stands for a check under way: holding its flag keeps
  // the start-up check (due 20 s after start, soon on a loaded machine) from
  // ending it.
  b->update_checking = true;
  win->set_update_status("Downloading update 0.3.22…");
  win->set_update_ready(false);
  win->set_update_busy(true);
  win->set_update_progress(0.42f);

  QImage en = shot(*win, "settings_en");
  ASSERT_FALSE(en.isNull());
  QQuickItem* card = item(*win, "profile_card");
  ASSERT_NE(card, nullptr);
  const QPointF c = at(card);
  EXPECT_EQ(c.x(), 48);
  EXPECT_EQ(card->width(), 640);
  // The card's fill just inside its border.
  EXPECT_EQ(en.pixelColor(int(c.x()) + 10, int(c.y()) + 6), QColor("#16181F"));
  QQuickItem* button = item(*win, "check_button");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->opacity(), 0.5);

  scroll_to(*win, "devices_header");
  QImage en_lower = shot(*win, "settings_devices_en");
  QQuickItem* rows = item(*win, "settings_device_row");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->height(), 68);

  scroll_to(*win, "application_header");
  QImage app_en = shot(*win, "settings_application_en");
  QQuickItem* bar = item(*win, "update_bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->width(), 600);
  EXPECT_EQ(bar->height(), 6);
  // The fill at 42 %: red at 40 % of the bar, the track at 60 %.
  const QPointF b0 = at(bar);
  EXPECT_EQ(app_en.pixelColor(int(b0.x() + 240), int(b0.y() + 3)), QColor("#E50914"));
  EXPECT_EQ(app_en.pixelColor(int(b0.x() + 360), int(b0.y() + 3)), QColor("#2A2E39"));

  win->i18n().set_lang("cs");
  (void)shot(*win, "settings_application_cs");
  scroll_to(*win, "devices_header");
  QImage cs_lower = shot(*win, "settings_devices_cs");
  EXPECT_NE(en_lower, cs_lower);
  scroll_to(*win, "profile_header");
  QImage cs = shot(*win, "settings_cs");
  ASSERT_FALSE(cs.isNull());
  EXPECT_NE(en, cs);

  win->clear_handlers();
  for (auto& t : started.tasks) {
    t.abort();
    (void)rt->block_on(player::rt::timeout(1s, t.join()));
  }
  (void)player::rt::cancel_running_tasks(*rt, 2s);
  b.reset();
  net.reset();
  rt.reset();
  win.reset();
}

// The keyboard in the real window: Tab reaches the first switch and rings
// it; Return and keypad Enter each flip it and report the flip.
TEST(SettingsShots, KeyboardFlipsAFocusedSwitch) {
  auto made = playback::testing::window_on(shared_gpu());
  ASSERT_TRUE(made.ok()) << made.error().full();
  std::unique_ptr<ui::AppWindow> win = std::move(made).value();
  int reported = 0;
  win->on_prefs_changed([&] { ++reported; });
  win->set_preferred_hdr(false);
  win->set_screen("catalog");
  win->set_tab("settings");
  win->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win->window()));
  win->window()->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(win->window(), 10000));
  ASSERT_TRUE(spin_until([&] { return item(*win, "hdr_row") != nullptr; }, 10s));
  QQuickItem* row = item(*win, "hdr_row");
  QQuickItem* toggle = find(row, "switch");
  QQuickItem* ring = find(row, "focus_border");
  ASSERT_NE(toggle, nullptr);
  ASSERT_NE(ring, nullptr);
  // A point on the ring's left side, half-way down.
  const QPoint probe = ring->mapToScene(QPointF(0.5, ring->height() / 2)).toPoint();
  const QColor card("#16181F");
  const QImage before = shot(*win, "settings_switch_unfocused");
  EXPECT_EQ(before.pixelColor(probe), card);

  for (int i = 0; i < 20 && !toggle->hasActiveFocus(); ++i) QTest::keyClick(win->window(), Qt::Key_Tab);
  ASSERT_TRUE(toggle->hasActiveFocus()) << "Tab never reached the first switch";
  const QImage focused = shot(*win, "settings_switch_focused");
  const QColor ring_px = focused.pixelColor(probe);
  EXPECT_GT(ring_px.lightness(), 200) << ring_px.name().toStdString();

  QTest::keyClick(win->window(), Qt::Key_Return);
  EXPECT_TRUE(win->preferred_hdr());
  QTest::keyClick(win->window(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_FALSE(win->preferred_hdr());
  EXPECT_EQ(reported, 2);
  EXPECT_TRUE(toggle->hasActiveFocus());
  win->clear_handlers();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!playback::testing::make_shared_gpu()) return 1;
  int rc;
  {
    gpu::prepare_qt_quick();
    auto app = ui::create_gui_application(argc, argv);
    if (!app) return 1;
    ui::install_ui_poster();
    rc = RUN_ALL_TESTS();
  }
  shared_gpu().reset();
  return rc;
}
