// An account's session that ends (lost while signed in, or signed out), as
// start-up wires the handlers (build_backend, register_handlers) on the real
// window (offscreen), against the local service: access tokens of 95 s, so
// that a live watch-party room renews its ticket, and with it the token,
// some seconds after it connects. For a lost session the identity server
// refuses the refresh token, as one that restarted and forgot its tokens
// does. What an ended account started acts with its token or not at all.
#include "utils/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "app/registration.h"
#include "catalog/fill_images.h"
#include "catalog/images/image_cache.h"
#include "party/requests.h"
#include "playback/progress.h"
#include "session/account_end.h"
#include "tools/local-service/credential_mask.h"
#include "party/watch_party.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "rt/timeout.h"
#include "support/log_capture.h"
#include "support/offscreen_app.h"
#include "support/qt_spin.h"
#include "support/world.h"
#include "window/app_window.h"

using namespace std::chrono_literals;
using playback::testing::spin_for;
using playback::testing::spin_until;

namespace {

constexpr const char* kToken = "/realms/quellmont/protocol/openid-connect/token";

class SessionLost : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::offscreen_app({.name = "session_lost_tests"});
    auto w = test_support::World::start(
        {.service = localsvc::testing::catalogue_service({.extra_args = {"--access-lifetime", "95"}}), .workers = 3});
    ASSERT_TRUE(w.ok()) << w.error().full();
    world = std::move(w).value();
    ASSERT_TRUE(world->svc.admin_request("POST", "/party/config", R"({"auto_approve":true})").ok());
    auto made = ui::AppWindow::create();
    ASSERT_TRUE(made.ok()) << made.error().full();
    window = std::move(made).value();

    auto built = world->backend({.device_id = "dev-lost"});
    ASSERT_TRUE(built.ok()) << built.error().full();
    b = built->backend;
    progress_rx.emplace(std::move(built->progress_rx));
    image_cache::init(std::shared_ptr<net_guard::Guard>(b->api_client, &b->api_client->guard()),
                      world->svc.url("localhost", ""), world->rt.blocking_executor());
    catalog::init_loader(world->rt.executor(), *b->host_balancer);
    started = startup::register_handlers(*window, {.backend = b, .executor = world->rt.executor()});

    log = std::make_unique<player::testing::LogCapture>();
  }

  void TearDown() override {
    log.reset();
    if (auto p = party::watch_party_of(*b); p && p->active()) world->rt.block_on(p->leave(true));
    if (window) {
      window->clear_handlers();
      window->party().clear_handlers();
    }
    for (auto& t : started.tasks) t.abort();
    (void)player::rt::cancel_running_tasks(world->rt, 2s);
    // What the ended tasks posted (a catalogue for a window that signed out
    // since) runs while their runtime and loaders still exist, not in the
    // next test's.
    spin_for(200);
    b.reset();
    started = {};
    window.reset();
    world.reset();
    spin_for(20);
  }

  bool until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) { return spin_until(done, limit); }

  void sign_in(const std::string& user) {
    window->set_username(user);
    window->set_password(user);
    window->invoke_login();
    ASSERT_TRUE(until([&] { return window->screen() == "catalog" && window->login_status().empty(); }))
        << window->screen() << " " << window->login_status();
  }
  // Requests whose target starts with `prefix` (and holds `part`).
  std::size_t requests(std::string_view prefix, std::string_view part = {}) {
    std::size_t n = 0;
    for (const auto& q : localsvc::testing::logged(world->svc, prefix)) n += q.target.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::size_t logged(std::string_view part) { return log->count(part); }
  std::string bearer_of(const std::string& token) { return "Bearer " + localsvc::fingerprint(token); }
  std::string current_token() {
    auto t = world->rt.block_on(b->auth_client->valid_access_token());
    EXPECT_TRUE(t);
    return t.value_or("");
  }
  // The Authorization header of each request at `target`, in order.
  std::vector<std::string> bearers_at(std::string_view target) {
    std::vector<std::string> out;
    for (const auto& q : localsvc::testing::logged_at(world->svc, target))
      for (const auto& [name, value] : q.headers)
        if (name == "Authorization") out.push_back(value);
    return out;
  }
  // The service's rooms as "room: user, user" (sorted by room id).
  std::vector<std::string> hub_rooms() {
    auto r = world->svc.admin_request("GET", "/party/rooms");
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    auto v = player::json::parse(r.ok() ? *r : "[]");
    if (!v.ok() || !v->is_array()) return out;
    for (const player::json::Value& room : v->as_array()) {
      std::string line = room.find("room_id")->as_string() + ":";
      for (const player::json::Value& m : room.find("members")->as_array()) line += " " + m.find("user")->as_string();
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<test_support::World> world;
  std::unique_ptr<ui::AppWindow> window;
  backend::BackendPtr b;
  startup::StartedTasks started;
  std::optional<backend::ProgressReceiver> progress_rx;
  std::unique_ptr<player::testing::LogCapture> log;
};

TEST_F(SessionLost, ARefusedRefreshBringsBackTheSignInPageAndEndsTheRoom) {
  sign_in("jan");
  // Jan's room on the title he plays, its socket open.
  b->playing_item.set(backend::PlayingItem{"movie", 1001});
  window->party().invoke_create();
  ASSERT_TRUE(until([&] { return window->party().in_room() && requests("/api/WatchParty/ws") >= 1; }));
  auto party = party::watch_party_of(*b);
  ASSERT_TRUE(party && party->active());

  // The identity server forgets its tokens: the room's next renewal refreshes
  // the token, which is refused.
  const std::size_t refreshes = requests(kToken);
  ASSERT_TRUE(world->svc.set_fault(kToken, {.status = 400,
                                      .body = R"({"error":"invalid_grant","error_description":"Token is not active"})",
                                      .method = "POST",
                                      .headers = {{"Content-Type", "application/json"}}})
                  .ok());
  ASSERT_TRUE(until([&] { return window->screen() == "login"; }, 120s))
      << "refreshes sent: " << requests(kToken) - refreshes;
  EXPECT_EQ(window->login_status(), "Your session has expired — enter your password again");
  EXPECT_EQ(window->username(), "jan");
  EXPECT_EQ(window->password(), "");
  EXPECT_EQ(window->tab(), "home");

  // The room is left here, and its session task ends: no ticket is asked for
  // again, nor retried without a session, past the longest backoff (15 s).
  ASSERT_TRUE(until([&] { return !party->active() && !window->party().in_room(); }));
  const std::size_t tickets = requests("/api/WatchParty/rooms/", "/ticket");
  const std::size_t retries = logged("watch party connection:");
  spin_for(20s);
  EXPECT_EQ(requests("/api/WatchParty/rooms/", "/ticket"), tickets);
  EXPECT_EQ(logged("watch party connection:"), retries);
  EXPECT_EQ(window->screen(), "login");

  // Signing in again works.
  ASSERT_TRUE(world->svc.clear_faults().ok());
  sign_in("jan");
}

// A create answered after its account signed out: not entered, and the
// room it made is left with that account's token, so that no room stays on
// the service with the ended account as its only member.
TEST_F(SessionLost, ACreateAnsweredAfterASignOutIsLeftWithTheEndedAccountsToken) {
  sign_in("jan");
  const std::string jan = bearer_of(current_token());
  b->playing_item.set(backend::PlayingItem{"movie", 1001});
  ASSERT_TRUE(world->svc.set_fault("/api/WatchParty/rooms", {.delay_ms = 3000, .times = 1, .method = "POST"}).ok());
  window->party().invoke_create();
  // Signed out once the create is on its way: its answer is 3 s away.
  ASSERT_TRUE(until([&] { return requests("/api/WatchParty/rooms", "rooms") >= 1; }));
  window->invoke_logout();
  ASSERT_TRUE(until([&] { return logged("the account's session ended while entering a room") > 0; }));
  // The one leave went with Jan's token, once the create's answer came (the
  // hub has no room before it either).
  auto leaves = [&] {
    std::vector<std::string> out;
    for (const auto& q : localsvc::testing::logged(world->svc, "/api/WatchParty/rooms/"))
      if (q.target.ends_with("/leave"))
        for (const auto& [name, value] : q.headers)
          if (name == "Authorization") out.push_back(value);
    return out;
  };
  ASSERT_TRUE(until([&] { return !leaves().empty(); }));
  ASSERT_TRUE(until([&] { return hub_rooms().empty(); })) << ::testing::PrintToString(hub_rooms());
  EXPECT_EQ(leaves(), std::vector<std::string>{jan});
  auto party = party::watch_party_of(*b);
  EXPECT_FALSE(party->active());
  EXPECT_FALSE(window->party().in_room());
}

// A sign-out ends the session at once: the next sign-in does not wait for
// the room's leave, and that leave, ending late, leaves the next account's
// room, its panel and its rate alone.
TEST_F(SessionLost, ALateLeaveOfASignedOutAccountLeavesTheNextAccountsRoomAlone) {
  sign_in("jan");
  b->playing_item.set(backend::PlayingItem{"movie", 1001});
  window->party().invoke_create();
  ASSERT_TRUE(until([&] { return window->party().in_room(); }));
  auto party = party::watch_party_of(*b);
  const std::string jan_room = party->room_id().value_or("");
  ASSERT_FALSE(jan_room.empty());
  // Jan's leave hangs until well after Eva is in her own room.
  const std::string leave = "/api/WatchParty/rooms/" + jan_room + "/leave";
  ASSERT_TRUE(world->svc.set_fault(leave, {.status = 503, .delay_ms = 9000, .times = 1}).ok());
  window->invoke_logout();
  ASSERT_TRUE(until([&] { return requests(leave) >= 1; }));
  EXPECT_FALSE(world->rt.block_on(b->auth_client->has_session()));  // a quit now keeps no session
  // The ended session's last token (the room's socket renews it now and then).
  const std::optional<std::string> ended = b->auth_client->lost_session_token();
  ASSERT_TRUE(ended);
  const std::string jan = bearer_of(*ended);

  sign_in("eva");
  EXPECT_EQ(logged("watch party leave: "), 0u) << "the sign-in waited for the leave";
  const std::string eva = bearer_of(current_token());
  window->party().invoke_create();
  ASSERT_TRUE(until([&] { return window->party().in_room() && party->room_id() != std::nullopt; }));
  const std::string eva_room = *party->room_id();

  ASSERT_TRUE(until([&] { return logged("watch party leave: ") > 0; }));  // Jan's leave ended (refused)
  spin_for(500);
  EXPECT_TRUE(party->active());
  EXPECT_TRUE(window->party().in_room());
  EXPECT_EQ(bearers_at(leave), std::vector<std::string>{jan});
  EXPECT_EQ(party->room_id(), eva_room);
  const std::vector<std::string> rooms = hub_rooms();
  EXPECT_NE(std::find(rooms.begin(), rooms.end(), eva_room + ": eva"), rooms.end()) << ::testing::PrintToString(rooms);
  EXPECT_EQ(bearers_at("/api/WatchParty/rooms/" + eva_room + "/leave"), std::vector<std::string>{});
  EXPECT_EQ(bearers_at("/api/WatchParty/rooms").back(), eva);
}

// Progress reports go with the token of the account that played: before
// the next sign-in with the ended session's token, after it not at all
// (with a log line), never with the next account's.
TEST_F(SessionLost, ProgressReportsGoWithTheTokenOfTheAccountThatPlayed) {
  b->duration_ms = 100'000;
  auto report_as_jan = [&] {
    sign_in("jan");
    const std::string jan = bearer_of(current_token());
    b->playing_item.set(backend::PlayingItem{"movie", 1001});
    b->position_ms = 20'000 + (b->position_ms.load() % 1000) + 1;  // never a repeat of the last one
    progress::save_progress(*b, false);
    window->invoke_logout();
    EXPECT_TRUE(until([&] { return !world->rt.block_on(b->auth_client->has_session()); }));
    return jan;
  };
  ASSERT_TRUE(world->svc.clear_requests().ok());
  (void)report_as_jan();
  // The worker starts only once Eva has signed in: the report's account has
  // ended, and its token went with the next sign-in.
  sign_in("eva");
  auto worker = world->rt.spawn(
      progress::progress_worker(progress::api_poster(b->rest_api, progress::account_tokens(b->auth_client)),
                                std::move(*progress_rx), b),
      "test");
  ASSERT_TRUE(world->rt.block_on(player::rt::timeout(30s, progress::drain_progress(*b))));
  EXPECT_EQ(bearers_at("/api/progress/save"), std::vector<std::string>{});
  EXPECT_EQ(logged("the account that played has signed out"), 1u);

  // Played, signed out, and sent before anyone signs in again: with the
  // ended session's token.
  window->invoke_logout();
  ASSERT_TRUE(until([&] { return !world->rt.block_on(b->auth_client->has_session()); }));
  ASSERT_TRUE(world->svc.clear_requests().ok());
  const std::string jan = report_as_jan();
  ASSERT_TRUE(world->rt.block_on(player::rt::timeout(30s, progress::drain_progress(*b))));
  EXPECT_EQ(bearers_at("/api/progress/save"), std::vector<std::string>{jan});
  worker.abort();
}

// A quit in a room leaves it, as shutdown runs it; a leave that hangs
// holds the quit only so long.
TEST_F(SessionLost, AQuitLeavesTheRoomWithinABound) {
  sign_in("jan");
  b->playing_item.set(backend::PlayingItem{"movie", 1001});
  auto party = party::watch_party_of(*b);
  auto create = [&] {
    window->party().invoke_create();
    EXPECT_TRUE(until([&] { return window->party().in_room() && party->room_id(); }));
    return party->room_id().value_or("");
  };
  auto has_room = [&](const std::string& id) {
    const std::vector<std::string> rooms = hub_rooms();
    return std::any_of(rooms.begin(), rooms.end(), [&](const std::string& r) { return r.starts_with(id + ":"); });
  };
  const std::string hung = create();
  ASSERT_TRUE(world->svc.set_fault("/api/WatchParty/rooms/" + hung + "/leave", {.hang = true, .times = 1}).ok());
  // Cut at the bound: the call ends cancelled (or the limit says so).
  auto cut = [&] {
    return logged("watch party leave: HTTP request failed: request cancelled") + logged("the room was not left within");
  };
  world->rt.block_on(session::leave_party_at_exit(b));
  EXPECT_EQ(cut(), 1u) << log->text();
  EXPECT_FALSE(party->active());
  EXPECT_TRUE(has_room(hung));  // the service never answered

  const std::string left = create();
  ASSERT_NE(left, hung);
  world->rt.block_on(session::leave_party_at_exit(b));
  EXPECT_FALSE(has_room(left));
  EXPECT_EQ(cut(), 1u);
}

}  // namespace
