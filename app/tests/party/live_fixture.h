// The live session's test fixture: the party's two signed-in people
// (people.h) against the local service with its party hub, and helpers to
// run the io, set the hub's knobs and read what its sockets received.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/models/api_models_fields.h"
#include "party/rest_answers.h"
#include "party/socket.h"
#include "party/watch_party.h"
#include "people.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "utils/json.h"
#include "utils/log.h"

namespace live_test {

namespace asio = boost::asio;
namespace json = player::json;
using namespace std::chrono_literals;
using party::WatchParty;
using player::rt::Task;

using party_people::Person;
using party_people::RecordingHost;

class PartyLiveE2e : public party_people::PeopleSuite<PartyLiveE2e> {
 protected:
  static void SetUpTestSuite() { start_service(localsvc::testing::catalogue_service()); }
  void SetUp() override {
    PeopleSuite::SetUp();
    config(R"({"auto_approve":false,"room_limit":100,"ticket_ttl_ms":60000,"ws_path":null,"ticket_text":"",)"
           R"("prepare_timeout_ms":300,"lobby_timeout_ms":120000,"ping_interval_ms":null})");
    make(eva, "eva");
    make(jan, "jan");
    ASSERT_TRUE(svc->clear_requests().ok());
    log.emplace(player::testing::LogCapture::up_to(player::log::Level::Info));  // what the log shows by default
  }
  void TearDown() override {
    for (Person* p : {&eva, &jan})
      if (p->party && p->party->active()) run_void(p->party->leave(true));
    io.run_for(100ms);
    log.reset();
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

};

}  // namespace live_test
