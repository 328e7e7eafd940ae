// The shipped PlayerPort on the real player: the controller's actions
// (Pause, Seek, ResumeAfter, SetRate) reach a Player playing the generated
// lip-sync title (black, one white frame every 2 s) from the local service
// over TLS (software HEVC, lavapipe, PulseAudio's null sink), its frames
// handed to the real window; a room's paused state parks the picture on the
// frame at the room's position.
// Logging facade first, then Qt.
#include "utils/log.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "local_service.h"
#include "party/player_adapter.h"
#include "party/session.h"
#include "playback/player_setup.h"
#include "renderers/audio/audio_renderer.h"
#include "player/sync/rate.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "session_support.h"
#include "support/gpu_main.h"
#include "support/playing_window.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace {

using namespace playback::testing;
using namespace std::chrono_literals;
using player::player::Player;
namespace events = player::player::events;

constexpr std::int64_t kTitleMs = 60'000;

class AdapterOnPlayer : public ::testing::Test, protected playback::testing::PlayingWindow {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_window_and_player());
    ASSERT_NO_FATAL_FAILURE(show_player_page());
    ASSERT_NO_FATAL_FAILURE(play("/media/lipsync/manifest.mpd"));
    port.emplace(player());
  }

  void TearDown() override {
    release([&] { port.reset(); });
  }

  bool audio_paused() const { return audio().paused(); }
  bool new_generation_seen() { return log->began_seek(); }

  std::optional<party::PlayerAdapter> port;
};

// Pause, Seek(5000), ResumeAfter(1500), SetRate(0.975) in the order the
// controller sends them to a member who joins a playing room.
TEST_F(AdapterOnPlayer, TheControllersActionsDriveThePlayer) {
  EXPECT_FALSE(port->is_passthrough());  // AAC decoded here
  EXPECT_FALSE(port->paused());

  // Pause: the hold is set, the output paused, Paused posted, and the
  // subtitle hold can no longer end it.
  log->clear();
  player().slots().subtitle_hold.active.store(true);
  port->pause_by_user();
  EXPECT_TRUE(port->paused());
  EXPECT_TRUE(audio_paused());
  EXPECT_FALSE(player().slots().subtitle_hold.active.load());
  EXPECT_FALSE(port->clock_position().running);
  EXPECT_TRUE(spin_until([&] { return !log->of<events::Paused>().empty(); }, 5s)) << "no Paused event";

  // A second pause cancels a delayed resume still pending and posts nothing.
  port->resume_after(300);
  port->pause_by_user();
  spin_for(1200ms);
  EXPECT_TRUE(port->paused()) << "the cancelled resume fired";
  EXPECT_EQ(log->of<events::Paused>().size(), 1u);

  // Seek while paused: the clock stands at the target, still held.
  log->clear();
  port->seek(5000);
  ASSERT_TRUE(spin_until([&] { return new_generation_seen(); }, 10s)) << "no new generation";
  ASSERT_TRUE(spin_until(
      [&] {
        const auto c = port->clock_position();
        return c.position_ms >= 5000 && c.position_ms < 5200;
      },
      15s))
      << "clock at " << port->clock_position().position_ms;
  EXPECT_TRUE(port->paused());
  EXPECT_FALSE(port->clock_position().running);

  // ResumeAfter(1500): held until the delay (less the output latency) has
  // passed, then the clock runs on from the target.
  const auto latency = std::chrono::milliseconds(player().slots().audio->output_latency_ms());
  const auto asked = std::chrono::steady_clock::now();
  port->resume_after(1500);
  EXPECT_TRUE(port->paused());
  ASSERT_TRUE(spin_until([&] { return !port->paused(); }, 15s)) << "never resumed";
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1500ms - latency - 20ms) << "resumed early";
  // The hold clears first, the output follows on the runtime.
  EXPECT_TRUE(spin_until([&] { return !audio_paused(); }, 5s)) << "the output stayed paused";
  ASSERT_TRUE(spin_until(
      [&] {
        const auto c = port->clock_position();
        return c.running && c.position_ms > 5300;
      },
      15s))
      << "clock at " << port->clock_position().position_ms;
  EXPECT_LT(port->clock_position().position_ms, 5000 + 5000) << "resumed somewhere else";

  // SetRate(0.975): the rate cell holds it and the media clock runs at it.
  port->set_rate(0.975);
  EXPECT_DOUBLE_EQ(player::sync::rate_get(player().stats()->rate), 0.975);
  EXPECT_TRUE(spin_until([&] { return std::abs(player().clock_position().rate - 0.975) < 1e-6; }, 15s))
      << "clock rate " << player().clock_position().rate;
  EXPECT_TRUE(port->clock_position().running);
  port->set_rate(1.0);
  EXPECT_DOUBLE_EQ(player::sync::rate_get(player().stats()->rate), 1.0);
}

// The title played to its end: its play task finished and released the
// pipeline. The room's Pause and Seek(50000) still move the player, which
// parks on the white mark at 50 s and plays on from there when resumed.
TEST_F(AdapterOnPlayer, ARoomSeekAfterTheEndPlaysFromThere) {
  port->seek(kTitleMs - 1'500);
  ASSERT_TRUE(spin_until([&] { return !log->of<events::EndOfStream>().empty(); }, 60s)) << "no end of the title";
  ASSERT_TRUE(spin_until([&] { return play_task->is_finished(); }, 30s)) << "the play task lives on";
  EXPECT_GE(port->clock_position().position_ms, kTitleMs - 200);

  log->clear();
  const uint64_t before = serial();
  port->pause_by_user();
  port->seek(50'000);
  ASSERT_TRUE(spin_until(
      [&] { return new_generation_seen() && position() >= 50'000 && position() < 50'200 && serial() > before; }, 30s))
      << "position " << position() << ", picture " << before << " -> " << serial();
  EXPECT_TRUE(port->paused());
  const auto middle_white = [&] {
    const QImage g = window->window()->grabWindow().convertToFormat(QImage::Format_RGB32);
    return !g.isNull() && qGray(g.pixel(g.width() / 2, g.height() / 2)) > 200;
  };
  EXPECT_TRUE(spin_until(middle_white, 10s)) << "not parked on the mark";
  const QImage img = shot("party_seek_after_the_end_50000_white");
  ASSERT_FALSE(img.isNull());
  EXPECT_GT(qGray(img.pixel(img.width() / 2, img.height() / 2)), 200);

  port->resume_after(0);
  ASSERT_TRUE(spin_until(
      [&] {
        const auto c = port->clock_position();
        return c.running && c.position_ms > 50'500;
      },
      30s))
      << "clock at " << port->clock_position().position_ms;
  EXPECT_LT(port->clock_position().position_ms, kTitleMs - 1'000) << "played on from somewhere else";
}

// A session told the room is paused at 4000 ms parks the picture on the
// white mark there; at 4200 ms on black. Through the whole path: server
// message, controller, adapter, player, window.
TEST_F(AdapterOnPlayer, APausedRoomParksThePictureAtItsPosition) {
  party::testing::RecordingHost host;
  party::testing::RecordingLink link;
  party::Room room = party::testing::Rig::default_room();
  room.duration_ms = kTitleMs;
  party::SessionParts parts;
  parts.host = &host;
  parts.player = &*port;
  parts.next_episode = [](std::int32_t) {};
  parts.current = [] { return true; };
  party::Session s(std::move(parts), room, std::nullopt, std::make_shared<party::SharedCell<bool>>(false),
                   std::make_shared<party::SharedCell<std::optional<party::control::Timeline>>>());
  party::proto::ServerMsg::Welcome w;
  w.member_id = "me";
  w.media_type = s.media.media_type;
  w.media_id = s.media.media_id;
  w.duration_ms = s.media.duration_ms;
  ASSERT_TRUE(party::testing::run(s.on_server({w}, link)));
  host.open_now = std::pair(s.media.media_type, s.media.media_id);

  struct Row {
    std::uint64_t seq;
    std::uint64_t at_ms;
    bool white;
    const char* shot;
  };
  const Row rows[] = {{1, 4000, true, "party_paused_4000_white"}, {2, 4200, false, "party_paused_4200_black"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at_ms);
    log->clear();
    const uint64_t before = serial();
    const party::proto::ServerMsg state{party::proto::ServerMsg::State{r.seq, party::TimelineState::Paused, r.at_ms, 0, "Ann"}};
    ASSERT_TRUE(party::testing::run(s.on_server(state, link)));
    EXPECT_TRUE(port->paused());
    ASSERT_TRUE(spin_until(
        [&] { return new_generation_seen() && position() >= r.at_ms && position() < r.at_ms + 200 && serial() > before; },
        15s))
        << "position " << position() << ", picture " << before << " -> " << serial();
    // The picture's middle, clear of the page's top and bottom bars. The
    // parked frame reaches the window on a later event-loop turn (a fresh
    // serial alone can be the previous texture taken again).
    auto points = [](const QImage& img) {
      return std::array{QPoint(img.width() / 2, img.height() / 2), QPoint(img.width() / 4, img.height() / 2),
                        QPoint(3 * img.width() / 4, img.height() / 2)};
    };
    EXPECT_TRUE(spin_until(
        [&] {
          const QImage g = window->window()->grabWindow().convertToFormat(QImage::Format_RGB32);
          if (g.isNull()) return false;
          for (const QPoint at : points(g))
            if ((qGray(g.pixel(at)) > 200) != r.white) return false;
          return true;
        },
        10s));
    const QImage img = shot(r.shot);
    ASSERT_FALSE(img.isNull());
    for (const QPoint at : points(img)) {
      const int gray = qGray(img.pixel(at));
      if (r.white) {
        EXPECT_GT(gray, 200) << "at " << at.x() << "," << at.y();
      } else {
        EXPECT_LT(gray, 40) << "at " << at.x() << "," << at.y();
      }
    }
    EXPECT_TRUE(port->paused());
  }
}

// A port that outlived its player (the room outlasting the title) does
// nothing and reads a stopped clock at 0.
TEST_F(AdapterOnPlayer, APortOutlivingItsPlayerDoesNothing) {
  std::optional<party::PlayerAdapter> orphan;
  {
    const Player gone = Player::from_renderers(owner->net->context(), nullptr, nullptr);
    orphan.emplace(gone);
  }
  orphan->pause_by_user();
  orphan->seek(5000);
  orphan->resume_after(1500);
  orphan->set_rate(0.975);
  EXPECT_FALSE(orphan->paused());
  EXPECT_FALSE(orphan->is_passthrough());
  EXPECT_EQ(orphan->clock_position().position_ms, 0);
  EXPECT_FALSE(orphan->clock_position().running);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return playback::testing::run_on_shared_gpu(argc, argv, {.media = "--lipsync", .fail_on_vulkan_errors = true});
}
