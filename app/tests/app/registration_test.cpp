// The registration table against a real window: every window and party
// callback appears once, and exactly the wired rows have a handler after
// register_handlers; the others name the subsystem that will register them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app/registration.h"
#include "backend/build_backend.h"
#include "rt/runtime.h"
#include "support/offscreen_app.h"
#include "window/app_window.h"

namespace {

using startup::Registration;

TEST(RegistrationTable, NamesEveryCallbackOnceWithItsSubsystem) {
  std::map<std::string, int> window_rows, party_rows;
  std::set<std::string> rows;
  for (const Registration& r : startup::registration_table()) {
    SCOPED_TRACE(std::string(r.row));
    EXPECT_TRUE(rows.insert(std::string(r.row)).second) << "row twice";
    EXPECT_FALSE(r.subsystem.empty());
    if (r.kind == Registration::Kind::Window) ++window_rows[std::string(r.name)];
    if (r.kind == Registration::Kind::Party) ++party_rows[std::string(r.name)];
  }
  std::map<std::string, int> want_window, want_party;
  for (const auto& n : ui::WindowInterface::callback_names()) want_window[n] = 1;
  for (const auto& n : ui::PartyUi::callback_names()) want_party[n] = 1;
  EXPECT_EQ(window_rows, want_window);
  EXPECT_EQ(party_rows, want_party);
  EXPECT_EQ(want_window.size(), 49u);
  EXPECT_EQ(want_party.size(), 10u);
}

TEST(RegistrationTable, WiredRowsAndOnlyThoseHaveHandlers) {
  test_support::offscreen_app({.name = "registration_tests"});
  player::rt::Runtime rt(2);
  player::net::NetScope net(rt.executor());
  auto built = backend::build_backend({.net = net.context(), .loaded = AppState{}});
  ASSERT_TRUE(built) << built.error().full();
  auto window = ui::AppWindow::create();
  ASSERT_TRUE(window) << window.error().full();

  startup::register_handlers(
      **window, {.backend = built->backend, .executor = rt.executor(), .blocking = rt.blocking_executor()});

  for (const Registration& r : startup::registration_table()) {
    SCOPED_TRACE(std::string(r.row) + " " + std::string(r.name));
    // The heads-up-display rows are registered by start-up with the refresher,
    // and playback control's, but for leaving the player, over the player.
    const bool over_player = r.subsystem == "playback control" && r.name != "back";
    const bool expected = r.wired && r.subsystem != "heads-up display" && !over_player;
    switch (r.kind) {
      case Registration::Kind::Window:
        EXPECT_EQ((*window)->has_handler(r.name), expected) << "subsystem " << r.subsystem;
        break;
      case Registration::Kind::Party:
        EXPECT_EQ((*window)->party().has_handler(r.name), expected) << "subsystem " << r.subsystem;
        break;
      case Registration::Kind::Task:
        break;
    }
  }
  window->reset();
}

}  // namespace
