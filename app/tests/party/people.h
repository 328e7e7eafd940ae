// The party's suites against the local service: one service for a suite's
// cases, and two people (eva and jan) each with a balancer, sign-in and REST
// clients and a WatchParty of their own on the suite's io_context, showing
// to a PartyHost that records what it is told.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "auth/auth_client.h"
#include "net/virtual_clock.h"
#include "party/rest_answers.h"
#include "party/watch_party.h"
#include "support/clients.h"
#include "support/log_capture.h"
#include "tools/local-service/testing/service_suite.h"

namespace party_people {

struct RecordingHost : party::PartyHost {
  std::mutex mu;
  bool czech = false;
  int cs_asked = 0;
  std::vector<party::PartyView> views;
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::int32_t>> ended;
  std::optional<std::pair<std::string, std::int32_t>> open_now;  // the player's title
  std::vector<std::pair<std::string, std::int32_t>> opens;

  bool cs() override {
    std::lock_guard lock(mu);
    ++cs_asked;
    return czech;
  }
  void view(party::PartyView v) override {
    std::lock_guard lock(mu);
    views.push_back(std::move(v));
  }
  void event(party::PartyEvent e) override {
    std::lock_guard lock(mu);
    if (auto* n = std::get_if<party::PartyEvent::Notice>(&e.value)) notices.push_back(n->text);
  }
  void room_ended(std::string type, std::int32_t id) override {
    std::lock_guard lock(mu);
    ended.emplace_back(std::move(type), id);
  }
  void open_title(std::string type, std::int32_t id, std::uint64_t) override {
    std::lock_guard lock(mu);
    opens.emplace_back(std::move(type), id);
  }
  std::optional<std::pair<std::string, std::int32_t>> open_title_now() override {
    std::lock_guard lock(mu);
    return open_now;
  }
  void playing_changed(bool) override {}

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
  std::shared_ptr<party::WatchParty> party;
  party::Room room;
  std::optional<player::rt::UnboundedReceiver<party::SessionCtl>> ctl;  // the session's end of the channel
};

template <class Suite>
class PeopleSuite : public localsvc::testing::ServiceSuite<Suite> {
 protected:
  using localsvc::testing::ServiceSuite<Suite>::svc;

  // `p` signed in as `user` (an empty user stays signed out), against the
  // suite's service or `service`; waits: the session task's backoff clock
  // (real timers when none).
  void make(Person& p, const std::string& user, localsvc::LocalService* service = nullptr,
            std::optional<net_guard::Clock> waits = std::nullopt) {
    localsvc::LocalService& on = service ? *service : *svc;
    auto b = http::build_balancer(net);
    ASSERT_TRUE(b.ok());
    p.auth = auth::AuthClient::create(b.value(), p.state, test_support::auth_config(on));
    ApiClientConfig c = test_support::api_config(on);
    c.clock = vc.clock();  // the guard's waits after a 429 pass at once
    p.api = ApiClient::create(b.value(), p.auth, p.state, std::move(c));
    p.balancer = std::make_shared<balancer::Balancer>(std::move(b).value());
    p.party = party::WatchParty::create(
        {.api = p.api, .balancer = p.balancer, .player = nullptr, .host = p.host, .executor = io.get_executor(), .waits = waits});
    if (user.empty()) return;
    auto in = run_task(io, p.auth->login(user, user));
    ASSERT_TRUE(in.ok()) << in.error().debug();
  }

  void run_void(player::rt::Task<void> t) {
    auto wrap = [](player::rt::Task<void> t) -> player::rt::Task<bool> {
      co_await std::move(t);
      co_return true;
    };
    run_task(io, wrap(std::move(t)));
  }

  // The party knobs of the service's admin port.
  void config(std::string body) {
    auto r = svc->admin_request("POST", "/party/config", body);
    ASSERT_TRUE(r.ok()) << r.error().full();
  }

  boost::asio::io_context io;
  player::net::NetScope net_scope{io.get_executor()};
  const player::net::NetContextPtr& net = net_scope.context();
  VirtualClock vc;
  Person eva, jan;
  std::optional<player::testing::LogCapture> log;
};

}  // namespace party_people
