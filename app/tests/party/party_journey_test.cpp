// A watch party from the window to a second member and back: Jan, the app's
// user, opens the lip-sync title in the real window with everything
// start-up wires behind it (build_backend, register_handlers, the playback
// and open handlers, the event pump) and creates a room through the party
// callback on the player page; Eva, a second member in the same process
// with her own API client, balancer, player and party handle, joins with
// the room's code and is let in from Jan's lobby. Play, pause and seek from
// either side then move both players and both rooms' timelines. The local
// service over TLS (catalogue, media, party REST and socket hub), the
// software HEVC decoder, lavapipe, PulseAudio's null sink. Screens of Jan's
// window with the party overlay go to QM_UI_SHOTS.
#include "utils/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include "app_client.h"
#include "live_support.h"
#include "party/player_adapter.h"
#include "party/requests.h"
#include "party/watch_party.h"
#include "player/play_task.h"
#include "player/player.h"
#include "support/gpu_main.h"
#include "support/journey.h"
#include "support/real_player.h"
#include "support/shared_gpu.h"
#include "support/test_media.h"
#include "window/app_window.h"

namespace {

using namespace playback::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using party::TimelineState;

constexpr std::int32_t kMovie = 1001;

class PartyJourney : public ::testing::Test, protected playback::testing::JourneyWindow<party::testing::AppClient> {
 protected:
  void SetUp() override {
    // The movie plays the 60-second lip-sync title: black with one white
    // frame every 2 s.
    ASSERT_NO_FATAL_FAILURE(start_service({.media_dir = media_dir().string(),
                                           .lipsync_titles = {"movie/" + std::to_string(kMovie)},
                                           .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}}));
    ASSERT_TRUE(svc->admin_request("POST", "/party/config", R"({"auto_approve":false,"room_limit":100})").ok());

    // Jan: the application as start-up makes it.
    ASSERT_NO_FATAL_FAILURE(start_client({.device_id = "dev-party-journey", .sign_in_as = "jan"}, QSize(1280, 720)));
    jan_player = app.player;
    jan = app.party;

    // Eva: her own client, balancer, player (its frames on a window never
    // shown) and party handle.
    auto eva_made = playback::testing::windowed_test_player(*rt, shared_gpu());
    ASSERT_TRUE(eva_made.ok()) << eva_made.error().full();
    eva_window = std::move(eva_made->window);
    eva_owner = std::move(eva_made->owner);
    eva_player = std::move(eva_made->player);
    auto eva_in = party::testing::sign_in_member(*svc, app.net->context(), *rt, eva_player, "eva");
    ASSERT_TRUE(eva_in.ok()) << eva_in.error().full();
    eva_member = std::move(eva_in).value();
    eva_host = eva_member.host;
    eva = eva_member.party;
  }

  void TearDown() override {
    if (rt) {
      if (eva && eva->active()) rt->block_on(eva->leave(true));
      if (eva_player) (void)rt->block_on(eva_player->stop());
      if (eva_host) eva_host->join_play(*rt);
    }
    stop_client([this] {
      jan.reset();
      jan_player.reset();
      eva.reset();
      eva_member = {};
      eva_player.reset();
      eva_host.reset();
      eva_owner.reset();
    });
    eva_window.reset();
  }

  ui::PartyUi& ui() { return window->party(); }

  // What each side's player is doing, read as the party reads it.
  static std::int64_t pos(player::player::Player& p) { return party::PlayerAdapter(p).clock_position().position_ms; }
  static bool paused(player::player::Player& p) { return party::PlayerAdapter(p).paused(); }
  static std::optional<TimelineState> state(const party::WatchParty& p) {
    auto t = p.timeline_now();
    return t ? std::optional(t->state) : std::nullopt;
  }
  // Both rooms in `s`, both players paused (or running) near each other.
  bool both(TimelineState s) {
    if (state(*jan) != s || state(*eva) != s) return false;
    const bool want_paused = s == TimelineState::Paused;
    return paused(*jan_player) == want_paused && paused(*eva_player) == want_paused &&
           std::llabs(pos(*jan_player) - pos(*eva_player)) < 1500;
  }
  std::string where() {
    auto name = [](std::optional<TimelineState> s) {
      return !s ? "none" : *s == TimelineState::Playing ? "playing" : *s == TimelineState::Paused ? "paused" : "other";
    };
    return std::string("jan ") + name(state(*jan)) + " " + std::to_string(pos(*jan_player)) +
           (paused(*jan_player) ? " paused" : " running") + ", eva " + name(state(*eva)) + " " +
           std::to_string(pos(*eva_player)) + (paused(*eva_player) ? " paused" : " running");
  }

  std::unique_ptr<ui::AppWindow> eva_window;
  std::shared_ptr<player::player::Player> jan_player;
  std::shared_ptr<party::WatchParty> jan;
  std::shared_ptr<playback::AppPlayer> eva_owner;
  std::shared_ptr<player::player::Player> eva_player;
  party::testing::Member eva_member;
  std::shared_ptr<party::testing::PlayerHost> eva_host;
  std::shared_ptr<party::WatchParty> eva;
};

TEST_F(PartyJourney, CreateJoinLetInThenEitherSideDrivesBoth) {
  ui::AppWindow& w = *window;
  using Cmd = party::Ctl::Cmd;
  using party::CmdOp;

  // Jan opens the title; it plays in the player page.
  w.invoke_open(kMovie, "movie");
  ASSERT_EQ(w.screen(), "player");
  ASSERT_TRUE(spin_until([&] { return (w.playing() && !b->opening) || w.player_error(); }, 60s)) << w.player_status();
  ASSERT_FALSE(w.player_error()) << w.player_status();
  ASSERT_TRUE(spin_until([&] { return pos(*jan_player) > 500; }, 20s));

  // The room from the player page, with the title playing.
  ui().invoke_create();
  ASSERT_TRUE(spin_until([&] { return ui().in_room() && ui().is_host() && !ui().busy(); }, 30s)) << ui().status();
  ASSERT_TRUE(spin_until([&] { return state(*jan) == TimelineState::Playing; }, 30s));
  const std::string code = ui().code();
  ASSERT_FALSE(code.empty());

  // Eva joins with the code and waits in Jan's lobby until he lets her in.
  const player::Status joined = rt->block_on(party::join_room(eva, code));
  ASSERT_TRUE(joined.ok()) << joined.error().full();
  ASSERT_TRUE(eva->active());
  ASSERT_TRUE(spin_until([&] { return ui().lobby_model().size() == 1; }, 30s));
  EXPECT_EQ(eva_host->opens.load(), 0) << "the title opened before she was let in";
  shot("party_journey_1_lobby");
  ui().invoke_approve(ui().lobby_model().at(0).id);
  ASSERT_TRUE(spin_until([&] { return ui().lobby_model().size() == 0 && ui().members_model().size() == 2; }, 30s));

  // Let in, her player opens the room's title and runs in step with Jan's.
  ASSERT_TRUE(spin_until([&] { return eva_host->opened.load(); }, 60s)) << "the title never opened for Eva";
  ASSERT_TRUE(spin_until([&] { return both(TimelineState::Playing); }, 60s)) << where();

  // Jan pauses with Space: both stop at one position.
  QTest::keyClick(native(), Qt::Key_Space);
  ASSERT_TRUE(spin_until([&] { return both(TimelineState::Paused); }, 30s)) << where();
  ASSERT_TRUE(spin_until([&] { return ui().sync_state() == "paused"; }, 10s)) << ui().sync_state();
  ASSERT_TRUE(spin_until([&] { return find("party_header") != nullptr; }, 10s));
  shot("party_journey_2_paused_by_jan");

  // Eva seeks to 20 s: both land there, still paused.
  eva->send(party::Ctl{Cmd{CmdOp::Seek, 20'000}});
  ASSERT_TRUE(spin_until(
      [&] {
        auto t = jan->timeline_now();
        return t && t->position_ms == 20'000 && both(TimelineState::Paused) &&
               std::llabs(pos(*jan_player) - 20'000) < 500 && std::llabs(pos(*eva_player) - 20'000) < 500;
      },
      30s))
      << where();

  // Eva plays: both run on from there.
  eva->send(party::Ctl{Cmd{CmdOp::Play, std::nullopt}});
  ASSERT_TRUE(spin_until([&] { return both(TimelineState::Playing) && pos(*jan_player) > 20'500; }, 30s)) << where();
  ASSERT_TRUE(spin_until([&] { return pos(*eva_player) > 20'500; }, 30s)) << where();

  // Jan seeks ten seconds on with the arrow key: both follow.
  const std::int64_t from = pos(*jan_player);
  QTest::keyClick(native(), Qt::Key_Right);
  ASSERT_TRUE(spin_until(
      [&] {
        return both(TimelineState::Playing) && pos(*jan_player) >= from + 9'000 && pos(*eva_player) >= from + 9'000;
      },
      30s))
      << where();

  // Eva pauses: Jan's player stops too, and his window shows it.
  eva->send(party::Ctl{Cmd{CmdOp::Pause, std::nullopt}});
  ASSERT_TRUE(spin_until([&] { return both(TimelineState::Paused) && !w.playing(); }, 30s)) << where();
  ASSERT_TRUE(spin_until([&] { return ui().sync_state() == "paused"; }, 10s)) << ui().sync_state();
  EXPECT_EQ(ui().sync_label(), "Paused by eva");
  shot("party_journey_3_paused_by_eva");
}

// Eva's room has played past the end of the 60-s title when Jan, watching
// it in the real window, joins: his player goes to the end once and stands
// there, the room is told he is ready, and his overlay does not say
// "Syncing with the room…". Eva's title ended (its play task done, the
// pipeline released); when Jan seeks the room back to 50 s from the page,
// both players play on from there.
TEST_F(PartyJourney, JoiningARoomPastTheEndThenSeekingBack) {
  ui::AppWindow& w = *window;
  using Cmd = party::Ctl::Cmd;
  using party::CmdOp;

  // Eva makes a room of the title she has open and plays its last 1.5 s.
  eva_host->open_title("movie", kMovie, 0);
  ASSERT_TRUE(spin_until([&] { return eva_host->opened.load() || !eva_host->open_error().empty(); }, 60s));
  ASSERT_EQ(eva_host->open_error(), "");
  const player::Status made = rt->block_on(party::create_room(eva, "movie", kMovie));
  ASSERT_TRUE(made.ok()) << made.error().full();
  ASSERT_TRUE(spin_until([&] { return !eva_host->last_view().code.empty() && state(*eva) == TimelineState::Paused; }, 30s));
  eva->send(party::Ctl{Cmd{CmdOp::Seek, 58'500}});
  ASSERT_TRUE(spin_until([&] { auto t = eva->timeline_now(); return t && t->position_ms == 58'500; }, 30s)) << where();
  eva->send(party::Ctl{Cmd{CmdOp::Play, std::nullopt}});
  // Her title ends; the room plays on past it (the hub's clock is this
  // machine's, so the room's position now is plain arithmetic).
  const auto room_now = [&] {
    auto t = eva->timeline_now();
    if (!t || t->state != TimelineState::Playing) return std::int64_t{-1};
    const std::int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<std::int64_t>(t->position_ms) + std::max<std::int64_t>(unix_ms - t->at_server_ms, 0);
  };
  ASSERT_TRUE(spin_until(
      [&] {
        auto task = eva_player->slots().play_task.get();
        return room_now() > 60'500 && task && task->is_finished();
      },
      60s))
      << where() << ", room at " << room_now();

  // Jan watches the title in the window and joins with the code; let in,
  // his player goes to the end and the room hears he is ready.
  w.invoke_open(kMovie, "movie");
  ASSERT_EQ(w.screen(), "player");
  ASSERT_TRUE(spin_until([&] { return (w.playing() && jan->host()->open_title_now()) || w.player_error(); }, 60s))
      << w.player_status();
  ASSERT_FALSE(w.player_error()) << w.player_status();
  ui().invoke_join(eva_host->last_view().code);
  ASSERT_TRUE(spin_until([&] { return eva_host->last_view().lobby.size() == 1; }, 30s));
  ASSERT_TRUE(rt->block_on(party::approve(eva, eva_host->last_view().lobby.at(0).id)).ok());
  const auto jan_ready = [&] {
    for (const party::MemberView& m : eva_host->last_view().members)
      if (!m.is_you && m.state == party::proto::StatusState::Ready) return true;
    return false;
  };
  ASSERT_TRUE(spin_until(
      [&] {
        return ui().in_room() && !ui().pending() && paused(*jan_player) && pos(*jan_player) >= 59'300 && jan_ready() &&
               ui().sync_state().empty();
      },
      60s))
      << where() << ", jan's line \"" << ui().sync_label() << "\"";
  // And stays so: no new generation, the overlay without a sync line.
  const std::uint64_t generations = player::player::PIPELINE_GEN.load();
  spin_for(2s);
  EXPECT_EQ(player::player::PIPELINE_GEN.load(), generations) << "a player was sent somewhere again";
  EXPECT_EQ(ui().sync_state(), "") << ui().sync_label();
  EXPECT_EQ(find("party_header"), nullptr) << "the overlay shows a sync line";
  EXPECT_EQ(state(*jan), TimelineState::Playing);
  shot("party_journey_joined_past_the_end");

  // Jan seeks the room back to 50 s from the page: Eva's ended title plays
  // again, and both run on from there in step.
  w.invoke_seek_to(50.0f);
  ASSERT_TRUE(spin_until(
      [&] { return both(TimelineState::Playing) && pos(*jan_player) > 50'500 && pos(*eva_player) > 50'500; }, 60s))
      << where();
  EXPECT_LT(pos(*eva_player), 59'000) << where();
  shot("party_journey_seeked_back_after_the_end");
}

// Each way a membership can end while the member watches the room's title
// on the player page: the room's last view takes the overlay's room parts
// away first, then the notice why reaches the page as a feed line, and the
// page goes back to the catalogue only when the room itself is gone. Eva
// hosts; Jan, the app's user in the real window, is the member. One fresh
// window, service and room per ending and language.
enum class How { Declined, NoAnswer, Kicked, Closed, Expired };
struct Ending {
  const char* name;
  How how;
  const char* en;
  const char* cs;
  bool room_gone;  // the page then leaves the player
};
constexpr Ending kEndings[] = {
    {"declined", How::Declined, "The host declined your request", "Hostitel žádost zamítl", false},
    {"no_answer", How::NoAnswer, "The host did not answer", "Hostitel neodpověděl", false},
    {"kicked", How::Kicked, "The host removed you from the room", "Hostitel vás z místnosti odebral", true},
    {"closed", How::Closed, "The room was closed", "Místnost byla ukončena", true},
    {"expired", How::Expired, "The room expired", "Místnost vypršela", true},
};

class PartyEnding : public PartyJourney, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(PartyEnding, SaysWhyOnThePlayerPage) {
  ui::AppWindow& w = *window;
  const Ending& e = kEndings[std::get<0>(GetParam())];
  const bool czech = std::get<1>(GetParam());
  const std::string want = czech ? e.cs : e.en;
  b->ui_lang.set(czech ? "cs" : "en");
  w.i18n().set_lang(czech ? "cs" : "en");

  // The line with that text, shown in the player page's overlay.
  auto line_shown = [&](const std::string& text) {
    if (w.screen() != "player") return false;
    for (QQuickItem* t : all("party_feed_text", find("party_overlay")))
      if (t->property("text").toString().toStdString() == text) return true;
    return false;
  };

  // Jan watches the title.
  w.invoke_open(kMovie, "movie");
  ASSERT_EQ(w.screen(), "player");
  ASSERT_TRUE(spin_until([&] { return (w.playing() && jan->host()->open_title_now()) || w.player_error(); }, 60s))
      << w.player_status();
  ASSERT_FALSE(w.player_error()) << w.player_status();

  // The line is looked for as soon as it is added, so a loaded machine
  // cannot let the page leave the player before the look.
  bool seen = false;
  struct Watch {
    QMetaObject::Connection c;
    ~Watch() { QObject::disconnect(c); }
  } watch{QObject::connect(&ui().feed_model(), &QAbstractItemModel::rowsInserted,
                           [&] { seen = seen || (!ui().in_room() && line_shown(want)); })};

  // Eva's room; Jan asks to join from the window and waits in her lobby
  // (unanswered, for 1.5 s).
  if (e.how == How::NoAnswer)
    ASSERT_TRUE(svc->admin_request("POST", "/party/config", R"({"lobby_timeout_ms":1500})").ok());
  const player::Status made = rt->block_on(party::create_room(eva, "movie", kMovie));
  ASSERT_TRUE(made.ok()) << made.error().full();
  ASSERT_TRUE(spin_until([&] { return !eva_host->last_view().code.empty(); }, 30s));
  const std::string room_id = eva->room_id().value_or("");
  ui().invoke_join(eva_host->last_view().code);
  std::string jan_id;
  if (e.how != How::NoAnswer) {
    ASSERT_TRUE(spin_until([&] { return eva_host->last_view().lobby.size() == 1; }, 30s));
    ASSERT_TRUE(spin_until([&] { return ui().in_room() && ui().pending(); }, 30s));
    jan_id = eva_host->last_view().lobby.at(0).id;
  }
  if (e.room_gone) {
    ASSERT_TRUE(rt->block_on(party::approve(eva, jan_id)).ok());
    ASSERT_TRUE(spin_until([&] { return ui().in_room() && !ui().pending() && ui().members_model().size() == 2; }, 30s));
  }

  // The hub closes only a socket it holds: wait until Jan's is open and,
  // once let in, has reported his player (an admission may reconnect it),
  // as a member would be when the host acts.
  if (e.how != How::NoAnswer) {
    const std::string held = R"("member_id":")" + jan_id + R"(","admitted":)" +
                             (e.room_gone ? R"(true,"status":")" : "false");
    ASSERT_TRUE(spin_until(
        [&] {
          auto sockets = svc->admin_request("GET", "/party/sockets");
          return sockets.ok() && sockets->find(held) != std::string::npos;
        },
        30s));
  }

  switch (e.how) {
    case How::Declined: ASSERT_TRUE(rt->block_on(party::deny(eva, jan_id)).ok()); break;
    case How::NoAnswer: break;
    case How::Kicked: ASSERT_TRUE(rt->block_on(party::kick(eva, jan_id)).ok()); break;
    case How::Closed: rt->block_on(eva->leave(true)); break;
    case How::Expired:
      ASSERT_TRUE(svc->admin_request("POST", "/party/expire", R"({"room_id":")" + room_id + "\"}").ok());
      break;
  }
  ASSERT_TRUE(spin_until([&] { return seen || (!ui().in_room() && line_shown(want)); }, 60s))
      << "no line \"" << want << "\" on the player page; screen " << w.screen() << ", status \"" << ui().status()
      << "\", in room " << ui().in_room() << ", feed rows " << ui().feed_model().size() << ", lines "
      << all("party_feed_text").size();
  EXPECT_EQ(ui().status(), want);
  shot((std::string("party_journey_end_") + e.name + (czech ? "_cs" : "_en")).c_str());
  if (e.room_gone) {
    // The room is gone: the page goes back to where Jan came from.
    EXPECT_TRUE(spin_until([&] { return w.screen() != "player"; }, 60s));
  } else {
    // Still Eva's room: Jan keeps watching.
    EXPECT_EQ(w.screen(), "player");
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, PartyEnding, ::testing::Combine(::testing::Range(0, 5), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& i) {
                           return std::string(kEndings[std::get<0>(i.param)].name) + (std::get<1>(i.param) ? "_cs" : "_en");
                         });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  playback::testing::log_to_stderr(player::log::Level::Info);
  return playback::testing::run_on_shared_gpu(
      argc, argv, {.media = "--lipsync", .keep_given_media = true, .drop_display = true});
}
