// The live session's test fixture: the local service with its party hub,
// two signed-in people (eva and jan) with their own balancer, clients and
// WatchParty, a recording PartyHost, and helpers to run the io, set the
// hub's knobs and read what its sockets received.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/api_client.h"
#include "api/models/api_models_fields.h"
#include "auth/auth_client.h"
#include "net/virtual_clock.h"
#include "party/rest_answers.h"
#include "party/socket.h"
#include "party/watch_party.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "support/log_capture.h"
#include "tools/local-service/testing/local_service.h"
#include "utils/json.h"
#include "utils/log.h"

namespace live_test {

namespace asio = boost::asio;
namespace json = player::json;
using namespace std::chrono_literals;
using party::WatchParty;
using player::rt::Task;

struct RecordingHost : party::PartyHost {
  bool czech = false;
  std::vector<party::PartyView> views;
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::int32_t>> ended;

  bool cs() override { return czech; }
  void view(party::PartyView v) override { views.push_back(std::move(v)); }
  void event(party::PartyEvent e) override {
    if (auto* n = std::get_if<party::PartyEvent::Notice>(&e.value)) notices.push_back(n->text);
  }
  void room_ended(std::string type, std::int32_t id) override { ended.emplace_back(std::move(type), id); }
  void open_title(std::string type, std::int32_t id, std::uint64_t) override { opens.emplace_back(std::move(type), id); }
  std::optional<std::pair<std::string, std::int32_t>> open_title_now() override { return open_now; }
  void playing_changed(bool) override {}

  std::optional<std::pair<std::string, std::int32_t>> open_now;  // the player's title
  std::vector<std::pair<std::string, std::int32_t>> opens;

  const party::PartyView& last() const {
    static const party::PartyView none;
    return views.empty() ? none : views.back();
  }
};

struct Person {
  std::shared_ptr<player::rt::AsyncLocked<AppState>> state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  std::shared_ptr<auth::AuthClient> auth;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<balancer::Balancer> balancer;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<WatchParty> party;
  party::Room room;
};

class PartyLiveE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = localsvc::LocalService::start({.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc = new localsvc::LocalService(std::move(s).value());
  }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(svc->clear_faults().ok());
    config(R"({"auto_approve":false,"room_limit":100,"ticket_ttl_ms":60000,"ws_path":null,"ticket_text":"",)"
           R"("prepare_timeout_ms":300,"lobby_timeout_ms":120000,"ping_interval_ms":null})");
    make(eva, "eva");
    make(jan, "jan");
    ASSERT_TRUE(svc->clear_requests().ok());
    log.emplace([](player::log::Level level, std::string_view) { return level <= player::log::Level::Info; });
  }
  void TearDown() override {
    for (Person* p : {&eva, &jan})
      if (p->party && p->party->active()) run_void(p->party->leave(true));
    io.run_for(100ms);
    log.reset();
  }

  // waits: the session task's backoff clock (real timers when none).
  void make(Person& p, const std::string& user, localsvc::LocalService* service = nullptr,
            std::optional<net_guard::Clock> waits = std::nullopt) {
    localsvc::LocalService& on = service ? *service : *svc;
    auto b = http::build_balancer(net);
    ASSERT_TRUE(b.ok());
    auth::AuthConfig ac;
    ac.base_url = on.url("localhost", "/realms/quellmont/protocol/openid-connect/");
    ac.save_state = [](const AppState&) { return player::ok_status(); };
    p.auth = auth::AuthClient::create(b.value(), p.state, std::move(ac));
    ApiClientConfig c;
    c.base_url = on.url("localhost", "/api/");
    c.save_state = [](const AppState&) { return player::ok_status(); };
    c.clock = vc.clock();
    p.api = ApiClient::create(b.value(), p.auth, p.state, std::move(c));
    p.balancer = std::make_shared<balancer::Balancer>(std::move(b).value());
    p.party = WatchParty::create(
        {.api = p.api, .balancer = p.balancer, .player = nullptr, .host = p.host, .executor = io.get_executor(), .waits = waits});
    auto in = run_task(io, p.auth->login(user, user));
    ASSERT_TRUE(in.ok()) << in.error().debug();
  }

  void run_void(Task<void> t) {
    auto wrap = [](Task<void> t) -> Task<bool> {
      co_await std::move(t);
      co_return true;
    };
    run_task(io, wrap(std::move(t)));
  }
  // Runs the io until pred holds; the limit only stops a broken test.
  bool run_until(const std::function<bool()>& pred, std::chrono::seconds limit = 90s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_for(10ms);
      if (io.stopped()) io.restart();
    }
    return true;
  }
  void config(std::string body) {
    auto r = svc->admin_request("POST", "/party/config", body);
    ASSERT_TRUE(r.ok()) << r.error().full();
  }
  party::Room enter(Person& p, std::string path, json::Value body) {
    auto text = run_task(io, p.party->rest("POST", std::move(path), std::move(body)));
    EXPECT_TRUE(text.ok()) << text.error().full();
    auto room = party::read_room(text.ok() ? *text : "");
    EXPECT_TRUE(room.ok());
    return room.ok() ? *room : party::Room{};
  }
  // Eva hosts the test movie and is connected; jan asked to join.
  void room_with_guest(bool start_jan = true) {
    eva.room = enter(eva, "rooms", json::Value(json::Object{{"media_type", json::Value("movie")}, {"media_id", json::Value(1001)}}));
    eva.party->start(eva.room, std::nullopt);
    jan.room = enter(jan, "join", json::Value(json::Object{{"code", json::Value(eva.room.join_code.value_or(""))}}));
    if (start_jan) jan.party->start(jan.room, std::nullopt);
    ASSERT_TRUE(run_until([&] { return eva.host->last().connected; }));
  }
  void approve() {
    run_void(eva.party->host_call("POST", fmt::format("lobby/{}/approve", jan.room.member_id), std::nullopt));
  }
  void knob(const std::string& member, const std::string& rest) {
    auto r = svc->admin_request("POST", "/party/socket", fmt::format(R"({{"member_id":"{}",{}}})", member, rest));
    ASSERT_TRUE(r.ok()) << r.error().full();
  }
  // What the service's sockets received from this member: type, Unix ms, close code and reason.
  struct Got {
    std::string type;
    std::int64_t at_ms;
    std::int64_t code;
    std::string reason;
  };
  std::vector<Got> frames_of(const std::string& member, localsvc::LocalService& on = *svc) {
    auto r = on.admin_request("GET", "/party/frames");
    EXPECT_TRUE(r.ok());
    std::vector<Got> out;
    auto v = json::parse(r.ok() ? *r : "[]");
    if (!v.ok() || !v->is_array()) return out;
    for (const json::Value& f : v->as_array()) {
      auto str = [&](const char* k) {
        const json::Value* x = f.find(k);
        return x && x->is_string() ? x->as_string() : std::string();
      };
      auto num = [&](const char* k) {
        const json::Value* x = f.find(k);
        return x && x->is_int() ? x->as_int() : std::int64_t{-1};
      };
      if (str("member_id") == member) out.push_back({str("type"), num("at_ms"), num("code"), str("reason")});
    }
    return out;
  }

  // One opening for p's room, as a connection would begin.
  player::Result<party::Opening> open(Person& p, bool& gone, std::string ca = QM_TEST_CA_FILE) {
    party::OpenParts op{p.api.get(), p.balancer.get(), false, std::move(ca)};
    return run_task(io, party::open_socket(p.room.room_id, gone, op));
  }

  static inline localsvc::LocalService* svc = nullptr;
  asio::io_context io;
  player::net::NetScope net_scope{io.get_executor()};
  const player::net::NetContextPtr& net = net_scope.context();
  VirtualClock vc;
  Person eva, jan;
  // Info and above, what the log shows by default.
  std::optional<player::testing::LogCapture> log;
};

}  // namespace live_test
