// The settings page's device rows in the real window on Vulkan (lavapipe,
// Xvfb) with start-up's handlers against the local service: a language
// switch on the page labels the rows it shows in the new language at once,
// from what was fetched, asking the service nothing. Screens go to
// QM_UI_SHOTS.
#include "utils/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "support/journey.h"
#include "support/window_main.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace {

using namespace playback::testing;
using namespace std::chrono_literals;

class SettingsDevicesWindow : public ::testing::Test, protected JourneyWindow<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_service(
        {.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE, "--images-dir", QM_TEST_IMAGES_DIR}}));
    ASSERT_NO_FATAL_FAILURE(start_client({.device_id = "dev-settings-rows",
                                          .player = false,
                                          .catalog = true,
                                          .preference_rows = true,
                                          .own_device_window = true}));
  }
  void TearDown() override { stop_client(); }

  using WindowDriver::click;
  void click(const char* name) {
    ASSERT_TRUE(spin_until([&] { return find(name) != nullptr; }, 10s)) << name;
    click(find(name));
  }
  // The detail lines the page's device rows show.
  std::vector<std::string> detail_lines() const {
    std::vector<std::string> out;
    for (QQuickItem* card : all("settings_devices_card"))
      for (QQuickItem* d : all("detail", card)) out.push_back(d->property("text").toString().toStdString());
    return out;
  }
  // Some rows give their last use, all in this language (devices never
  // used give none).
  static bool dates_say(const std::vector<std::string>& lines, const std::string& words,
                        const std::string& other_words) {
    bool some = false;
    for (const auto& l : lines) {
      if (l.find(other_words) != std::string::npos) return false;
      some = some || l.find(words) != std::string::npos;
    }
    return some;
  }
};

TEST_F(SettingsDevicesWindow, ALanguageSwitchLabelsTheRowsAgainWithoutAsking) {
  ui::AppWindow& w = *window;
  sign_in();
  click("button_settings");
  const auto english = [&] { return dates_say(detail_lines(), "last used", "naposledy použito"); };
  ASSERT_TRUE(spin_until([&] { return !w.settings_devices_loading() && english(); }, 20s))
      << detail_lines().size() << " rows, " << w.settings_devices_model().size() << " in the model";
  const std::size_t fetches = requests("/api/Device/Devices").size();
  ASSERT_GE(fetches, 1u);

  shot_test::scroll_settings_to(w, "language_row");
  click("language_row");
  ASSERT_EQ(w.i18n().lang(), "cs");
  EXPECT_TRUE(spin_until([&] { return dates_say(detail_lines(), "naposledy použito", "last used"); }, 5s))
      << "rows still read: " << (detail_lines().empty() ? "" : detail_lines().front());
  shot("settings_devices_cs");
  click("language_row");
  ASSERT_EQ(w.i18n().lang(), "en");
  EXPECT_TRUE(spin_until(english, 5s));

  // The page is still the same; the service was not asked again.
  spin_for(500ms);
  EXPECT_EQ(w.tab(), "settings");
  EXPECT_EQ(requests("/api/Device/Devices").size(), fetches);
}

// A list that cannot be fetched and a removal that fails each show a line
// in the section, in the interface's language, instead of an empty list or
// nothing; the line goes once a fetch succeeds. One click sends one DELETE.
TEST_F(SettingsDevicesWindow, FailuresShowTheirLineInEitherLanguage) {
  struct Case {
    bool cs;
    const char* list_failed;
    const char* removal_failed;
  } cases[] = {
      {false, "The devices could not be loaded: HTTP 500 on Device/Devices",
       "The device could not be removed: HTTP 500 on Device/Remove?deviceId="},
      {true, "Zařízení se nepodařilo načíst: chyba HTTP 500 u Device/Devices",
       "Zařízení se nepodařilo odebrat: chyba HTTP 500 u Device/Remove?deviceId="},
  };
  ui::AppWindow& w = *window;
  sign_in();
  const auto line = [&] {
    QQuickItem* m = find("settings_devices_message");
    if (m == nullptr || !m->isVisible()) return std::string();
    return m->property("text").toString().toStdString();
  };
  const auto rows = [&] { return all("settings_device_row").size(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cs ? "cs" : "en");
    if ((w.i18n().lang() == "cs") != c.cs) {
      click("button_settings");
      shot_test::scroll_settings_to(w, "language_row");
      click("language_row");
    }
    ASSERT_EQ(w.i18n().lang() == "cs", c.cs);
    click("tab_home");

    // A failed fetch keeps the rows shown before (none on the first visit).
    const std::size_t shown = w.settings_devices_model().size();
    ASSERT_TRUE(svc->set_fault("/api/Device/Devices", {.status = 500, .body = "{\"trace\":\"at line 3\"}"}).ok());
    click("button_settings");
    ASSERT_TRUE(spin_until([&] { return !w.settings_devices_loading() && !line().empty(); }, 20s)) << line();
    EXPECT_EQ(line(), c.list_failed);
    EXPECT_EQ(w.settings_devices_model().size(), shown);
    shot(c.cs ? "settings_devices_list_failed_cs" : "settings_devices_list_failed_en");

    // Fetched again: rows, and the line is gone.
    ASSERT_TRUE(svc->clear_faults().ok());
    click("tab_home");
    click("button_settings");
    ASSERT_TRUE(spin_until([&] { return !w.settings_devices_loading() && rows() > 0; }, 20s));
    EXPECT_EQ(line(), "");

    ASSERT_TRUE(svc->set_fault("/api/Device/Remove", {.status = 500, .body = "{\"trace\":\"x\"}"}).ok());
    shot_test::scroll_settings_to(w, "settings_devices_card");
    QQuickItem* remove = nullptr;
    for (QQuickItem* card : all("settings_devices_card"))
      for (QQuickItem* r : all("remove", card))
        if (r->isVisible()) remove = r;
    ASSERT_NE(remove, nullptr);
    ASSERT_TRUE(svc->clear_requests().ok());
    click(remove);
    ASSERT_TRUE(spin_until([&] { return !requests("/api/Device/Remove", "DELETE").empty(); }, 10s))
        << targets("/api/");
    ASSERT_TRUE(spin_until([&] { return !w.settings_devices_loading() && !line().empty(); }, 20s));
    EXPECT_TRUE(line().starts_with(c.removal_failed)) << line();
    EXPECT_GT(rows(), 0u);  // the device is still listed
    EXPECT_EQ(requests("/api/Device/Remove", "DELETE").size(), 1u);
    shot(c.cs ? "settings_devices_removal_failed_cs" : "settings_devices_removal_failed_en");
    ASSERT_TRUE(svc->clear_faults().ok());
  }
}

}  // namespace

int main(int argc, char** argv) { return playback::testing::run_window_tests(argc, argv); }
