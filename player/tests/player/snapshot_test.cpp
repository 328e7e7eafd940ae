// Debug snapshot: filling from a handle, heads-up lines and JSON (goldens),
// and random bytes in every text.
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_sinks.h"
#include "player/debug_snapshot.h"
#include "player/player.h"
#include "rt/runtime.h"
#include "utils/json.h"
#include "utils/utf8.h"

namespace player::player {
namespace {

using namespace std::chrono_literals;

// These tests check the debug snapshot at both ends: how a player fills it from its slots,
// statistics and sinks, and how it is rendered as heads-up lines and as JSON. The rendering tests
// start from a snapshot filled by hand and compare with exact text, so a change in spacing, field
// order or rounding fails them. The fixture tests take theirs from a real player on fake sinks,
// first untouched and then with values written straight into its shared state. The text has twelve
// fixed lines followed by the newest events, and lines(n) limits only the events.
const char* const kPipelineZero =
    "{\"buffer_ahead_ms\":0,\"segment\":0,\"segments_downloaded\":0,\"queued\":0,\"capacity\":0,"
    "\"last_segment_kib\":0,\"last_segment_download_ms\":0,\"last_segment_media_ms\":0,\"retries\":0}";

// The members depend on each other in declaration order: the network scope needs the runtime's
// executor, and the player needs the network context and both sinks. Destruction runs in reverse,
// so the player goes first and the runtime outlives everything built on it.
class SnapshotTest : public ::testing::Test {
 protected:
  rt::Runtime rt{2, 1};
  net::NetScope net{rt.executor()};
  std::shared_ptr<test::FixedVideoSink> video = std::make_shared<test::FixedVideoSink>();
  std::shared_ptr<test::FixedAudioSink> audio = std::make_shared<test::FixedAudioSink>();
  Player player = Player::from_renderers(net.context(), video, audio);
};

TEST_F(SnapshotTest, FreshPlayerLinesAndJson) {
  auto snap = player.debug_snapshot();
  snap.uptime_s = 0;  // the real clock moved on a little
  // Absent values print as "-" or "?" and empty texts as nothing, which is why the second line
  // ends in blanks.
  std::vector<std::string> want = {
      "playing  0:00 / 0:00  up 0s",
      "V 0x0  0.0 Mb/s  repr -  ",
      "V out Vulkan Vulkan  surface 1280x720 - -",
      "V buf 0.0s  seg #0 (0 done)  queue 0/0  last 0 KiB in 0 ms / 0 ms media",
      "V frames 0  drop 0  late 0  prepare 0 ms  boundary stalls 0 (last 0 ms)",
      "V render gap max 0 ms  judder 0  int <25 0  25-41 0  42-58 0  >58 0",
      "A  ?ch 0 Hz  decoder ?ch  repr -  underruns 0",
      "A out ALSA \"null\"  2 ch 48000 Hz  latency 0 ms  paused",
      "A buf 0.0s  seg #0 (0 done)  queue 0/0  last 0 KiB in 0 ms / 0 ms media",
      "sync drift - (max 0 ms)  clock wall (fallbacks 0)  behind real time 0 (max 0 ms)  out latency 0 ms",
      "net 0.0 Mb/s  total 0.0 MiB  stall 0 ms   abr Manual / Adaptive  target 30s",
      "session stalls 0 (0 ms)  pipeline retries 0  audio output rebuilds 0",
  };
  EXPECT_EQ(snap.lines(0), want);
  // Five events are allowed but a fresh player has just one, its "idle" entry, so 12 + 1 = 13
  // lines come back.
  auto with_idle = snap.lines(5);
  ASSERT_EQ(with_idle.size(), 13u);
  EXPECT_EQ(with_idle[12], "   0.0s  0:00 event    idle");

  // Absent optionals become null, while empty texts stay as empty strings. The zeroed pipeline
  // object appears twice, once under video and once under audio. The uptime of 0.0 matches only
  // because it was overwritten above.
  std::string json = std::string("{\"state\":\"playing\",\"position_ms\":0,\"duration_ms\":0,\"uptime_s\":0.0,") +
                     "\"video\":{\"decoder\":\"\",\"output\":\"Vulkan Vulkan  surface 1280x720 - -\","
                     "\"representation\":null,\"codec\":\"\",\"width\":0,\"height\":0,\"bandwidth_bps\":0,"
                     "\"frames_decoded\":0,\"frames_dropped\":0,\"frames_late\":0,\"last_prepare_ms\":0,"
                     "\"boundary_stalls\":0,\"boundary_stall_last_ms\":0,\"render_gap_max_ms\":0,"
                     "\"judder_frames\":0,\"interval_hist\":[0,0,0,0],\"pipeline\":" +
                     kPipelineZero +
                     ",\"present\":null},"
                     "\"audio\":{\"representation\":null,\"codec\":\"\",\"channels\":null,\"decoder_channels\":null,"
                     "\"sample_rate\":0,\"passthrough\":false,"
                     "\"output\":\"ALSA \\\"null\\\"  2 ch 48000 Hz  latency 0 ms  paused\",\"underruns\":0,"
                     "\"peak_db\":null,\"pipeline\":" +
                     kPipelineZero +
                     "},"
                     "\"sync\":{\"av_drift_ms\":null,\"av_drift_max_ms\":0,\"clock\":\"wall\","
                     "\"clock_wall_fallbacks\":0,\"runs_behind_real_time\":0,\"behind_real_time_max_ms\":0,"
                     "\"output_latency_ms\":0},"
                     "\"network\":{\"bandwidth_bps\":0,\"bytes_total\":0,\"net_stall_ms\":0},"
                     "\"abr\":{\"strategy\":\"Manual\",\"profile\":\"Adaptive\",\"last_switch_s_ago\":null,"
                     "\"buffer_target_s\":30},"
                     "\"session\":{\"stall_events\":0,\"stall_ms_total\":0,\"pipeline_retries\":0,"
                     "\"audio_output_rebuilds\":0},"
                     "\"events\":[{\"t_s\":0.0,\"position_ms\":0,\"kind\":\"event\",\"text\":\"idle\"}]}";
  EXPECT_EQ(snap.to_json(), json);
}

// Builds a snapshot without a player. Neighbouring fields mostly get different numbers, so two
// fields swapped in the output would show up in the goldens. Changing a value here means changing
// the expected lines and the expected JSON together.
DebugSnapshot full_snapshot() {
  DebugSnapshot s;
  s.state = "buffering";
  // This is 3,725,999 ms: the lines cut it to 62:05 without rounding up, and the JSON keeps the
  // full number.
  s.position_ms = 62 * 60'000 + 5'000 + 999;
  s.duration_ms = 59'999;
  s.uptime_s = 754.4;
  s.video.decoder = "hevc_vaapi";
  // An empty output prints as "V out -" in the lines but stays an empty string in the JSON.
  s.video.output = "";
  s.video.representation = 4;
  s.video.codec = "hvc1.2.4.L150.90";
  s.video.width = 1920;
  s.video.height = 1080;
  s.video.bandwidth_bps = 6'240'000;
  s.video.frames_decoded = 1000;
  s.video.frames_dropped = 3;
  s.video.frames_late = 7;
  s.video.last_prepare_ms = 12;
  s.video.boundary_stalls = 1;
  s.video.boundary_stall_last_ms = 80;
  s.video.render_gap_max_ms = 61;
  s.video.judder_frames = 9;
  s.video.interval_hist = {1, 900, 90, 9};
  // Positional, in the order of the JSON keys: buffer ahead, segment, segments downloaded, queued,
  // capacity, KiB, download ms, media ms, retries. The negative buffer must keep its sign and
  // prints as -1.5s.
  s.video.pipeline = {-1500, 41, 42, 3, 5, 2048, 310, 4004, 2};
  s.audio.representation = 2;
  s.audio.codec = "ec-3 (Atmos JOC)";
  s.audio.channels = 6;
  s.audio.decoder_channels = 6;
  s.audio.sample_rate = 48'000;
  s.audio.output = "ALSA \"pulse\"  6 ch 48000 Hz  latency 21 ms";
  // JSON has no infinity, so the second peak must come out as null: [-3.5,null].
  s.audio.peak_db = std::make_pair(-3.5f, -std::numeric_limits<float>::infinity());
  s.audio.pipeline = {2500, 7, 8, 1, 5, 96, 20, 2000, 0};
  s.sync.av_drift_ms = -12;
  s.sync.av_drift_max_ms = 40;
  s.sync.clock = "audio";
  s.sync.clock_wall_fallbacks = 1;
  s.sync.runs_behind_real_time = 2;
  s.sync.behind_real_time_max_ms = 5012;
  s.sync.output_latency_ms = 21;
  // The total is 10,590,618 bytes, which is 10.1 MiB when divided by 1,048,576; the bandwidth uses
  // decimal units, so 7,360,000 prints as 7.4 Mb/s.
  s.network = {7'360'000, 10'485'760 + 104'858, 15};
  // The 4.4 s since the last switch prints as "4s ago" in the lines and stays 4.4 in the JSON.
  s.abr = {"BandwidthEwma { safety_factor: 1.25 }", "Adaptive", 4.4, 60};
  s.session = {1, 250, 2, 1};
  for (int i = 0; i < 5; ++i) {
    // Entries are 0.1 s apart except the last, which jumps to 100.4 s to fill the padded time
    // column. Positions step by 61 s, giving 0:00, 1:01, 2:02 and so on, and the kinds alternate
    // to show that the shorter one is padded.
    s.events.push_back({0.1 * i + 100.0 * (i == 4), static_cast<uint64_t>(i) * 61'000, i % 2 ? "pipeline" : "event",
                        "entry " + std::to_string(i)});
  }
  return s;
}

TEST(SnapshotLines, FullSnapshotGolden) {
  auto s = full_snapshot();
  // The "last switch" text has no comma before it, so it joins the "net" literal above it and the
  // two make one line.
  std::vector<std::string> want = {
      "buffering  62:05 / 0:59  up 754s",
      "V 1920x1080 hvc1.2.4.L150.90 6.2 Mb/s  repr 4  hevc_vaapi",
      "V out -",
      "V buf -1.5s  seg #41 (42 done)  queue 3/5  last 2048 KiB in 310 ms / 4004 ms media  retries 2",
      "V frames 1000  drop 3  late 7  prepare 12 ms  boundary stalls 1 (last 80 ms)",
      "V render gap max 61 ms  judder 9  int <25 1  25-41 900  42-58 90  >58 9",
      "A ec-3 (Atmos JOC) 6ch 48000 Hz  decoder 6ch  repr 2  underruns 0",
      "A out ALSA \"pulse\"  6 ch 48000 Hz  latency 21 ms",
      "A buf 2.5s  seg #7 (8 done)  queue 1/5  last 96 KiB in 20 ms / 2000 ms media",
      "sync drift -12 ms (max 40 ms)  clock audio (fallbacks 1)  behind real time 2 (max 5012 ms)  out latency 21 ms",
      "net 7.4 Mb/s  total 10.1 MiB  stall 15 ms   abr BandwidthEwma { safety_factor: 1.25 } / Adaptive  target 60s"
      "  last switch 4s ago",
      "session stalls 1 (250 ms)  pipeline retries 2  audio output rebuilds 1",
      "   0.0s  0:00 event    entry 0",
      "   0.1s  1:01 pipeline entry 1",
      "   0.2s  2:02 event    entry 2",
      "   0.3s  3:03 pipeline entry 3",
      " 100.4s  4:04 event    entry 4",
  };
  // Asking for eight events when there are five gives all five, oldest first.
  EXPECT_EQ(s.lines(8), want);
  EXPECT_EQ(s.lines(0).size(), 12u);
  auto two = s.lines(2);
  ASSERT_EQ(two.size(), 14u);
  // A limit of two keeps the newest entries, 3 and 4, still in time order, so the first line after
  // the fixed twelve is entry 3.
  EXPECT_EQ(two[12], "   0.3s  3:03 pipeline entry 3");
}

TEST(SnapshotLines, MinutesAndSeconds) {
  struct Row {
    uint64_t ms;
    const char* text;
  };
  // Milliseconds are cut off, so 59,999 is still 0:59, and minutes are not carried into hours:
  // 36,000,000 ms gives 600:00.
  for (auto r : {Row{0, "0:00"}, Row{59'999, "0:59"}, Row{60'000, "1:00"}, Row{3'725'000, "62:05"},
                 Row{36'000'000, "600:00"}}) {
    EXPECT_EQ(debug::mm_ss(r.ms), r.text);
  }
  DebugPipeline p;
  // The retries suffix is printed only when the count is above zero.
  p.retries = 0;
  EXPECT_EQ(debug::pipeline_line(p).find("retries"), std::string::npos);
}

TEST(SnapshotJson, FullSnapshotGolden) {
  auto s = full_snapshot();
  // One event is enough to fix the shape of an entry and keeps the expected text short.
  s.events.resize(1);
  std::string want =
      "{\"state\":\"buffering\",\"position_ms\":3725999,\"duration_ms\":59999,\"uptime_s\":754.4,"
      "\"video\":{\"decoder\":\"hevc_vaapi\",\"output\":\"\",\"representation\":4,\"codec\":\"hvc1.2.4.L150.90\","
      "\"width\":1920,\"height\":1080,\"bandwidth_bps\":6240000,\"frames_decoded\":1000,\"frames_dropped\":3,"
      "\"frames_late\":7,\"last_prepare_ms\":12,\"boundary_stalls\":1,\"boundary_stall_last_ms\":80,"
      "\"render_gap_max_ms\":61,\"judder_frames\":9,\"interval_hist\":[1,900,90,9],"
      "\"pipeline\":{\"buffer_ahead_ms\":-1500,\"segment\":41,\"segments_downloaded\":42,\"queued\":3,"
      "\"capacity\":5,\"last_segment_kib\":2048,\"last_segment_download_ms\":310,\"last_segment_media_ms\":4004,"
      "\"retries\":2},\"present\":null},"
      "\"audio\":{\"representation\":2,\"codec\":\"ec-3 (Atmos JOC)\",\"channels\":6,\"decoder_channels\":6,"
      "\"sample_rate\":48000,\"passthrough\":false,\"output\":\"ALSA \\\"pulse\\\"  6 ch 48000 Hz  latency 21 ms\","
      "\"underruns\":0,\"peak_db\":[-3.5,null],"
      "\"pipeline\":{\"buffer_ahead_ms\":2500,\"segment\":7,\"segments_downloaded\":8,\"queued\":1,\"capacity\":5,"
      "\"last_segment_kib\":96,\"last_segment_download_ms\":20,\"last_segment_media_ms\":2000,\"retries\":0}},"
      "\"sync\":{\"av_drift_ms\":-12,\"av_drift_max_ms\":40,\"clock\":\"audio\",\"clock_wall_fallbacks\":1,"
      "\"runs_behind_real_time\":2,\"behind_real_time_max_ms\":5012,\"output_latency_ms\":21},"
      "\"network\":{\"bandwidth_bps\":7360000,\"bytes_total\":10590618,\"net_stall_ms\":15},"
      "\"abr\":{\"strategy\":\"BandwidthEwma { safety_factor: 1.25 }\",\"profile\":\"Adaptive\","
      "\"last_switch_s_ago\":4.4,\"buffer_target_s\":60},"
      "\"session\":{\"stall_events\":1,\"stall_ms_total\":250,\"pipeline_retries\":2,\"audio_output_rebuilds\":1},"
      "\"events\":[{\"t_s\":0.0,\"position_ms\":0,\"kind\":\"event\",\"text\":\"entry 0\"}]}";
  EXPECT_EQ(s.to_json(), want);
}

// Every text field gets random bytes; the JSON must still parse with the
// strict reader and every line must be valid UTF-8.
TEST(SnapshotJson, RandomBytesInEveryTextStayValid) {
  // The fixed seed makes each run produce the same bytes, so a failing round can be repeated.
  std::mt19937 rng(1234);
  auto bytes = [&] {
    // Lengths run from 0 to 39, and a byte can take any value, so empty texts, quotes, control
    // characters, NUL and broken UTF-8 sequences can all turn up.
    std::string s(rng() % 40, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    auto s = full_snapshot();
    s.state = bytes();
    s.video.decoder = bytes();
    s.video.output = bytes();
    s.video.codec = bytes();
    s.audio.codec = bytes();
    s.audio.output = bytes();
    s.sync.clock = bytes();
    s.abr.strategy = bytes();
    s.abr.profile = bytes();
    for (auto& e : s.events) e.text = bytes();
    std::string json = s.to_json();
    auto parsed = json::parse(json);
    ASSERT_TRUE(parsed.ok()) << parsed.error().full();
    EXPECT_TRUE(parsed->find("video")->find("present")->is_null());
    // A limit of ten takes in all five events, so their random texts are checked along with the
    // fixed lines.
    for (const auto& l : s.lines(10)) ASSERT_TRUE(utf8::valid(l));
  }
}

// Writes into the player's slots and statistics directly, with no playback running, then checks
// where each value ends up in the snapshot and in a few of its lines.
TEST_F(SnapshotTest, FillsFromTheHandleAndStatistics) {
  auto& sl = player.slots();
  auto& st = *player.stats();
  tracks::Tracks t;
  // Just one nanosecond short of 3,726 s; the snapshot must cut this to 3,725,999 ms rather than
  // round up.
  t.duration = 3725s + 999ms + 999'999ns;
  sl.tracks.set(t);
  tracks::VideoRepresenation v;
  v.id = 4;
  v.codecs = "hvc1.2.4.L150.90";
  v.width = 3840;
  v.height = 2160;
  v.bandwidth = 15'000'000;
  sl.video_representation.set(v);
  tracks::AudioRepresentation a;
  a.id = 9;
  a.codecs = "ec-3";
  // With this flag the snapshot's codec text becomes "ec-3 (Atmos JOC)" instead of the plain
  // "ec-3".
  a.atmos = true;
  a.channels = 6;
  a.audio_sampling_rate = 48'000;
  sl.audio_representation.set(a);
  decoders::DECODER_OUT_CHANNELS = 6;
  st.decoder.set("hevc_vaapi");
  st.frames_decoded = 10;
  st.av_drift_ms = -7;
  st.video_buffer_ahead_ms = -1500;
  st.debug.video.retries = 2;
  st.net_stall_ms = 99;  // the running total is not what the snapshot shows
  st.net_stall_last_ms = 40;
  st.underruns = 3;
  st.runs_behind_real_time = 1;
  st.behind_real_time_max_ms = 5012;
  // Starving audio is what turns the state into "buffering"; clearing it further down gives
  // "playing" again.
  st.audio_starving = true;
  // Stored as a point in time, from which the snapshot works out the seconds that have passed.
  sl.last_switch.set(std::chrono::steady_clock::now() - 4s);
  player.set_abr_strategy(abr::AbrStrategy::bandwidth_ewma(1.25f));
  player.set_buffer_config({60, 60, 268'435'456, 120});
  sl.position_ms->store(3'725'000);
  audio->played = 5;
  audio->peak = std::make_pair(-6.0f, -6.5f);

  auto s = player.debug_snapshot();
  EXPECT_EQ(s.state, "buffering");
  EXPECT_EQ(s.position_ms, 3'725'000u);
  EXPECT_EQ(s.duration_ms, 3'725'999u);
  EXPECT_EQ(s.video.representation, 4u);
  EXPECT_EQ(s.video.width, 3840u);
  EXPECT_EQ(s.video.decoder, "hevc_vaapi");
  EXPECT_EQ(s.audio.codec, "ec-3 (Atmos JOC)");
  EXPECT_EQ(s.audio.decoder_channels, 6u);
  EXPECT_EQ(s.audio.underruns, 3u);
  EXPECT_EQ(s.sync.av_drift_ms, -7);
  EXPECT_EQ(s.sync.clock, "audio");
  EXPECT_EQ(s.sync.runs_behind_real_time, 1u);
  EXPECT_EQ(s.sync.behind_real_time_max_ms, 5012u);
  EXPECT_EQ(s.network.net_stall_ms, 40u);
  EXPECT_EQ(s.abr.strategy, "BandwidthEwma { safety_factor: 1.25 }");
  ASSERT_TRUE(s.abr.last_switch_s_ago);
  // The clock keeps running between the store and the snapshot, so the age is a little over 4 s
  // and needs a tolerance.
  EXPECT_NEAR(*s.abr.last_switch_s_ago, 4.0, 0.15);
  EXPECT_EQ(s.abr.buffer_target_s, 60u);
  auto lines = s.lines(0);
  // Only the first 26 characters are compared, because the uptime that follows comes from the real
  // clock.
  EXPECT_EQ(lines[0].substr(0, 26), "buffering  62:05 / 62:05  ");
  EXPECT_EQ(lines[3].substr(0, 11), "V buf -1.5s");
  // The suffix check shows that the 2 retries from the statistics reach the end of the video
  // buffer line.
  EXPECT_EQ(lines[3].substr(lines[3].size() - 11), "  retries 2");
  EXPECT_EQ(lines[6], "A ec-3 (Atmos JOC) 6ch 48000 Hz  decoder 6ch  repr 9  underruns 3");

  // The audio is still marked as starving here, so this also shows that a hold takes precedence:
  // the state is "paused", not "buffering".
  sl.hold.set();
  EXPECT_EQ(player.debug_snapshot().state, "paused");
  sl.hold.clear();
  st.audio_starving = false;
  EXPECT_EQ(player.debug_snapshot().state, "playing");
  // No representation: no decoder channels either.
  sl.audio_representation.set(std::nullopt);
  EXPECT_FALSE(player.debug_snapshot().audio.decoder_channels);
  // This variable belongs to the decoders namespace and not to the fixture, so it outlives the
  // player and is put back for the tests that follow.
  decoders::DECODER_OUT_CHANNELS = 0;
}

}  // namespace
}  // namespace player::player
