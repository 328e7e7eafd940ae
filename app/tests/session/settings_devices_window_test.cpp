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

}  // namespace

int main(int argc, char** argv) { return playback::testing::run_window_tests(argc, argv); }
