// The audio-output watchdog over the real ALSA output, on a PulseAudio of the
// test's own that the test freezes with SIGSTOP: the freeze rebuilds the
// pipeline once; the next generation, still without sound, gives up with an
// AudioOutput error instead of playing on silently.
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "player/sync/output_watchdog_task.h"
#include "player/sync/starvation.h"
#include "renderers/audio/audio_renderer.h"
#include "rt/runtime.h"
#include "rt/timeout.h"

namespace player::sync {
namespace {

using namespace std::chrono_literals;
using renderers::audio::AudioRenderer;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A PulseAudio with a null sink on a socket of its own.
class OwnPulse {
 public:
  explicit OwnPulse(std::string dir) : dir_(std::move(dir)) {}
  ~OwnPulse() {
    signal(SIGCONT);
    signal(SIGKILL);
  }
  bool start() {
    std::string mk = "mkdir -p " + dir_ + " && chmod 700 " + dir_;
    if (std::system(mk.c_str()) != 0) return false;
    std::string cmd = "PULSE_RUNTIME_PATH=" + dir_ +
                      " pulseaudio -n --daemonize=no --use-pid-file=no --system=no --exit-idle-time=-1"
                      " --load='module-null-sink sink_name=own_null'"
                      " --load='module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native'"
                      " >" + dir_ + "/log 2>&1 & echo $! >" + dir_ + "/pid";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream(dir_ + "/pid") >> pid_;
    std::string wait = "for i in $(seq 100); do PULSE_SERVER=unix:" + dir_ +
                       "/native pactl info >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1";
    return pid_ > 0 && std::system(wait.c_str()) == 0;
  }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string server() const { return "unix:" + dir_ + "/native"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// One generation's watchdog inputs, as the play task hands them over.
struct Generation {
  std::shared_ptr<player::StopSignal> stop = std::make_shared<player::StopSignal>();
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
};

TEST(OutputWatchdogOnDevice, FrozenServerRebuildsOnceThenGivesUp) {
  char tmpl[] = "/tmp/qm-pulse-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  OwnPulse pulse(std::string(tmpl) + "/p");
  ASSERT_TRUE(pulse.start());
  setenv("PULSE_SERVER", pulse.server().c_str(), 1);

  rt::Runtime rt(2);
  std::shared_ptr<AudioRenderer> out = AudioRenderer::create();
  ASSERT_FALSE(out->is_silent_sink());

  // The decoder's side: keeps the output fed until the test ends. Its first
  // chunk opens the stream.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    const std::vector<float> chunk(size_t(out->sample_rate() / 50) * out->channels(), 0.1f);
    while (feeding) rt.block_on(out->put_samples_raw(chunk));
  });
  ASSERT_TRUE(eventually([&] { return out->debug_output().rfind("ALSA", 0) == 0; }, 5000ms)) << out->debug_output();

  auto stats = std::make_shared<player::StatsState>();
  auto bus = std::make_shared<player::EventBus>(player::EventBus::kCapacity, stats);
  auto events = bus->subscribe();
  auto position = std::make_shared<std::atomic<uint64_t>>(12'000);
  auto pending = std::make_shared<PendingSeek>();
  auto seek_epoch = std::make_shared<std::atomic<uint64_t>>(0);
  auto start = [&](uint64_t gen, const Generation& g) {
    OutputWatchdogInputs in{gen,        out,     stats,      bus,     std::make_shared<player::HoldCell>(), g.stop, g.stop_flag,
                            position,   pending, seek_epoch, nullptr, nullptr};
    return rt.spawn(audio_output_watchdog(std::move(in)));
  };
  auto consumed = [&] { return out->consumed_since_flush_ms().value_or(0); };

  out->set_paused(false);
  ASSERT_TRUE(eventually([&] { return consumed() > 500; }, 10000ms)) << out->debug_output();
  Generation first;
  auto h1 = start(1, first);
  std::this_thread::sleep_for(600ms);  // judged as advancing first

  pulse.signal(SIGSTOP);
  auto end1 = rt.block_on(h1.join());
  ASSERT_TRUE(end1.ok());
  EXPECT_EQ(*end1, WatchdogEnd::Rebuilt);
  EXPECT_EQ(stats->audio_output_rebuilds.load(), 1u);
  EXPECT_TRUE(first.stop->is_set());
  EXPECT_TRUE(first.stop_flag->load());

  // The next generation starts on the same frozen server and is ready at
  // once: its output never consumes, so it is judged after Ready. Its audio
  // loop has chunks again, which ends the starvation the rebuild declared.
  report_starvation(*stats, true, false);
  out->set_paused(false);
  while (events.try_recv()) {
  }
  Generation second;
  const auto ready = std::chrono::steady_clock::now();
  OutputWatchdogInputs in2{2,          out,     stats,      bus,     std::make_shared<player::HoldCell>(),
                           second.stop, second.stop_flag, position, pending, seek_epoch, nullptr,
                           [ready] { return std::optional(ready); }};
  auto h2 = rt.spawn(audio_output_watchdog(std::move(in2)));
  auto end2 = rt.block_on(h2.join());
  ASSERT_TRUE(end2.ok());
  EXPECT_EQ(*end2, WatchdogEnd::GaveUp);
  EXPECT_EQ(stats->audio_output_rebuilds.load(), 1u) << "a second rebuild was tried";
  bool error_seen = false;
  while (auto e = events.try_recv()) {
    if (e->index() != 0) continue;
    auto* err = std::get_if<player::events::Error>(&std::get<0>(*e));
    if (err && err->kind == player::PlayerErrorKind(player::PlayerErrorKind::Kind::AudioOutput) &&
        err->message.rfind("audio output stopped (", 0) == 0)
      error_seen = true;
  }
  EXPECT_TRUE(error_seen) << "no AudioOutput error after the second death";

  pulse.signal(SIGCONT);
  feeding = false;
  out->flush();
  feeder.join();
  out.reset();  // joins the I/O thread
  unsetenv("PULSE_SERVER");
}

// A frozen server must not hold up the end of the output: the player is
// let go (shutdown, a new title) while the stream is being rebuilt.
TEST(AudioOutputOnDevice, FrozenServerDoesNotHoldUpTheOutputsEnd) {
  char tmpl[] = "/tmp/qm-pulse-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  OwnPulse pulse(std::string(tmpl) + "/p");
  ASSERT_TRUE(pulse.start());
  setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  rt::Runtime rt(2);
  std::shared_ptr<AudioRenderer> out = AudioRenderer::create();
  ASSERT_FALSE(out->is_silent_sink());
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    const std::vector<float> chunk(size_t(out->sample_rate() / 50) * out->channels(), 0.1f);
    while (feeding) (void)rt.block_on(rt::timeout(100ms, out->put_samples_raw(chunk)));  // no room while frozen
  });
  ASSERT_TRUE(eventually([&] { return out->debug_output().rfind("ALSA", 0) == 0; }, 5000ms)) << out->debug_output();
  out->set_paused(false);
  ASSERT_TRUE(eventually([&] { return out->consumed_since_flush_ms().value_or(0) > 500; }, 10000ms));
  pulse.signal(SIGSTOP);
  // Declared dead after a second without a fill; the rebuild waits on the server.
  std::this_thread::sleep_for(2500ms);
  feeding = false;
  feeder.join();
  const auto t0 = std::chrono::steady_clock::now();
  out.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  pulse.signal(SIGCONT);
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace player::sync
