// A/V sync outside anchors, one run, alternating rounds, medians:
//  1. TimeStretch at 1.25 on 48 kHz stereo: CPU per second of input against
//     ffmpeg's atempo=1.25 minus the same run with anull (decode, mux and
//     process start-up apart). Target: ours <= 1.5x.
//  2. mpv --no-config --vo=null --ao=pulse --hwdec=no on the lip-sync title:
//     p99 |A-V| from its status line and CPU per frame, the anchor our
//     sync loops are held to (p99 <= max(2 x mpv, 20 ms), CPU <= 1.5 x mpv).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "player/sync/rate.h"
#include "player/sync/time_stretch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kRate = 48'000;
constexpr size_t kChannels = 2;
constexpr int kSeconds = 300;  // long enough that atempo stands out of ffmpeg's own cost
constexpr int kRounds = 3;
constexpr double kTempo = 1.25;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Child {
  double wall_ms = 0;
  double cpu_ms = 0;
  long rss_kb = 0;
  std::string out;  // stdout and stderr
  bool ok = false;
};

// A child under /usr/bin/time (its own peak RSS), output captured.
Child run(const std::vector<std::string>& cmd, const fs::path& scratch) {
  const fs::path rss = scratch / "rss", out = scratch / "out";
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", rss.string()};
  args.insert(args.end(), cmd.begin(), cmd.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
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
  wait4(pid, &status, 0, &ru);
  c.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  c.cpu_ms = ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3;
  std::ifstream(rss) >> c.rss_kb;
  std::ifstream in(out);
  c.out.assign(std::istreambuf_iterator<char>(in), {});
  c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return c;
}

// Music-like test PCM: a few partials with a slow vibrato, stereo.
std::vector<float> make_pcm() {
  std::vector<float> pcm(size_t(kSeconds) * kRate * kChannels);
  for (size_t i = 0; i < pcm.size() / kChannels; ++i) {
    const double t = double(i) / kRate;
    const double f = 220.0 * (1.0 + 0.01 * std::sin(2 * M_PI * 5 * t));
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
  out.reserve(pcm.size());
  const size_t chunk = kRate / 50 * kChannels;
  const double t0 = thread_cpu_ms();
  for (size_t off = 0; off < pcm.size(); off += chunk) {
    const size_t n = std::min(chunk, pcm.size() - off);
    ts.process(std::span<const float>(pcm.data() + off, n), out, map, kTempo);
    if (out.size() > (1u << 20)) out.clear();  // a sink drains it
  }
  produced = ts.out_pos();
  return thread_cpu_ms() - t0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path media = argc > 1 ? fs::path(argv[1]) : fs::path("build-media");
  const fs::path scratch = fs::temp_directory_path() / ("qm-av-sync-bench-" + std::to_string(getpid()));
  fs::create_directories(scratch);

  // 1. TimeStretch against atempo.
  const std::vector<float> pcm = make_pcm();
  const fs::path raw = scratch / "pcm.f32";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 4));
  auto ffmpeg = [&](const char* filter) {
    return run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "f32le", "-ar", "48000", "-ac", "2",
                "-i", raw.string(), "-af", filter, "-f", "null", "-"},
               scratch);
  };
  std::vector<double> ours, atempo, anull;
  long ff_rss = 0;
  size_t produced = 0;
  for (int r = 0; r < kRounds; ++r) {
    ours.push_back(ours_stretch(pcm, produced) / kSeconds);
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
  const double ff_net = std::max(median(atempo) - median(anull), 1e-3);
  std::printf(
      "time stretch x%.2f, %d s of 48 kHz stereo, %d rounds: ours %.2f ms CPU per input second (%.1f s out, peak RSS "
      "%ld MiB) | atempo %.2f - anull %.2f = %.2f ms (peak RSS %ld MiB) | ratio %.2fx (target <= 1.5x)\n",
      kTempo, kSeconds, kRounds, median(ours), double(produced) / kRate, self.ru_maxrss / 1024, median(atempo),
      median(anull), ff_net, ff_rss / 1024, median(ours) / ff_net);

  // 2. The mpv anchor on the lip-sync title.
  const fs::path video = media / "lipsync" / "video.mp4", audio = media / "lipsync" / "audio.mp4";
  if (!fs::exists(video) || !fs::exists(audio)) {
    std::printf("mpv anchor: %s missing (scripts/gen-media --lipsync)\n", video.c_str());
  } else {
    std::vector<double> p99s, cpus;
    size_t samples = 0;
    for (int r = 0; r < kRounds; ++r) {
      const Child m = run({"mpv", "--no-config", "--vo=null", "--ao=pulse", "--hwdec=no", "--length=30",
                           "--audio-file=" + audio.string(), "--term-status-msg=AVSYNC ${=avsync}",
                           "--msg-level=all=error,statusline=status", video.string()},
                          scratch);
      std::vector<double> av;
      for (size_t at = m.out.find("AVSYNC "); at != std::string::npos; at = m.out.find("AVSYNC ", at + 7))
        av.push_back(std::fabs(std::atof(m.out.c_str() + at + 7)) * 1000.0);
      if (!m.ok || av.empty()) {
        std::fprintf(stderr, "mpv failed (is PulseAudio up?): %.400s\n", m.out.c_str());
        return 1;
      }
      samples += av.size();
      p99s.push_back(percentile(av, 0.99));
      cpus.push_back(m.cpu_ms / (30 * 25));
    }
    std::printf(
        "mpv anchor, 30 s of 1280x720 HEVC 25 fps + AAC, %d rounds (%zu A-V samples): p99 |A-V| %.2f ms, CPU %.2f ms "
        "per frame | our goal: p99 <= %.1f ms, CPU <= %.2f ms per frame\n",
        kRounds, samples, median(p99s), median(cpus), std::max(2 * median(p99s), 20.0), 1.5 * median(cpus));
  }
  fs::remove_all(scratch);
  return 0;
}
