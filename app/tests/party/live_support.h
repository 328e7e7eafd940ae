// Pieces of the party's end-to-end tests on real players: a PartyHost that
// opens the room's title on a real player as the app's open does for a party
// start, and one member of a room with clients of her own (balancer, sign-in,
// API client, party handle) against the local service. Link app_party,
// app_playback, app_auth and local_service_fixture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/api_client.h"
#include "auth/auth_client.h"
#include "net/http_client.h"
#include "party/player_adapter.h"
#include "party/watch_party.h"
#include "playback/link_urls.h"
#include "player/player.h"
#include "rt/join_handle.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "tools/local-service/testing/local_service.h"

namespace party::testing {

// The room's title opened on a real player as the app opens a party start:
// the API's manifest address for it, the start the room names, paused until
// the room's controller says otherwise. Open the title ahead of the room
// (the host watching it already) with open_title too.
class PlayerHost : public PartyHost {
 public:
  PlayerHost(std::shared_ptr<player::player::Player> p, std::string api_base, boost::asio::any_io_executor ex)
      : player_(std::move(p)), api_base_(std::move(api_base)), executor_(std::move(ex)) {}

  std::atomic<int> opens{0};
  std::atomic<bool> opened{false};

  bool cs() override { return false; }
  void view(PartyView v) override {
    std::lock_guard lock(mu_);
    view_ = std::move(v);
  }
  void event(PartyEvent) override {}
  void notice(std::string text) override {
    std::lock_guard lock(mu_);
    notices_.push_back(std::move(text));
  }
  void room_ended(std::string, std::int32_t) override {}
  void open_title(std::string type, std::int32_t id, std::uint64_t start_ms) override {
    ++opens;
    (void)player::rt::spawn(executor_, open(this, std::move(type), id, start_ms), "party_test_open");
  }
  std::optional<std::pair<std::string, std::int32_t>> open_title_now() override {
    std::lock_guard lock(mu_);
    if (!opened) return std::nullopt;
    return title_;
  }
  void playing_changed(bool) override {}

  PartyView last_view() const {
    std::lock_guard lock(mu_);
    return view_;
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::string open_error() const {
    std::lock_guard lock(mu_);
    return error_;
  }
  // Waits (bounded) for the play task of the opened title once the player
  // was stopped.
  void join_play(player::rt::Runtime& rt) {
    std::optional<player::rt::JoinHandle<void>> task;
    {
      std::lock_guard lock(mu_);
      task = std::move(play_task_);
      play_task_.reset();
    }
    if (task) (void)rt.block_on(player::rt::timeout(std::chrono::seconds(5), task->join()));
    // A seek after the end of the title plays on a play task of its own.
    if (auto latest = player_->slots().play_task.get())
      (void)rt.block_on(player::rt::timeout(std::chrono::seconds(5), latest->join()));
  }

 private:
  static player::rt::Task<void> open(PlayerHost* self, std::string type, std::int32_t id, std::uint64_t start_ms) {
    auto fail = [self](std::string text) {
      std::lock_guard lock(self->mu_);
      self->error_ = std::move(text);
    };
    auto url = playback::urls::manifest_url(self->api_base_, type, id);
    if (!url.ok()) {
      fail(url.error().full());
      co_return;
    }
    player::player::Player& p = *self->player_;
    auto loading = p.open_url(*url);
    player::Status ok = co_await std::move(loading);
    if (!ok.ok()) {
      fail("open_url: " + ok.error().full());
      co_return;
    }
    auto preparing = p.prepare();
    ok = co_await std::move(preparing);
    if (!ok.ok()) {
      fail("prepare: " + ok.error().full());
      co_return;
    }
    auto model = p.get_tracks();
    if (!model.ok() || model->video_adaptations.empty() || model->audio_adaptations.empty()) {
      fail("no video or audio track");
      co_return;
    }
    const auto& video = model->video_adaptations.at(0);
    const auto& audio = model->audio_adaptations.at(0);
    p.set_video_track(video, video.representations.at(0));
    p.set_audio_track(audio, audio.representations.at(0));
    p.set_start_position(std::chrono::milliseconds(start_ms));
    p.pause_by_user();
    auto started = p.play();
    if (!started.ok()) {
      fail("play: " + started.error().full());
      co_return;
    }
    std::lock_guard lock(self->mu_);
    self->play_task_.emplace(std::move(started).value());
    self->title_ = {std::move(type), id};
    self->opened = true;
  }

  const std::shared_ptr<player::player::Player> player_;
  const std::string api_base_;
  const boost::asio::any_io_executor executor_;
  mutable std::mutex mu_;
  PartyView view_;                                    // mu_
  std::vector<std::string> notices_;                  // mu_
  std::string error_;                                 // mu_
  std::pair<std::string, std::int32_t> title_;        // mu_
  std::optional<player::rt::JoinHandle<void>> play_task_;  // mu_
};

// One signed-in member: her own balancer, sign-in and API client, a party
// handle over `player` (may be null) with a PlayerHost.
struct Member {
  std::shared_ptr<player::rt::AsyncLocked<AppState>> state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  std::shared_ptr<auth::AuthClient> auth;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<PlayerHost> host;
  std::shared_ptr<WatchParty> party;
};

inline player::Result<Member> sign_in_member(localsvc::LocalService& svc, const player::net::NetContextPtr& net,
                                             player::rt::Runtime& rt, std::shared_ptr<player::player::Player> p,
                                             const std::string& user) {
  Member m;
  auto b = http::build_balancer(net);
  if (!b.ok()) return player::Err(std::move(b).error());
  auth::AuthConfig ac;
  ac.base_url = svc.url("localhost", "/realms/quellmont/protocol/openid-connect/");
  ac.save_state = [](const AppState&) { return player::ok_status(); };
  m.auth = auth::AuthClient::create(b.value(), m.state, std::move(ac));
  ApiClientConfig c;
  c.base_url = svc.url("localhost", "/api/");
  c.save_state = [](const AppState&) { return player::ok_status(); };
  m.api = ApiClient::create(b.value(), m.auth, m.state, std::move(c));
  m.host = std::make_shared<PlayerHost>(p, m.api->base_url(), rt.executor());
  m.party = WatchParty::create({.api = m.api,
                                .balancer = std::make_shared<balancer::Balancer>(std::move(b).value()),
                                .player = std::move(p),
                                .host = m.host,
                                .executor = rt.executor()});
  auto in = rt.block_on(m.auth->login(user, user));
  if (!in.ok()) return player::Err(player::Error("sign-in of " + user + ": " + in.error().debug()));
  return m;
}

}  // namespace party::testing
