// Two members of one room, each with her own clients, real player and
// window, against the local service (party REST and socket over TLS; movie
// 1001 plays the lip-sync title: black, one white frame every 2 s). Jan has
// the title open, paused at its start, and makes a room; Eva joins and waits
// in his lobby with her player untouched; let in, her player opens the
// room's title through the manifest request the app makes; seeks, pauses and
// plays from either side move both players. Each time the room stands on a
// 2-s mark both windows must show the white frame; their pictures side by
// side go to QM_UI_SHOTS.
// Logging facade first, then Qt.
#include "utils/log.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "live_support.h"
#include "party/player_adapter.h"
#include "party/requests.h"
#include "playback/player_setup.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "support/gpu_main.h"
#include "support/qt_spin.h"
#include "support/real_player.h"
#include "support/shared_gpu.h"
#include "support/shot_support.h"
#include "support/test_media.h"
#include "utils/json.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace {

using party::TimelineState;
using party::testing::Member;
using namespace playback::testing;
using namespace std::chrono_literals;
using Cmd = party::Ctl::Cmd;
using party::CmdOp;

constexpr std::int32_t kMovie = 1001;
constexpr std::int64_t kMarkMs = 2000;
// Waits are on what happens, not on time: this only ends a test that is
// broken, long after a loaded machine would have got there.
constexpr auto kPatience = std::chrono::minutes(4);

template <class Pred>
bool wait_for(Pred&& done) {
  return spin_until(std::forward<Pred>(done), kPatience);
}

// One member's side: her window and player, her clients and party handle.
struct Side {
  const char* name;
  std::unique_ptr<ui::AppWindow> window;
  std::shared_ptr<playback::AppPlayer> owner;
  std::shared_ptr<player::player::Player> player;
  Member m;

  std::int64_t pos() const { return party::PlayerAdapter(*player).clock_position().position_ms; }
  bool running() const { return party::PlayerAdapter(*player).clock_position().running; }
  bool paused() const { return party::PlayerAdapter(*player).paused(); }
  uint64_t frames() const { return window->video_frame().serial; }
  std::optional<party::control::Timeline> room() const { return m.party->timeline_now(); }
  bool room_at(TimelineState s, std::optional<std::int64_t> at = std::nullopt) const {
    auto t = room();
    return t && t->state == s && (!at || static_cast<std::int64_t>(t->position_ms) == *at);
  }
  // Parked on the frame of `at`. The clock is the media time heard, so a
  // paused clock stands the output's latency short of the target.
  bool parked_at(std::int64_t at) const {
    const std::int64_t latency = player->slots().audio ? player->slots().audio->output_latency_ms() : 0;
    return paused() && !running() && pos() >= at - latency - 20 && pos() < at + 200;
  }
  QImage grab() const { return window->window()->grabWindow().convertToFormat(QImage::Format_RGB32); }
  std::string where() const {
    auto t = room();
    const char* st = !t ? "none" : t->state == TimelineState::Playing ? "playing" : t->state == TimelineState::Paused ? "paused" : "other";
    return std::string(name) + ": room " + st + " " + (t ? std::to_string(t->position_ms) : "-") + ", player " +
           std::to_string(pos()) + (paused() ? " paused" : " running") + ", frames " + std::to_string(frames()) +
           ", latency " + std::to_string(player->slots().audio ? player->slots().audio->output_latency_ms() : 0);
  }
};

// The picture's middle row, clear of the page's top and bottom bars.
std::array<QPoint, 3> probe_points(const QImage& img) {
  return {QPoint(img.width() / 4, img.height() / 2), QPoint(img.width() / 2, img.height() / 2),
          QPoint(3 * img.width() / 4, img.height() / 2)};
}
bool all_gray(const QImage& img, bool white) {
  if (img.isNull()) return false;
  for (const QPoint at : probe_points(img)) {
    const int g = qGray(img.pixel(at));
    if (white ? g <= 200 : g >= 40) return false;
  }
  return true;
}

class PartyPlayers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = localsvc::LocalService::start({.media_dir = media_dir().string(),
                                            .lipsync_titles = {"movie/" + std::to_string(kMovie)},
                                            .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc.emplace(std::move(s).value());
    ASSERT_TRUE(svc->admin_request("POST", "/party/config", R"({"auto_approve":false,"room_limit":100})").ok());
    rt = std::make_unique<player::rt::Runtime>();
    net = std::make_unique<player::net::NetScope>(rt->executor());
    int x = 0;
    for (Side* side : {&jan, &eva}) {
      auto made = playback::testing::windowed_test_player(*rt, shared_gpu());
      ASSERT_TRUE(made.ok()) << made.error().full();
      side->window = std::move(made->window);
      side->owner = std::move(made->owner);
      side->player = std::move(made->player);
      auto member = party::testing::sign_in_member(*svc, net->context(), *rt, side->player, side->name);
      ASSERT_TRUE(member.ok()) << member.error().full();
      side->m = std::move(member).value();
      QQuickWindow& w = *side->window->window();
      side->window->set_screen("player");
      w.resize(640, 360);
      w.setPosition(x, 0);
      x += 660;
      w.show();
    }
    ASSERT_TRUE(wait_for([&] { return jan.window->window()->isExposed() && eva.window->window()->isExposed(); }));
  }

  void TearDown() override {
    if (rt) {
      for (Side* side : {&jan, &eva})
        if (side->m.party && side->m.party->active()) rt->block_on(side->m.party->leave(true));
      for (Side* side : {&jan, &eva}) {
        if (side->player) (void)rt->block_on(side->player->stop());
        if (side->m.host) side->m.host->join_play(*rt);
      }
      (void)player::rt::cancel_running_tasks(*rt, 2s);
    }
    for (Side* side : {&jan, &eva}) {
      side->m = {};
      side->player.reset();
      side->owner.reset();
    }
    net.reset();
    rt.reset();
    for (Side* side : {&jan, &eva}) side->window.reset();
  }

  std::string where() const { return jan.where() + "; " + eva.where(); }

  // Both pictures side by side as QM_UI_SHOTS/{name}.png; each window's
  // probe must read white (or, with `white` false, dark).
  void shot_both(const char* name, bool jan_white, bool eva_white) {
    EXPECT_TRUE(wait_for([&] { return all_gray(jan.grab(), jan_white) && all_gray(eva.grab(), eva_white); }))
        << name << ": " << where();
    const QImage a = jan.grab();
    const QImage b = eva.grab();
    ASSERT_FALSE(a.isNull() || b.isNull()) << name;
    EXPECT_TRUE(all_gray(a, jan_white)) << name << ": jan's picture";
    EXPECT_TRUE(all_gray(b, eva_white)) << name << ": eva's picture";
    QImage pair(a.width() + 8 + b.width(), std::max(a.height(), b.height()), QImage::Format_RGB32);
    pair.fill(Qt::darkGray);
    QPainter paint(&pair);
    paint.drawImage(0, 0, a);
    paint.drawImage(a.width() + 8, 0, b);
    paint.end();
    shot_test::save_shot(pair, name);
  }

  // Both rooms paused at `at` and both players parked on its frame.
  bool both_parked(std::int64_t at) const {
    return jan.room_at(TimelineState::Paused, at) && eva.room_at(TimelineState::Paused, at) && jan.parked_at(at) &&
           eva.parked_at(at);
  }
  // Both rooms playing, both clocks running past `from` and in step.
  bool both_running_past(std::int64_t from) const {
    return jan.room_at(TimelineState::Playing) && eva.room_at(TimelineState::Playing) && jan.running() &&
           eva.running() && jan.pos() > from && eva.pos() > from && std::llabs(jan.pos() - eva.pos()) < 1000;
  }

  // Frames of one member the service's socket received, by type.
  std::size_t frames_from(const std::string& member, const std::string& type) {
    auto r = svc->admin_request("GET", "/party/frames");
    if (!r.ok()) return 0;
    auto v = player::json::parse(*r);
    if (!v.ok() || !v->is_array()) return 0;
    std::size_t n = 0;
    for (const auto& f : v->as_array()) {
      const auto* m = f.find("member_id");
      const auto* t = f.find("type");
      if (m && t && m->is_string() && t->is_string() && m->as_string() == member && t->as_string() == type) ++n;
    }
    return n;
  }

  std::optional<localsvc::LocalService> svc;
  std::unique_ptr<player::rt::Runtime> rt;
  std::unique_ptr<player::net::NetScope> net;
  Side jan{"jan"};
  Side eva{"eva"};
};

TEST_F(PartyPlayers, TwoPlayersFollowOneRoomThroughApprovalSeeksPausesAndPlays) {
  // Jan has the title open, paused at its start, and makes a room of it:
  // the room starts paused at 0, a mark.
  jan.m.host->open_title("movie", kMovie, 0);
  ASSERT_TRUE(wait_for([&] { return jan.m.host->opened.load() || !jan.m.host->open_error().empty(); }));
  ASSERT_EQ(jan.m.host->open_error(), "");
  ASSERT_TRUE(wait_for([&] { return jan.parked_at(0) && jan.frames() > 0; })) << where();
  const player::Status made = rt->block_on(party::create_room(jan.m.party, "movie", kMovie));
  ASSERT_TRUE(made.ok()) << made.error().full();
  ASSERT_TRUE(wait_for([&] {
    const auto v = jan.m.host->last_view();
    return v.connected && v.is_host && !v.code.empty() && jan.room_at(TimelineState::Paused, 0);
  })) << where();
  EXPECT_EQ(jan.m.host->opens.load(), 1) << "the room opened the title playing here again";

  // Eva joins and waits in the lobby. Her session lives on (its first
  // pings answered) while her player stays untouched.
  const player::Status joined = rt->block_on(party::join_room(eva.m.party, jan.m.host->last_view().code));
  ASSERT_TRUE(joined.ok()) << joined.error().full();
  ASSERT_TRUE(wait_for([&] {
    const auto v = eva.m.host->last_view();
    return v.connected && v.pending && jan.m.host->last_view().lobby.size() == 1;
  })) << where();
  const std::string eva_id = jan.m.host->last_view().lobby.at(0).id;
  ASSERT_TRUE(wait_for([&] { return frames_from(eva_id, "ping") >= 6; }));
  EXPECT_EQ(eva.m.host->opens.load(), 0) << "the title opened before she was let in";
  EXPECT_EQ(eva.frames(), 0u) << "her window got a picture before she was let in";
  EXPECT_FALSE(eva.running());
  EXPECT_EQ(eva.pos(), 0);
  EXPECT_FALSE(eva.room()) << "a pending member learnt the timeline";
  shot_both("party_players_1_eva_waits", true, false);

  // Let in: her player opens the room's title paused on its position.
  ASSERT_TRUE(rt->block_on(party::approve(jan.m.party, eva_id)).ok());
  ASSERT_TRUE(wait_for([&] { return eva.m.host->opened.load() || !eva.m.host->open_error().empty(); })) << where();
  ASSERT_EQ(eva.m.host->open_error(), "");
  EXPECT_EQ(eva.m.host->opens.load(), 1);
  ASSERT_TRUE(wait_for([&] { return both_parked(0) && eva.frames() > 0; })) << where();
  EXPECT_EQ(eva.m.host->notices(), std::vector<std::string>{"The host let you in"});
  shot_both("party_players_2_let_in_at_0", true, true);

  // Eva seeks the paused room to 30 s: both park on the mark there.
  eva.m.party->send(party::Ctl{Cmd{CmdOp::Seek, 30'000}});
  ASSERT_TRUE(wait_for([&] { return both_parked(30'000); })) << where();
  shot_both("party_players_3_seek_30s", true, true);

  // Jan plays: both run on from 30 s, in step.
  jan.m.party->send(party::Ctl{Cmd{CmdOp::Play, std::nullopt}});
  ASSERT_TRUE(wait_for([&] { return both_running_past(30'500); })) << where();

  // Eva pauses: both stop where the room stopped, off the marks mostly
  // (black there), then Jan moves the paused room to the next mark.
  eva.m.party->send(party::Ctl{Cmd{CmdOp::Pause, std::nullopt}});
  ASSERT_TRUE(wait_for([&] {
    const auto t = jan.room();
    if (!t || t->state != TimelineState::Paused) return false;
    const auto at = static_cast<std::int64_t>(t->position_ms);
    return eva.room_at(TimelineState::Paused, at) && jan.parked_at(at) && eva.parked_at(at);
  })) << where();
  const auto stopped = static_cast<std::int64_t>(jan.room()->position_ms);
  // The room ran on from 30 s; a player may lead the room by a few ms, so
  // seeing both past 30.5 s does not put the room's stop past it.
  EXPECT_GT(stopped, 30'000);
  const std::int64_t into_mark = stopped % kMarkMs;
  if (into_mark >= 200 && into_mark <= kMarkMs - 200) shot_both("party_players_4_paused_between_marks", false, false);
  // A mark well past the stop: a paused room's target within the ready
  // window of where a player parked is reported ready without a seek.
  const std::int64_t mark = ((stopped + 500) / kMarkMs + 1) * kMarkMs;
  jan.m.party->send(party::Ctl{Cmd{CmdOp::Seek, mark}});
  ASSERT_TRUE(wait_for([&] { return both_parked(mark); })) << where();
  shot_both("party_players_5_paused_on_mark", true, true);

  // Eva plays again: both run on from the mark, in step.
  eva.m.party->send(party::Ctl{Cmd{CmdOp::Play, std::nullopt}});
  ASSERT_TRUE(wait_for([&] { return both_running_past(mark + 500); })) << where();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  playback::testing::log_to_stderr(player::log::Level::Info);
  return playback::testing::run_on_shared_gpu(
      argc, argv, {.media = "--lipsync", .keep_given_media = true, .fail_on_vulkan_errors = true});
}
