// The ALSA stream through PulseAudio's null sink (run under qm-env --audio-null).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "renderers/audio/audio_renderer.h"
#include "rt/runtime.h"
#include "rt/timeout.h"

namespace player::renderers::audio {
namespace {

using namespace std::chrono_literals;

std::vector<float> tone(size_t frames, uint16_t ch) {
  std::vector<float> v(frames * ch, 0.25f);
  return v;
}

// A bound only against a hang: a loaded machine may take long.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 120s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(AlsaOutput, OpensDefaultAndPlaysAtRealTimeWhileUnpaused) {
  rt::Runtime rt(1);
  auto r = AudioRenderer::create();
  ASSERT_FALSE(r->is_silent_sink());
  EXPECT_EQ(r->sample_rate(), 48000u);
  EXPECT_EQ(r->channels(), 2);
  const size_t frames = r->sample_rate() / 50;
  for (int i = 0; i < 90; ++i) rt.block_on(r->put_samples_raw(tone(frames, r->channels())));  // 1.8 s
  ASSERT_TRUE(eventually([&] { return r->debug_output().rfind("ALSA", 0) == 0; })) << r->debug_output();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r->played_since_flush_ms(), 0u);  // paused: silence, nothing consumed
  r->set_paused(false);
  ASSERT_TRUE(eventually([&] { return r->played_ms().value_or(0) > 0; }));
  auto p0 = *r->played_ms();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1000ms);
  auto played = *r->played_ms() - p0;
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NEAR(static_cast<double>(played), static_cast<double>(wall), wall * 0.05 + 40);
  EXPECT_GT(r->output_latency_ms(), 0u);
  EXPECT_LE(r->output_latency_ms(), 1000u);
  r->set_paused(true);
  std::this_thread::sleep_for(100ms);
  auto held = *r->played_since_flush_ms();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(*r->played_since_flush_ms(), held);
  r->flush();
  r->set_paused(false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r->played_since_flush_ms(), 0u);  // pre-flush chunks never play
  EXPECT_EQ(r->clock_epoch(), 0u);
}

// Streams the sound server is playing for anyone.
int server_streams() {
  FILE* p = popen("pactl list short sink-inputs 2>/dev/null", "r");
  if (!p) return -1;
  int n = 0;
  char line[512];
  while (std::fgets(line, sizeof line, p)) ++n;
  return pclose(p) == 0 ? n : -1;
}

TEST(AlsaOutput, NoStreamWhileNothingPlaysOneForPlaybackClosedWhenPausedLong) {
  rt::Runtime rt(1);
  auto r = AudioRenderer::create();
  ASSERT_FALSE(r->is_silent_sink());
  std::this_thread::sleep_for(500ms);  // long enough for an eager output to have opened
  EXPECT_FALSE(r->stream_open());
  EXPECT_EQ(server_streams(), 0);
  EXPECT_EQ(r->debug_output().rfind("opening", 0), 0u) << r->debug_output();

  // Pre-roll queued while still paused brings the stream up before the un-pause.
  const size_t frames = r->sample_rate() / 50;
  for (int i = 0; i < 50; ++i) rt.block_on(r->put_samples_raw(tone(frames, r->channels())));  // 1 s
  ASSERT_TRUE(eventually([&] { return r->stream_open(); }));
  // The server lists the stream a moment after the device opened it.
  EXPECT_TRUE(eventually([&] { return server_streams() == 1; })) << server_streams();
  r->set_paused(false);
  ASSERT_TRUE(eventually([&] { return r->played_since_flush_ms().value_or(0) > 100; }));

  // Paused by the user: the stream goes once the pause has lasted, what was
  // played stays, and the line still names the device.
  r->set_paused(true);
  ASSERT_TRUE(eventually([&] { return r->output_idle(); }));
  EXPECT_FALSE(r->stream_open());
  EXPECT_TRUE(eventually([&] { return server_streams() == 0; })) << server_streams();
  const uint64_t held = *r->played_since_flush_ms();
  EXPECT_EQ(r->debug_output().rfind("ALSA", 0), 0u) << r->debug_output();

  // Resumed: the rest of the queued second plays on the reopened stream, in
  // the same generation and epoch (closing for idleness is no death).
  // Seen while it plays: on a loaded machine the check may come only after
  // the rest has played and the idle stream has gone again.
  r->set_paused(false);
  bool reopened = false;
  ASSERT_TRUE(eventually([&] {
    reopened = reopened || r->stream_open();
    return r->played_since_flush_ms().value_or(0) > held + 100;
  }));
  EXPECT_TRUE(reopened);
  EXPECT_EQ(r->clock_epoch(), 0u);
}

// After a long pause the output is parked while the old generation's chunks
// fill the channel; a flush and the next generation's pre-roll must still get
// through without an un-pause.
TEST(AlsaOutput, ParkedOutputNeverHoldsUpTheNextGeneration) {
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent sink" : "ALSA");
    rt::Runtime rt(1);
    auto r = silent ? AudioRenderer::create_silent() : AudioRenderer::create();
    const size_t frames = r->sample_rate() / 50;
    for (size_t i = 0; i < kChunkCapacity; ++i) rt.block_on(r->put_samples_raw(tone(frames, r->channels())));
    ASSERT_TRUE(eventually([&] { return r->output_idle(); }));
    r->flush();
    for (int i = 0; i < 10; ++i) {
      auto sent = rt.block_on(rt::timeout(60s, r->put_samples_raw(tone(frames, r->channels()))));
      ASSERT_TRUE(sent) << "chunk " << i << " of the new generation was held up";
    }
    EXPECT_EQ(r->played_since_flush_ms(), 0u);
    r->set_paused(false);
    ASSERT_TRUE(eventually([&] { return r->played_since_flush_ms().value_or(0) > 0; }));
  }
}

}  // namespace
}  // namespace player::renderers::audio

namespace player::renderers::audio {
namespace {

// A PulseAudio of the test's own, so it can be killed and restarted.
class OwnPulse {
 public:
  explicit OwnPulse(std::string dir) : dir_(std::move(dir)) {}
  ~OwnPulse() { kill(); }
  bool start() {
    std::string mk = "mkdir -p " + dir_ + " && chmod 700 " + dir_;
    if (std::system(mk.c_str()) != 0) return false;
    std::string cmd = "PULSE_RUNTIME_PATH=" + dir_ +
                      " pulseaudio -n --daemonize=no --use-pid-file=no --system=no --exit-idle-time=-1"
                      " --load='module-null-sink sink_name=own_null'"
                      " --load='module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native'"
                      " >" + dir_ + "/log 2>&1 & echo $! >" + dir_ + "/pid";
    if (std::system(cmd.c_str()) != 0) return false;
    std::string wait = "for i in $(seq 100); do PULSE_SERVER=unix:" + dir_ +
                       "/native pactl info >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1";
    return std::system(wait.c_str()) == 0;
  }
  void kill() {
    std::string cmd = "[ -f " + dir_ + "/pid ] && kill -KILL $(cat " + dir_ + "/pid) 2>/dev/null; rm -f " + dir_ + "/pid";
    (void)std::system(cmd.c_str());
    std::this_thread::sleep_for(100ms);
  }
  std::string server() const { return "unix:" + dir_ + "/native"; }

 private:
  std::string dir_;
};

TEST(AlsaOutput, KilledServerIsRebuiltWithANewEpoch) {
  char tmpl[] = "/tmp/qm-pulse-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  OwnPulse pulse(std::string(tmpl) + "/p");
  ASSERT_TRUE(pulse.start());
  setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  auto r = AudioRenderer::create();
  ASSERT_FALSE(r->is_silent_sink());
  r->set_paused(false);
  ASSERT_TRUE(eventually([&] { return r->debug_output().rfind("ALSA", 0) == 0; }));
  ASSERT_TRUE(eventually([&] { return r->played_ms().value_or(0) == 0 && r->output_latency_ms() > 0; }));
  EXPECT_EQ(r->clock_epoch(), 0u);
  pulse.kill();
  std::this_thread::sleep_for(2500ms);  // dead, and at least one failed reopen
  EXPECT_NE(r->debug_output().find("ALSA"), std::string::npos);
  EXPECT_EQ(r->clock_epoch(), 0u);
  ASSERT_TRUE(pulse.start());
  EXPECT_TRUE(eventually([&] { return r->clock_epoch() == 1u; })) << r->debug_output();
  r.reset();  // joins the threads
  pulse.kill();
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace player::renderers::audio
