// The interface's party requests as start-up wires them (build_backend,
// register_handlers) on the real window and event loop, against the local
// service's party routes; what went out is read from its request log. Jan
// is the app's user; Eva, a second person with a party handle of her own,
// hosts the rooms Jan joins. Without a live session a started room is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "app/registration.h"
#include "backend/build_backend.h"
#include "net/http_error.h"
#include "party/requests.h"
#include "party/rest_answers.h"
#include "party/watch_party.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "support/log_capture.h"
#include "support/world.h"
#include "ui_support.h"
#include "utils/json.h"

namespace {

using namespace std::chrono_literals;
namespace json = player::json;
using party_test::spin_until;

// Eva's side: nothing of hers is shown.
struct QuietHost : party::PartyHost {
  bool cs() override { return false; }
  void view(party::PartyView) override {}
  void event(party::PartyEvent) override {}
  void room_ended(std::string, std::int32_t) override {}
  void open_title(std::string, std::int32_t, std::uint64_t) override {}
  std::optional<std::pair<std::string, std::int32_t>> open_title_now() override { return std::nullopt; }
  void playing_changed(bool) override {}
};

class PartyRequests : public test_support::WorldSuite<PartyRequests> {
 protected:
  void SetUp() override {
    WorldSuite::SetUp();
    ASSERT_TRUE(world->svc.admin_request("POST", "/party/config", R"({"auto_approve":false,"room_limit":3})").ok());
    window = party_test::make_window();
    ASSERT_TRUE(window);

    auto built = world->backend({.device_id = "dev-party"});
    ASSERT_TRUE(built.ok()) << built.error().full();
    b = built->backend;
    auto in = world->rt.block_on(b->auth_client->login("jan", "jan"));
    ASSERT_TRUE(in.ok());
    started = startup::register_handlers(*window, {.backend = b, .executor = world->rt.executor()});
    jan = party::watch_party_of(*b);
    ASSERT_TRUE(jan);

    auto eb = http::build_balancer(world->net.context());
    ASSERT_TRUE(eb.ok());
    auto eva_auth = auth::AuthClient::create(eb.value(), eva_state, test_support::auth_config(world->svc));
    eva_api = ApiClient::create(eb.value(), eva_auth, eva_state, test_support::api_config(world->svc));
    eva = party::WatchParty::create({.api = eva_api,
                                     .balancer = std::make_shared<balancer::Balancer>(std::move(eb).value()),
                                     .host = std::make_shared<QuietHost>(),
                                     .executor = world->rt.executor()});
    auto eva_in = world->rt.block_on(eva_auth->login("eva", "eva"));
    ASSERT_TRUE(eva_in.ok());

    ASSERT_TRUE(world->svc.clear_requests().ok());
    log.emplace(std::string(party::kLogTarget));
  }

  void TearDown() override {
    log.reset();
    // Rooms left behind count against the room limit.
    for (auto* p : {jan.get(), eva.get()})
      if (p && p->active()) world->rt.block_on(p->leave(true));
    if (world) {
      for (auto& t : started.tasks) t.abort();
      (void)player::rt::cancel_running_tasks(world->rt, 2s);
    }
    if (window) {
      window->clear_handlers();
      window->party().clear_handlers();
    }
    jan.reset();
    eva.reset();
    eva_api.reset();
    b.reset();
    started = {};
    party_test::flush();
    window.reset();
  }

  ui::PartyUi& ui() { return window->party(); }
  // A request has come back: busy is off again.
  void settle() { ASSERT_TRUE(spin_until([&] { return !ui().busy(); })); }

  // Eva's room; its join code.
  party::Room eva_room() {
    auto text = world->rt.block_on(eva->rest(
        "POST", "rooms", json::Value(json::Object{{"media_type", json::Value("movie")}, {"media_id", json::Value(1001)}})));
    EXPECT_TRUE(text.ok()) << text.error().full();
    auto room = party::read_room(text.ok() ? *text : "");
    EXPECT_TRUE(room.ok());
    if (!room.ok()) return {};
    eva->start(*room, std::nullopt);
    return *room;
  }
  // Jan's own room, made through PartyUi.create on the title playing.
  void jan_creates() {
    b->playing_item.set(backend::PlayingItem{"movie", 1001});
    ui().invoke_create();
    EXPECT_TRUE(ui().busy());
    settle();
    EXPECT_TRUE(jan->active());
  }

  // The code of a room, as the service keeps it.
  std::string join_code_of(const std::string& room_id) {
    auto r = world->svc.admin_request("GET", "/party/rooms");
    EXPECT_TRUE(r.ok());
    auto v = json::parse(r.ok() ? *r : "[]");
    if (!v.ok() || !v->is_array()) return {};
    for (const json::Value& room : v->as_array()) {
      const json::Value* id = room.find("room_id");
      const json::Value* code = room.find("join_code");
      if (id && code && id->as_string() == room_id) return code->as_string();
    }
    return {};
  }

  // The party calls that reached the service, "METHOD path body".
  std::vector<std::string> party_calls() {
    auto r = world->svc.requests();
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    for (const auto& q : r.ok() ? *r : std::vector<localsvc::LoggedRequest>{}) {
      // The live session's own calls are not the interface's.
      if (!q.target.starts_with("/api/WatchParty/") || q.target.starts_with("/api/WatchParty/ws") ||
          q.target.find("/ticket") != std::string::npos)
        continue;
      out.push_back(q.method + " " + q.target.substr(16) + (q.body.empty() ? "" : " " + q.body));
    }
    return out;
  }
  std::unique_ptr<ui::AppWindow> window;
  backend::BackendPtr b;
  startup::StartedTasks started;
  std::shared_ptr<party::WatchParty> jan;
  std::shared_ptr<player::rt::AsyncLocked<AppState>> eva_state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  std::shared_ptr<ApiClient> eva_api;
  std::shared_ptr<party::WatchParty> eva;
  std::optional<player::testing::LogCapture> log;
};

TEST_F(PartyRequests, JoinSendsTheDigitsAndLeavesTheRoomFirst) {
  const party::Room room = eva_room();
  ASSERT_TRUE(room.join_code);
  const std::string code = *room.join_code;
  ASSERT_TRUE(world->svc.clear_requests().ok());

  ui().set_status("an old message");
  ui().invoke_join(code.substr(0, 4) + " " + code.substr(4));
  EXPECT_TRUE(ui().busy());
  EXPECT_EQ(ui().status(), "");
  settle();
  EXPECT_TRUE(jan->active());
  EXPECT_EQ(ui().status(), "");
  EXPECT_EQ(party_calls(), (std::vector<std::string>{"POST join {\"code\":\"" + code + "\"}"}));
  EXPECT_TRUE(log->has("watch party: joined room (pending) for movie/1001"));

  // In a room, a join leaves it before it asks to join.
  const std::string first = *jan->room_id();
  ASSERT_TRUE(world->svc.clear_requests().ok());
  ui().invoke_join(code.substr(0, 4) + "-" + code.substr(4));
  settle();
  EXPECT_EQ(party_calls(), (std::vector<std::string>{"POST rooms/" + first + "/leave",
                                                     "POST join {\"code\":\"" + code + "\"}"}));
}

TEST_F(PartyRequests, ACodeThatIsNotEightDigitsSendsNothing) {
  jan_creates();
  ASSERT_TRUE(world->svc.clear_requests().ok());
  std::string pasted(1 << 20, '1');  // a 1 MiB paste
  struct Row {
    std::string typed;
    const char* lang;
    const char* status;
  } rows[] = {{"1234567", "en", "The code has 8 digits"},
              {"1234567a", "en", "The code has 8 digits"},
              {"\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18", "en", "The code has 8 digits"},
              {"", "cs", "Kód má 8 číslic"},
              {pasted, "cs", "Kód má 8 číslic"}};
  for (const auto& r : rows) {
    b->ui_lang.set(r.lang);
    ui().invoke_join(r.typed);
    settle();
    EXPECT_EQ(ui().status(), r.status) << r.typed.size();
  }
  EXPECT_TRUE(party_calls().empty());
  EXPECT_TRUE(jan->active());  // still in the room
}

TEST_F(PartyRequests, AnUnknownCodeInCzech) {
  b->ui_lang.set("cs");
  ui().invoke_join("0000 0000");
  settle();
  EXPECT_EQ(ui().status(), "Místnost nenalezena, nebo do ní nemáte přístup");
  EXPECT_FALSE(jan->active());
}

// A join whose connection is cut goes out once (it may have reached the
// service) and the panel says why in the interface's language.
TEST_F(PartyRequests, ACutJoinGoesOutOnceAndSaysWhyInCzech) {
  ASSERT_TRUE(world->svc.set_fault("/api/WatchParty/join", {.drop = true}).ok());
  ASSERT_TRUE(world->svc.clear_requests().ok());
  b->ui_lang.set("cs");
  ui().invoke_join("1234 5678");
  settle();
  EXPECT_EQ(ui().status(), "požadavek HTTP se nezdařil: prázdná odpověď serveru");
  EXPECT_EQ(party_calls(), (std::vector<std::string>{R"(POST join {"code":"12345678"})"}));
  EXPECT_FALSE(ui().busy());
  ASSERT_TRUE(world->svc.clear_faults().ok());
}

TEST_F(PartyRequests, CreateTakesTheTitlePlayingOrDoesNothing) {
  ui().set_status("kept");
  ui().invoke_create();  // nothing open in the player
  EXPECT_FALSE(ui().busy());
  EXPECT_EQ(ui().status(), "kept");
  party_test::flush();

  // Refused: the answer's text in the status line, no room.
  b->playing_item.set(backend::PlayingItem{"movie", 1001});
  ASSERT_TRUE(world->svc.set_fault("/api/WatchParty/rooms", {.status = 409, .times = 1}).ok());
  ui().invoke_create();
  settle();
  EXPECT_EQ(ui().status(), party::rest_error(409, std::nullopt, false).what());
  EXPECT_FALSE(jan->active());

  ASSERT_TRUE(world->svc.clear_requests().ok());
  jan_creates();
  EXPECT_EQ(ui().status(), "");
  EXPECT_EQ(party_calls(), (std::vector<std::string>{R"(POST rooms {"media_type":"movie","media_id":1001})"}));
  EXPECT_TRUE(log->has("watch party: created room for movie/1001"));
}

TEST(PartyInitialState, FromThePlayersReading) {
  using namespace std::chrono;
  EXPECT_EQ(party::initial_state(hours(1) + minutes(2) + milliseconds(3500), true),
            (party::InitialCmd{false, 3'723'500}));
  EXPECT_EQ(party::initial_state(nanoseconds(1'999'999), false), (party::InitialCmd{true, 1}));
  EXPECT_EQ(party::initial_state(nanoseconds(-5), false), (party::InitialCmd{true, 0}));
}

TEST_F(PartyRequests, HostControlsGoOutAndFailuresBecomeNotices) {
  jan_creates();
  const std::string room = *jan->room_id();
  // Eva asks to join Jan's room.
  const std::string code = join_code_of(room);
  ASSERT_EQ(code.size(), 8u);
  auto asked = world->rt.block_on(eva->rest("POST", "join", json::Value(json::Object{{"code", json::Value(code)}})));
  ASSERT_TRUE(asked.ok()) << asked.error().full();
  const std::string eva_id = party::read_room(*asked)->member_id;
  ASSERT_TRUE(world->svc.clear_requests().ok());

  ui().invoke_approve(eva_id);
  settle();
  ui().invoke_set_locked(true);
  settle();
  ui().invoke_set_auto(true);
  settle();
  ui().invoke_rotate();
  settle();
  ui().invoke_kick(eva_id);
  settle();
  const std::string at = "rooms/" + room + "/";
  EXPECT_EQ(party_calls(), (std::vector<std::string>{
                               "POST " + at + "lobby/" + eva_id + "/approve",
                               "PUT " + at + R"(settings {"locked":true})",
                               "PUT " + at + R"(settings {"auto_approve":true})",
                               "POST " + at + "code/rotate",
                               "POST " + at + "kick {\"member_id\":\"" + eva_id + "\"}",
                           }));
  EXPECT_EQ(ui().status(), "");

  // A failed control: its text arrives as a notice, busy goes off.
  ui().invoke_approve("nobody");
  settle();
  ASSERT_TRUE(spin_until([&] { return !ui().status().empty(); }));
  EXPECT_EQ(ui().status(), party::rest_error(404, std::nullopt, false).what());
  ui().invoke_deny("../x");  // one segment, whatever it holds
  settle();
  EXPECT_EQ(party_calls().back(), "POST " + at + "lobby/..%2Fx/deny");
}

// Busy counts requests: a quick one ending leaves it on while a slow one runs.
TEST_F(PartyRequests, OverlappingRequestsKeepBusy) {
  jan_creates();
  const std::string room = *jan->room_id();
  ASSERT_TRUE(world->svc.set_fault("/api/WatchParty/rooms/" + room + "/settings", {.delay_ms = 10'000}).ok());
  ui().invoke_set_locked(true);  // slow
  ui().invoke_kick("nobody");    // fails at once, as a notice
  ASSERT_TRUE(spin_until([&] { return !ui().status().empty(); }));
  party_test::flush();
  party_test::wait_past(300ms);  // the kick's outcome follows its notice
  EXPECT_TRUE(ui().busy());
  settle();  // the slow one ends
}

TEST_F(PartyRequests, LeaveEndsTheRoomAndClearsBusy) {
  jan_creates();
  const std::string room = *jan->room_id();
  ASSERT_TRUE(world->svc.clear_requests().ok());
  ui().set_in_room(true);
  ui().invoke_leave(true);
  settle();
  EXPECT_FALSE(jan->active());
  EXPECT_EQ(party_calls(), (std::vector<std::string>{"DELETE rooms/" + room}));
  EXPECT_FALSE(ui().in_room());  // the empty view

  // A failed leave is only logged; the room is left here all the same.
  jan_creates();
  // The leave itself: the session's own ticket request may still be on its way.
  ASSERT_TRUE(world->svc.set_fault("/api/WatchParty/rooms/" + *jan->room_id() + "/leave", {.status = 500, .times = 1}).ok());
  ui().invoke_leave(false);
  settle();
  EXPECT_FALSE(jan->active());
  EXPECT_EQ(ui().status(), "");
  EXPECT_TRUE(log->has("watch party leave: " + party::rest_error(500, std::nullopt, false).what()));
}

TEST_F(PartyRequests, ReactionsGoIntoTheRunningSessionOnly) {
  auto [tx, rx] = player::rt::unbounded_channel<party::SessionCtl>();
  ui().invoke_react("clap");  // outside a room: nothing
  (void)jan->replace_session({"r-local", std::make_shared<party::SharedCell<bool>>(false), std::move(tx),
                        std::make_shared<party::SharedCell<std::optional<party::control::Timeline>>>()});
  ui().set_status("kept");
  for (const char* r : {"clap", "boom", "Clap", "sad"}) ui().invoke_react(r);
  EXPECT_FALSE(ui().busy());
  EXPECT_EQ(ui().status(), "kept");
  std::vector<party::SessionCtl> got;
  while (auto m = rx.try_recv()) got.push_back(std::move(*m));
  EXPECT_EQ(got, (std::vector<party::SessionCtl>{party::Ctl{party::Ctl::React{"clap"}},
                                                  party::Ctl{party::Ctl::React{"sad"}}}));
  jan->clear_session_of(0);  // the generation of a handle made by hand
}

TEST_F(PartyRequests, AWindowClosedMidRequestTakesTheOutcomeWithIt) {
  const party::Room room = eva_room();
  ASSERT_TRUE(world->svc.set_fault("/api/WatchParty/join", {.delay_ms = 500}).ok());
  ui().invoke_join(*room.join_code);
  window->clear_handlers();
  window->party().clear_handlers();
  window.reset();
  ASSERT_TRUE(spin_until([&] { return jan->active(); }));
  party_test::wait_past(300ms);  // the outcome finds no window
}

}  // namespace
