// A/V sync, one run, alternating rounds, medians:
//  1. TimeStretch at 1.25 on 48 kHz stereo: CPU per second of input against
//     ffmpeg's atempo=1.25 minus the same run with anull (decode, mux and
//     process start-up apart). Target: ours <= 1.5x.
//  2. The lip-sync title (30 s of 1280x720 HEVC 25 fps + AAC) through our play
//     task (software HEVC decoder, offscreen renderer on the Vulkan device
//     found, the audio output on ALSA "default") against
//     mpv --no-config --vo=null --ao=pulse --hwdec=no on the same files and
//     sink: p99 |A-V| (ours: the lip-sync probe's flash-vs-beep offsets;
//     mpv: its own avsync estimate), CPU per frame and peak RSS, each round
//     a fresh process. Targets: p99 <= max(2 x mpv, 20 ms), CPU <= 1.5 x mpv.
//
//   scripts/harness/qm-env --lavapipe --audio-null -- build/bench/av_sync/av_sync_bench [MEDIA_DIR] [ROUNDS]
// after scripts/gen-media MEDIA_DIR --lipsync (MEDIA_DIR defaults to build-media).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local_service.h"
#include "player/player.h"
#include "player/sync/lipsync_probe.h"
#include "player/sync/rate.h"
#include "player/sync/time_stretch.h"
#include "renderers/audio/audio_renderer.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/software_hevc_decoder.h"
#include "test_gpu.h"

// POSIX leaves this declaration to the program. run() hands it to each child, so they inherit the
// audio and Vulkan settings of the harness.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr uint32_t kRate = 48'000;
constexpr size_t kChannels = 2;
constexpr int kSeconds = 300;  // long enough that atempo stands out of ffmpeg's own cost
constexpr int kRounds = 3;
constexpr double kTempo = 1.25;
constexpr int kPlaySeconds = 30;  // of the lip-sync title, both sides
constexpr int kFps = 25;

// Works on a copy. An even count yields the upper of the two middle values, and an empty list
// yields 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Counts the calling thread only, which is enough for ours_stretch because it drives the stretch
// from its own thread.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double cpu_ms_of(const rusage& r) {
  return r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3 + r.ru_stime.tv_sec * 1e3 + r.ru_stime.tv_usec / 1e3;
}

// The result of one command. ok stays false if the spawn fails, the command is killed by a signal
// or it exits with a nonzero status.
struct Child {
  double wall_ms = 0;
  double cpu_ms = 0;
  long rss_kb = 0;
  std::string out;  // stdout and stderr
  bool ok = false;
};

// A child under /usr/bin/time (its own peak RSS), output captured.
Child run(const std::vector<std::string>& cmd, const fs::path& scratch) {
  // Both files are reused by every call with the same scratch directory, so calls must not
  // overlap. Their contents are read into Child before returning.
  const fs::path rss = scratch / "rss", out = scratch / "out";
  // The peak RSS goes to a file of its own through -o, so it does not mix with the captured
  // output.
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", rss.string()};
  args.insert(args.end(), cmd.begin(), cmd.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must not change until the spawn is done.
  // The list ends with a null pointer, as exec requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The order matters: stdout is pointed at the file first and stderr is then duplicated from it.
  // The other way round, stderr would keep going to the parent's stdout.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  Child c;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return c;
  int status = 0;
  rusage ru{};
  // The usage covers /usr/bin/time and the command it has waited for, so the CPU time is that of
  // the measured program plus the tiny cost of the wrapper.
  wait4(pid, &status, 0, &ru);
  c.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  c.cpu_ms = cpu_ms_of(ru);
  std::ifstream(rss) >> c.rss_kb;
  std::ifstream in(out);
  c.out.assign(std::istreambuf_iterator<char>(in), {});
  // The time command passes on the exit status of what it ran, so this reflects the measured
  // command.
  c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return c;
}

// Music-like test PCM: a few partials with a slow vibrato, stereo.
std::vector<float> make_pcm() {
  std::vector<float> pcm(size_t(kSeconds) * kRate * kChannels);
  for (size_t i = 0; i < pcm.size() / kChannels; ++i) {
    const double t = double(i) / kRate;
    const double f = 220.0 * (1.0 + 0.01 * std::sin(2 * M_PI * 5 * t));
    // The amplitudes add up to at most 0.6, so the signal stays well inside full scale; the right
    // channel is the same wave at 80 %.
    const double v = 0.3 * std::sin(2 * M_PI * f * t) + 0.2 * std::sin(2 * M_PI * 2.5 * f * t) +
                     0.1 * std::sin(2 * M_PI * 7.1 * f * t);
    pcm[i * 2] = float(v);
    pcm[i * 2 + 1] = float(v * 0.8);
  }
  return pcm;
}

// Our stretch over the whole PCM in 20 ms chunks; CPU ms of this thread.
double ours_stretch(const std::vector<float>& pcm, size_t& produced) {
  player::sync::TimeStretch ts(kRate, kChannels, 0, 0);
  player::sync::RateMap map(kRate);
  std::vector<float> out;
  // Reserved before the clock is read, so growing the buffer is not billed to the stretch.
  out.reserve(pcm.size());
  // 48000 / 50 = 960 frames, times 2 channels = 1920 floats per chunk.
  const size_t chunk = kRate / 50 * kChannels;
  const double t0 = thread_cpu_ms();
  for (size_t off = 0; off < pcm.size(); off += chunk) {
    const size_t n = std::min(chunk, pcm.size() - off);
    ts.process(std::span<const float>(pcm.data() + off, n), out, map, kTempo);
    // Clearing keeps the capacity, so no new allocation follows. It happens past 1,048,576 floats,
    // about 11 s of stereo, and bounds the memory used.
    if (out.size() > (1u << 20)) out.clear();  // a sink drains it
  }
  // Taken from the stretcher's own position because out is emptied along the way. It counts frames
  // per channel: 300 s at 1.25 should come to about 240 s.
  produced = ts.out_pos();
  return thread_cpu_ms() - t0;
}

// Nearest rank on a sorted copy. With 30 samples, p = 0.99 gives 0.99 * 29 + 0.5 = 29.21, so index
// 29, the largest: for short lists p99 is simply the maximum.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// ---- Ours: one playback in this (child) process.

// CPU ms of every live thread of this process, summed by thread name with
// the digits dropped ("llvmpipe-3" counts as "llvmpipe-").
std::map<std::string, double> thread_cpu_by_name() {
  std::map<std::string, double> out;
  // The kernel counts in clock ticks; at the usual 100 per second one tick is 10 ms, which is the
  // finest step these figures can show.
  const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // A thread may end between the directory listing and this read. The text is then empty, no
    // parenthesis is found and the entry is skipped.
    std::ifstream f(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The last closing parenthesis is searched for because a thread name may itself contain one.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }), name.end());
    // Skips the parenthesis and the space after it, so the stream starts at field 3. The loop
    // below then consumes fields 3 to 13.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i < 14 && rest >> field; ++i) {
    }
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    out[name] += (utime + stime) * tick_ms;
  }
  return out;
}

// rfind with position 0 is a prefix test. The GPU submit thread is counted too, so its time lands
// in the lavapipe share.
bool is_lavapipe_thread(const std::string& name) {
  return name.rfind("llvmpipe", 0) == 0 || name.rfind("lp:", 0) == 0 || name.rfind("lvp", 0) == 0 ||
         name.rfind("qm-gpu-submit", 0) == 0;
}

// Plays the first kPlaySeconds of the lip-sync title and prints
// "ours <key> <value>" lines for the parent.
int ours_child(const fs::path& media) {
  ::setenv("PLAYER_LIPSYNC", "1", 1);
  using player::player::Player;
  // Serves the media directory over local HTTPS. It lives outside the inner scope below, so it is
  // still there while the player shuts down.
  auto svc = localsvc::LocalService::start({.media_dir = media.string()});
  if (!svc.ok()) {
    std::fprintf(stderr, "local service: %s\n", svc.error().full().c_str());
    return 1;
  }
  auto gpu = player::renderers::testing::TestGpu::create();
  if (!gpu) return 1;
  // Failure until playback has reached its target. The scope that follows destroys the player,
  // then the network scope, then the runtime, all before the GPU and the service.
  int rc = 1;
  {
    player::rt::Runtime rt{3, 2};
    player::net::NetScope net{rt.executor()};
    auto made = Player::new_offscreen(net.context(), gpu->device(), 1280, 720,
                                      player::renderers::audio::AudioRenderer::create());
    if (!made.ok()) {
      std::fprintf(stderr, "player: %s\n", made.error().full().c_str());
      return 1;
    }
    Player p = std::move(*made);
    // The client is given the local service's own CA file, so that its certificate is accepted.
    p.slots().http = player::net::HttpClient::create(net.context(), {.ca_file = localsvc::LocalService::ca_file()});
    p.set_runtime(&rt);
    p.set_decoder_factory_override([] { return std::make_unique<player::testing::SoftwareHevcDecoder>(); });
    auto opened = rt.block_on(p.open_url(svc->url("127.0.0.1", "/media/lipsync/manifest.mpd")));
    // A failed open is carried over into prepared, so the single check below covers both steps.
    auto prepared = opened.ok() ? rt.block_on(p.prepare()) : opened;
    auto model = p.get_tracks();
    if (!prepared.ok() || !model.ok() || model->video_adaptations.empty() || model->audio_adaptations.empty()) {
      std::fprintf(stderr, "open: %s\n", prepared.ok() ? "no tracks" : prepared.error().full().c_str());
      return 1;
    }
    p.set_video_track(model->video_adaptations[0], model->video_adaptations[0].representations[0]);
    p.set_audio_track(model->audio_adaptations[0], model->audio_adaptations[0].representations[0]);
    // The baselines are taken after opening and track choice, just before play(), so that the
    // differences hold playback alone.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto threads_before = thread_cpu_by_name();
    const uint64_t frames_before = p.stats()->frames_rendered.load();
    auto handle = p.play();
    if (!handle.ok()) return 1;
    // The flash at the last mark is paired one second after it is shown.
    const uint64_t until_ms = kPlaySeconds * 1000 + 1100;
    // A wall-clock limit for a playback that stalls; the loop also ends when the position reaches
    // 31,100 ms or the play task finishes early.
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (p.slots().position_ms->load() < until_ms && !handle->is_finished() &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(20ms);
    // Read before stop(), so shutdown is not charged to playback and the threads still exist to be
    // listed in /proc.
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto threads_after = thread_cpu_by_name();
    const auto& st = *p.stats();
    const uint64_t frames = st.frames_rendered.load() - frames_before;
    rc = p.slots().position_ms->load() >= until_ms ? 0 : 1;
    rt.block_on(p.stop());
    // The wait for the play task is limited to 5 s, so a task that does not end cannot block here
    // for good. Its result is not used.
    auto join = handle->join();
    (void)rt.block_on(player::rt::timeout(5s, std::move(join)));

    std::string offsets;
    // Without a probe the line is still printed, only empty, and the parent then counts the round
    // as failed.
    if (auto probe = player::sync::lipsync_probe::probe())
      for (int64_t o : probe->offsets()) offsets += std::to_string(o) + " ";
    std::printf("ours offsets %s\n", offsets.c_str());
    std::printf("ours frames %llu\n", static_cast<unsigned long long>(frames));
    std::printf("ours dropped %llu late %llu\n", static_cast<unsigned long long>(st.frames_dropped.load()),
                static_cast<unsigned long long>(st.frames_late.load()));
    std::printf("ours play_cpu_ms %.1f\n", cpu_ms_of(after) - cpu_ms_of(before));
    // Thread names may contain spaces, so the value is set off by a bar. A thread that started
    // during playback has no earlier entry and counts from 0.
    for (const auto& [name, ms] : threads_after) {
      auto b = threads_before.find(name);
      const double d = ms - (b == threads_before.end() ? 0 : b->second);
      if (d > 0) std::printf("ours thread %s|%.1f\n", name.c_str(), d);
    }
  }
  return rc;
}

// What the parent reads back from one child's output. dropped stays as text because it is only
// printed.
struct OursRound {
  std::vector<double> offsets;
  double frames = 0, play_cpu_ms = 0, lavapipe_ms = 0;
  std::map<std::string, double> threads;
  std::string dropped;
};

// Reads the lines that ours_child prints, by prefix, and ignores anything else, since stderr is
// captured in the same text. The fixed offsets are the prefix lengths, so a changed prefix needs
// its number changed too.
OursRound parse_ours(const std::string& out) {
  OursRound r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ours offsets ", 0) == 0) {
      std::istringstream v(line.substr(13));
      double o = 0;
      while (v >> o) r.offsets.push_back(o);
    } else if (line.rfind("ours frames ", 0) == 0) {
      r.frames = std::atof(line.c_str() + 12);
    } else if (line.rfind("ours play_cpu_ms ", 0) == 0) {
      r.play_cpu_ms = std::atof(line.c_str() + 17);
    } else if (line.rfind("ours dropped ", 0) == 0) {
      r.dropped = line.substr(5);
    } else if (line.rfind("ours thread ", 0) == 0) {
      const std::string rest = line.substr(12);
      // The last bar is the separator, so a name that contains one is still read whole.
      const size_t bar = rest.rfind('|');
      const std::string name = rest.substr(0, bar);
      const double ms = std::atof(rest.c_str() + bar + 1);
      r.threads[name] += ms;
      if (is_lavapipe_thread(name)) r.lavapipe_ms += ms;
    }
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The program starts itself again with this flag for each playback, so every round has a fresh
  // process with its own peak RSS.
  if (argc > 2 && std::string(argv[1]) == "--ours") return ours_child(argv[2]);
  const fs::path media = argc > 1 ? fs::path(argv[1]) : fs::path("build-media");
  // Text that is not a number reads as 0 and is raised to 1, so there is always at least one
  // round.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : kRounds;
  // The process id keeps two benches running at once out of each other's files.
  const fs::path scratch = fs::temp_directory_path() / ("qm-av-sync-bench-" + std::to_string(getpid()));
  fs::create_directories(scratch);

  // 1. TimeStretch against atempo.
  const std::vector<float> pcm = make_pcm();
  const fs::path raw = scratch / "pcm.f32";
  // The temporary stream is closed at the end of the statement, so ffmpeg finds the whole file.
  // Four bytes per float match its f32le input format.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 4));
  auto ffmpeg = [&](const char* filter) {
    return run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "f32le", "-ar", "48000", "-ac", "2",
                "-i", raw.string(), "-af", filter, "-f", "null", "-"},
               scratch);
  };
  std::vector<double> ours, atempo, anull;
  long ff_rss = 0;
  size_t produced = 0;
  for (int r = 0; r < rounds; ++r) {
    // Divided by the 300 s of input, as are the ffmpeg figures, so all of them are ms of CPU per
    // second of audio.
    ours.push_back(ours_stretch(pcm, produced) / kSeconds);
    // The factor is written out here and must be kept equal to kTempo.
    const Child a = ffmpeg("atempo=1.25");
    const Child n = ffmpeg("anull");
    if (!a.ok || !n.ok) {
      std::fprintf(stderr, "ffmpeg failed: %s%s\n", a.out.c_str(), n.out.c_str());
      return 1;
    }
    atempo.push_back(a.cpu_ms / kSeconds);
    anull.push_back(n.cpu_ms / kSeconds);
    ff_rss = std::max(ff_rss, a.rss_kb);
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  // The floor keeps the ratio finite when noise makes the two medians equal or reversed.
  const double ff_net = std::max(median(atempo) - median(anull), 1e-3);
  std::printf(
      "time stretch x%.2f, %d s of 48 kHz stereo, %d rounds: ours %.2f ms CPU per input second (%.1f s out, peak RSS "
      "%ld MiB) | atempo %.2f - anull %.2f = %.2f ms (peak RSS %ld MiB) | ratio %.2fx (target <= 1.5x)\n",
      kTempo, kSeconds, rounds, median(ours), double(produced) / kRate, self.ru_maxrss / 1024, median(atempo),
      median(anull), ff_net, ff_rss / 1024, median(ours) / ff_net);
  std::fflush(stdout);

  // 2. Ours and mpv on the lip-sync title, alternating.
  const fs::path video = media / "lipsync" / "video.mp4", audio = media / "lipsync" / "audio.mp4";
  if (!fs::exists(video) || !fs::exists(audio) || !fs::exists(media / "lipsync" / "manifest.mpd")) {
    std::printf("lip-sync title: %s missing (scripts/gen-media --lipsync)\n", video.c_str());
    fs::remove_all(scratch);
    return 1;
  }
  // Resolved here because the child is started through /usr/bin/time, where /proc/self/exe would
  // name that program instead.
  const std::string self_exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> o_p99, o_med, o_spread, o_cpu, o_play_cpu, o_lvp, m_p99, m_cpu;
  long o_rss = 0, m_rss = 0;
  size_t o_samples = 0, m_samples = 0;
  std::map<std::string, double> o_threads;
  for (int r = 0; r < rounds; ++r) {
    const Child o = run({self_exe, "--ours", fs::absolute(media).string()}, scratch);
    const OursRound or_ = parse_ours(o.out);
    // A round without frames is refused as well, because the frame count is the divisor for every
    // CPU figure below.
    if (!o.ok || or_.offsets.empty() || or_.frames <= 0) {
      std::fprintf(stderr, "ours failed: %.2000s\n", o.out.c_str());
      return 1;
    }
    std::vector<double> abs_off, spread;
    for (double x : or_.offsets) abs_off.push_back(std::fabs(x));
    o_samples += or_.offsets.size();
    o_p99.push_back(percentile(abs_off, 0.99));
    o_med.push_back(median(or_.offsets));
    // Distance from the round's own median separates jitter from a constant offset: for 38, 40 and
    // 42 ms, p99 |A-V| is 42 but the spread is 2.
    for (double x : or_.offsets) spread.push_back(std::fabs(x - o_med.back()));
    o_spread.push_back(percentile(spread, 0.99));
    // This figure includes start-up, opening and shutdown, like mpv's; the next one covers
    // playback only.
    o_cpu.push_back(o.cpu_ms / or_.frames);
    o_play_cpu.push_back(or_.play_cpu_ms / or_.frames);
    o_lvp.push_back(or_.lavapipe_ms / or_.frames);
    o_rss = std::max(o_rss, o.rss_kb);
    // Adds up to the mean over all rounds; a thread name absent from one round counts as 0 there.
    for (const auto& [name, ms] : or_.threads) o_threads[name] += ms / or_.frames / rounds;
    std::printf(
        "  round %d ours: %zu flashes, median %+.0f ms, p99 |A-V| %.0f ms, %.0f frames (%s), CPU %.2f ms/frame\n",
        r + 1, or_.offsets.size(), o_med.back(), o_p99.back(), or_.frames, or_.dropped.c_str(), o_cpu.back());

    const Child m =
        run({"mpv", "--no-config", "--vo=null", "--ao=pulse", "--hwdec=no", "--length=" + std::to_string(kPlaySeconds),
             "--audio-file=" + audio.string(), "--term-status-msg=AVSYNC ${=avsync}",
             "--msg-level=all=error,statusline=status", video.string()},
            scratch);
    std::vector<double> av;
    // Each status update adds one marker to the output. The number after its 7 characters is in
    // seconds and is stored as absolute milliseconds.
    for (size_t at = m.out.find("AVSYNC "); at != std::string::npos; at = m.out.find("AVSYNC ", at + 7))
      av.push_back(std::fabs(std::atof(m.out.c_str() + at + 7)) * 1000.0);
    if (!m.ok || av.empty()) {
      std::fprintf(stderr, "mpv failed (is PulseAudio up?): %.400s\n", m.out.c_str());
      return 1;
    }
    m_samples += av.size();
    m_p99.push_back(percentile(av, 0.99));
    // mpv's frame count is taken as 30 * 25 = 750 from the title's length and rate, while ours is
    // the number actually rendered.
    m_cpu.push_back(m.cpu_ms / (kPlaySeconds * kFps));
    m_rss = std::max(m_rss, m.rss_kb);
    std::printf("  round %d mpv:  p99 |A-V| %.2f ms, CPU %.2f ms/frame\n", r + 1, m_p99.back(), m_cpu.back());
    std::fflush(stdout);
  }
  // If mpv's p99 is 4 ms the goal is 20, and if it is 15 ms the goal is 30.
  const double p99_goal = std::max(2 * median(m_p99), 20.0), cpu_goal = 1.5 * median(m_cpu);
  std::printf("lip-sync title, %d s of 1280x720 HEVC 25 fps + AAC, %d rounds, medians:\n", kPlaySeconds, rounds);
  std::printf(
      "  ours: p99 |A-V| %.0f ms over %zu flashes (median A-V %+.0f ms, p99 |A-V - median| %.0f ms), CPU %.2f ms per "
      "frame (whole process; "
      "playback only %.2f, of it lavapipe %.2f), peak RSS %ld MiB\n",
      median(o_p99), o_samples, median(o_med), median(o_spread), median(o_cpu), median(o_play_cpu), median(o_lvp),
      o_rss / 1024);
  std::printf("  mpv:  p99 |A-V| %.2f ms over %zu status samples, CPU %.2f ms per frame, peak RSS %ld MiB\n",
              median(m_p99), m_samples, median(m_cpu), m_rss / 1024);
  std::printf(
      "  goals: p99 %.0f <= %.1f ms: %s; CPU %.2f <= %.2f ms per frame (%.2fx mpv; without lavapipe %.2fx): %s\n",
      median(o_p99), p99_goal, median(o_p99) <= p99_goal ? "met" : "NOT met", median(o_cpu), cpu_goal,
      median(o_cpu) / median(m_cpu), (median(o_cpu) - median(o_lvp)) / median(m_cpu),
      median(o_cpu) <= cpu_goal ? "met" : "NOT met");
  std::printf("  ours by thread (ms per frame, mean of rounds, playback only):");
  std::vector<std::pair<double, std::string>> by_cost;
  for (const auto& [name, ms] : o_threads) by_cost.emplace_back(ms, name);
  // Sorting through reverse iterators puts the most expensive thread first.
  std::sort(by_cost.rbegin(), by_cost.rend());
  // Linux keeps 15 characters of a thread name, and a thread that was never named carries the
  // program's, so that entry gathers all unnamed threads.
  const std::string unnamed = fs::path(self_exe).filename().string().substr(0, 15);
  for (size_t i = 0; i < by_cost.size() && i < 10; ++i)
    std::printf(" %s %.2f%s",
                by_cost[i].second == unnamed ? "(unnamed: runtime workers, pool)" : by_cost[i].second.c_str(),
                by_cost[i].first, i + 1 < by_cost.size() && i < 9 ? "," : "");
  std::printf("\n");
  fs::remove_all(scratch);
  return 0;
}
