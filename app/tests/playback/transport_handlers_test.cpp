// The transport handlers over a recording player and a recording party.
#include <gtest/gtest.h>

#include <limits>

#include <boost/asio/io_context.hpp>

#include "playback/transport.h"
#include "support/run_io.h"

namespace {

using namespace std::chrono_literals;
// Infinity and NaN stand in for the inputs a plain comparison or cast mishandles: NaN compares
// false with everything, and converting either to an integer is undefined in C++.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The player's transport with the engine's level-triggered hold.
struct RecordingPlayer : transport::TransportPlayer {
  bool held = false;
  // Counts every user pause and resume, including those that find the hold already in the wanted
  // state.
  uint64_t generation = 0;
  std::vector<std::string> calls;
  // Two separate positions, so a test can tell which one a seek is based on: seeks in a room start
  // from `clock_ms`, local ones from `last_ms`.
  uint64_t clock_ms = 0, last_ms = 0;
  // Returns whether the hold changed, and logs only then. A pause on top of an existing hold adds
  // to `generation` but not to `calls`.
  bool pause_by_user() override {
    ++generation;
    const bool changed = !held;
    held = true;
    if (changed) calls.push_back("audio paused, Paused posted");
    return changed;
  }
  bool resume_by_user() override {
    ++generation;
    const bool changed = held;
    held = false;
    if (changed) calls.push_back("audio resumed, waiters woken");
    return changed;
  }
  // Logged in nanoseconds, so one second reads "seek 1000000000".
  void seek(std::chrono::nanoseconds p) override { calls.push_back("seek " + std::to_string(p.count())); }
  uint64_t clock_position_ms() const override { return clock_ms; }
  uint64_t last_position_ms() const override { return last_ms; }
  void set_volume(float v) override { calls.push_back("volume " + std::to_string(v)); }
  void resize(uint32_t w, uint32_t h) override { calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h)); }
};

struct RecordingParty : party::Party {
  bool on = true;
  // Empty means the room has no timeline yet, which is a case of its own for the play button.
  std::optional<party::TimelineState> state;
  std::vector<party::Ctl> sent;
  bool active() const override { return on; }
  void send(party::Ctl c) override { sent.push_back(std::move(c)); }
  // This and next_episode() finish at once without recording anything; the tests look only at what
  // goes through send().
  player::rt::Task<void> leave() override { co_return; }
  player::rt::Task<void> next_episode(int32_t) override { co_return; }
  std::optional<party::TimelineState> timeline() const override { return state; }
};

struct Fixture {
  // The title lasts 600 s and stands at 300 s, the figures behind the clamped values in the seek
  // tests. The callback and the pointers in `d` refer to this object's own members, so a Fixture
  // must not be copied or moved.
  Fixture() {
    auto [tx, r] = player::rt::unbounded_channel<backend::ProgressMsg>();
    rx.emplace(std::move(r));
    cells = std::make_unique<backend::Backend>();
    cells->progress_tx = std::make_shared<backend::ProgressSender>(std::move(tx));
    cells->playing_item.set(progress::Item{"movie", 5});
    cells->audio_volume.set(0.8f);
    cells->duration_ms = 600'000;
    cells->position_ms = 300'000;
    d.player = &player;
    d.b = cells.get();
    d.keep_awake = [this](bool on) { keep_awake.push_back(on); };
  }
  // The deleter does nothing because `room` is a member of the fixture; the default one would try
  // to free memory that was never allocated on its own.
  void join_party() { cells->party_cell.set(std::shared_ptr<party::Party>(&room, [](party::Party*) {})); }
  // Empties the channel and counts the progress reports in it. Other messages are dropped as well,
  // and a second call counts only what has arrived since the first.
  size_t reports() {
    size_t n = 0;
    while (auto m = rx->try_recv()) n += std::holds_alternative<progress::Report>(m->body);
    return n;
  }
  std::optional<backend::ProgressReceiver> rx;
  std::unique_ptr<backend::Backend> cells;
  RecordingPlayer player;
  RecordingParty room;
  std::vector<bool> keep_awake;
  transport::Deps d;
};

TEST(TransportHandlers, PauseAndResume) {
  Fixture f;
  f.cells->is_playing = true;
  // The result is the new playing state: false after a pause, true after a resume.
  EXPECT_EQ(transport::toggle_play(f.d), false);
  EXPECT_EQ(transport::toggle_play(f.d), true);
  EXPECT_EQ(f.player.calls, (std::vector<std::string>{"audio paused, Paused posted", "audio resumed, waiters woken"}));
  EXPECT_EQ(f.keep_awake, (std::vector<bool>{false, true}));
  // Two toggles, one report: pausing saves the position and resuming does not.
  EXPECT_EQ(f.reports(), 1u);

  // Already held (a subtitle hold): no second pause of the output, the position is still saved.
  f.player.calls.clear();
  // The hold is set while `is_playing` is still true. The toggle goes by `is_playing`, so this is
  // a pause and not a resume.
  f.player.held = true;
  f.cells->position_ms = 400'000;
  EXPECT_EQ(transport::toggle_play(f.d), false);
  EXPECT_TRUE(f.player.calls.empty());
  EXPECT_EQ(f.reports(), 1u);
  EXPECT_FALSE(f.cells->is_playing);
  // Resume while not held: nothing is woken, the state still flips.
  f.player.held = false;
  EXPECT_EQ(transport::toggle_play(f.d), true);
  EXPECT_TRUE(f.player.calls.empty());
  EXPECT_EQ(f.player.generation, 4u);  // every user pause or resume cancels a delayed resume
}

TEST(TransportHandlers, PartyTakesPlayPauseAndSeeks) {
  Fixture f;
  f.join_party();
  f.cells->is_playing = true;
  using TS = party::TimelineState;
  // The command follows from the room's state, not from `is_playing`, which stays true throughout.
  // Preparing counts as playing, so the button pauses; with no timeline it plays.
  struct Row {
    std::optional<TS> state;
    party::CmdOp op;
  } rows[] = {{std::nullopt, party::CmdOp::Play}, {TS::Playing, party::CmdOp::Pause},
              {TS::Preparing, party::CmdOp::Pause}, {TS::Paused, party::CmdOp::Play}};
  for (const auto& r : rows) {
    f.room.state = r.state;
    // No value means nothing changed here: the command was sent and the local state waits for the
    // room.
    EXPECT_EQ(transport::toggle_play(f.d), std::nullopt);
    EXPECT_EQ(f.room.sent.back(), (party::Ctl{party::Ctl::Cmd{r.op, std::nullopt}}));
  }
  EXPECT_TRUE(f.cells->is_playing);  // the room decides
  EXPECT_TRUE(f.keep_awake.empty());
  transport::seek_to(f.d, -4.0f);
  EXPECT_EQ(f.room.sent.back(), (party::Ctl{party::Ctl::Cmd{party::CmdOp::Seek, 0}}));
  // 4 s on the clock plus 10 s gives the 14,000 ms sent to the room; the 300 s in the back end's
  // copy plays no part.
  f.player.clock_ms = 4'000;
  transport::seek_rel(f.d, 10.0f);
  EXPECT_EQ(f.room.sent.back(), (party::Ctl{party::Ctl::Cmd{party::CmdOp::Seek, 14'000}}));
  EXPECT_TRUE(f.player.calls.empty());
  // An inactive party is no party.
  f.room.on = false;
  transport::seek_to(f.d, 1.0f);
  EXPECT_EQ(f.player.calls.back(), "seek 1000000000");
}

// Seeks in a room go to the room within the title, as the local ones do;
// the local player and the back end's copy are left alone.
TEST(TransportHandlers, PartySeeksStayInTheTitle) {
  Fixture f;
  f.join_party();
  // 10 s before the end, so +30 s would reach 620 s and is cut to 600 s, while -90 s fits and
  // gives 500 s. NaN means 0 for an absolute seek but no movement for a relative one, hence 590 s.
  f.player.clock_ms = 590'000;
  struct Row {
    bool relative;
    float secs;
    uint64_t sent;
  } rows[] = {{false, kNaN, 0},         {false, -1.0f, 0},       {false, kInf, 600'000},
              {true, kInf, 600'000},    {true, 30.0f, 600'000},  {true, -kInf, 0},
              {true, kNaN, 590'000},    {true, -90.0f, 500'000}};
  for (const auto& r : rows) {
    if (r.relative) {
      transport::seek_rel(f.d, r.secs);
    } else {
      transport::seek_to(f.d, r.secs);
    }
    EXPECT_EQ(f.room.sent.back(), (party::Ctl{party::Ctl::Cmd{party::CmdOp::Seek, r.sent}}))
        << (r.relative ? "seek_rel " : "seek_to ") << r.secs;
  }
  EXPECT_TRUE(f.player.calls.empty());
  EXPECT_EQ(f.cells->position_ms, 300'000u);
}

TEST(TransportHandlers, SeeksStayInRange) {
  Fixture f;
  struct Row {
    float secs;
    const char* call;
    uint64_t pos;
  } rows[] = {{-1.0f, "seek 0", 0},
              {kNaN, "seek 0", 0},
              {kInf, "seek 600000000000", 600'000},
              {1e30f, "seek 600000000000", 600'000},
              {42.5f, "seek 42500000000", 42'500}};
  // Each row checks both results of one seek: the player's target in nanoseconds and the back
  // end's position in milliseconds. For 1e30 the limit has to apply before the conversion, since
  // that number fits no integer type.
  for (const auto& r : rows) {
    transport::seek_to(f.d, r.secs);
    EXPECT_EQ(f.player.calls.back(), r.call) << r.secs;
    EXPECT_EQ(f.cells->position_ms, r.pos) << r.secs;
  }
  // -10 s at 4 s; +10 s 3 s before the end.
  f.player.last_ms = 4'000;
  f.cells->position_ms = 4'000;
  transport::seek_rel(f.d, -10.0f);
  EXPECT_EQ(f.player.calls.back(), "seek 0");
  EXPECT_EQ(f.cells->position_ms, 0u);
  f.player.last_ms = 597'000;
  f.cells->position_ms = 597'000;
  transport::seek_rel(f.d, 10.0f);
  // 597 s plus 10 s goes to the player as 607 s; only the back end's copy is held to the length of
  // the title.
  EXPECT_EQ(f.player.calls.back(), "seek 607000000000");
  EXPECT_EQ(f.cells->position_ms, 600'000u);
  transport::seek_rel(f.d, kNaN);
  // NaN counts as no movement. The target is 597 s although `position_ms` is now 600 s, which
  // shows that the base is the player's last position.
  EXPECT_EQ(f.player.calls.back(), "seek 597000000000");
}

TEST(TransportHandlers, VolumeMuteFullscreenAndSize) {
  Fixture f;
  f.cells->audio_muted = true;
  // Returns the volume that was applied. NaN is refused with no value, and 3.0 is cut to 1.0.
  EXPECT_EQ(transport::set_volume(f.d, 0.5f), 0.5f);
  EXPECT_FALSE(f.cells->audio_muted);  // setting the volume unmutes
  EXPECT_EQ(transport::set_volume(f.d, kNaN), std::nullopt);
  EXPECT_EQ(transport::set_volume(f.d, 3.0f), 1.0f);
  EXPECT_EQ(transport::set_volume(f.d, 0.25f), 0.25f);
  EXPECT_TRUE(transport::toggle_mute(f.d));
  // Muting sends zero to the player but leaves `audio_volume` alone, which is why unmuting can
  // bring back 0.25 without rounding.
  EXPECT_EQ(f.player.calls.back(), "volume 0.000000");
  EXPECT_FALSE(transport::toggle_mute(f.d));
  EXPECT_EQ(f.player.calls.back(), "volume 0.250000");  // exactly the kept volume
  EXPECT_EQ(f.cells->audio_volume.get(), 0.25f);

  EXPECT_TRUE(transport::toggle_fullscreen(f.d));
  EXPECT_FALSE(transport::toggle_fullscreen(f.d));

  // Sizes are multiplied by the window's scale and kept between 1 and the largest 32-bit value: 0,
  // negative and NaN become 1, 1e12 becomes 4294967295, and 640x360 at 1.5 becomes 960x540.
  transport::video_size_changed(f.d, 0, -3, 2.0);
  EXPECT_EQ(f.player.calls.back(), "resize 1x1");
  transport::video_size_changed(f.d, kNaN, 1e12f, 1.0);
  EXPECT_EQ(f.player.calls.back(), "resize 1x4294967295");
  transport::video_size_changed(f.d, 640, 360, 1.5);
  EXPECT_EQ(f.player.calls.back(), "resize 960x540");
  // The count is compared because a repeated resize would log the same text as the call before it.
  const size_t n = f.player.calls.size();
  transport::video_size_changed(f.d, 640, 360, std::nullopt);  // the window is gone
  EXPECT_EQ(f.player.calls.size(), n);
}

TEST(TransportHandlers, FastMuteTogglesLeaveTheLastState) {
  Fixture f;
  boost::asio::io_context io;
  auto state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  std::vector<bool> saved;
  // Keeps the muted flag of every state handed over for saving, in order, so both the number of
  // saves and the last value can be checked.
  prefs_io::PrefWriter w(io.get_executor(), state, [&](const AppState& s) {
    saved.push_back(s.preferred_muted);
    return player::ok_status();
  });
  f.d.prefs = &w;
  // An odd number of toggles ends muted. The loop does not run `io`, so the changes pile up in the
  // writer until the flush works through them.
  for (int i = 0; i < 101; ++i) transport::toggle_mute(f.d);
  run_task(io, w.flush());
  // One save for each toggle: changes are applied in order and not merged.
  ASSERT_EQ(saved.size(), 101u);
  EXPECT_TRUE(saved.back());
  EXPECT_TRUE((*state->try_lock())->preferred_muted);
}

}  // namespace
