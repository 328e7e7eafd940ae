// Time to first frame: open_url + prepare + play on a fresh player until the
// first frame-ready callback (and until Ready), over the local service with
// TLS and a one-representation MPD, against
//   mpv --no-config --vo=null --ao=null --hwdec=no --frames=1 --tls-ca-file=CA URL
// in alternating rounds (the side that goes first swaps every round). The
// headline compares with mpv's own first-frame time from its log (its clock
// starts after the exec); its exec-to-exit wall time is printed beside it.
// A round of ours that times out and an mpv run that fails are counted as
// failed and left out of the medians. Medians with CPU time and peak RSS.
// The software HEVC decoder stands in for VA-API (no device here); frames
// are drawn by the offscreen renderer on whatever Vulkan device is found
// (lavapipe under scripts/harness/qm-env --lavapipe --audio-null).
//
//   ttff_bench [MEDIA_DIR] [ROUNDS]   (default: build-media, 5)
//   ttff_bench MEDIA_DIR switches N   the ladder with N forced soft switches
//                                     between its three sizes: the shown
//                                     frame-interval histogram and drops
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "child.h"
#include "local_service.h"
#include "player/player.h"
#include "renderers/audio/audio_renderer.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/software_hevc_decoder.h"
#include "test_gpu.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace player;
using ::player::player::Player;
using ::player::player::PlayerEvent;
namespace events = ::player::player::events;
using namespace std::chrono_literals;

// One round of either side. For ours, times count from just before the player is created; for mpv,
// both first_frame_s and ready_s hold the time from exec to exit.
struct Sample {
  double first_frame_s = 0, ready_s = 0, cpu_s = 0;
  // Stays negative when the log has no such time; main then leaves the run out of the log-based
  // median.
  double log_frame_s = -1;  // mpv: from its log, on its own clock
  long rss_kib = 0;
};

double cpu_of(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Runs mpv once and returns nothing when it fails, so the caller can count the failure. The log
// name holds the process id, which keeps benches running at the same time apart, and a leftover
// log is removed first so its stamp cannot be taken for this run's.
std::optional<Sample> mpv_round(const std::string& url) {
  const fs::path log = fs::temp_directory_path() / ("qm-ttff-mpv-" + std::to_string(::getpid()) + ".log");
  fs::remove(log);
  // --frames=1 makes mpv quit after one frame, so its wall time includes the shell, its start and
  // its shutdown. The null outputs leave out window and sound device work.
  const std::string cmd = "mpv --no-config --really-quiet --vo=null --ao=null --hwdec=no --frames=1 --tls-ca-file='" +
                          localsvc::LocalService::ca_file() + "' --log-file='" + log.string() + "' '" + url +
                          "' >/dev/null 2>&1";
  const auto t = Clock::now();
  bench::Child c;
  bench::ChildExit end;
  if (c.start({.argv = {"/bin/sh", "-c", cmd}})) end = c.wait();
  Sample s;
  s.first_frame_s = s.ready_s = std::chrono::duration<double>(Clock::now() - t).count();
  s.cpu_s = end.cpu_s();
  s.rss_kib = end.ru.ru_maxrss;
  // Must come before the log is removed. It relies on the wording of mpv's own log message.
  s.log_frame_s = bench::log_stamp_s(log, "first video frame after restart shown");
  fs::remove(log);
  // Checked after the clean-up, so a failed run leaves no log behind either.
  if (!end.ok()) {
    std::fprintf(stderr, "mpv failed: %s\n", cmd.c_str());
    return std::nullopt;
  }
  return s;
}

// The one-representation MPD: the title's HEVC video and English AAC only.
std::string one_rep_mpd(const fs::path& title) {
  // Works on the text and does not parse the XML, so everything outside the adaptation sets is
  // carried over byte for byte.
  std::ifstream f(title / "manifest.mpd");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  std::string out;
  size_t pos = 0;
  // Each pass copies the text before the next set, then the set itself if it is wanted, and goes
  // on behind its closing tag. With A set1 B set2 C, where only set2 is kept, the result is A B
  // set2 C.
  while (true) {
    const size_t at = text.find("<AdaptationSet", pos);
    if (at == std::string::npos) {
      out += text.substr(pos);
      break;
    }
    const size_t end = text.find("</AdaptationSet>", at) + std::string("</AdaptationSet>").size();
    std::string set = text.substr(at, end - at);
    // A set is wanted when it names one of these two media files, so the choice depends on the
    // file names in the manifest and not on attributes.
    const bool keep = set.find("vhevc_360.mp4") != std::string::npos || set.find("a_en_aac.mp4") != std::string::npos;
    out += text.substr(pos, at - pos);
    if (keep) {
      // Only the AAC representation of the English set.
      if (set.find("a_en_eac3.mp4") != std::string::npos) {
        // Searches backwards from the file name to the opening tag of the representation that
        // holds it, then forwards to its closing tag. A search from the start of the set could hit
        // another representation.
        const size_t e3 = set.rfind("<Representation", set.find("a_en_eac3.mp4"));
        const size_t e3_end = set.find("</Representation>", e3) + std::string("</Representation>").size();
        set.erase(e3, e3_end - e3);
      }
      out += set;
    }
    pos = end;
  }
  return out;
}

// Kept for all rounds, so creating the GPU device and starting the runtime are not part of the
// measured time. The order of members matters: net is built from rt's executor, so rt must come
// first, and it is then also destroyed after net. The gpu pointer may be null, and callers check
// it before using the object.
struct Ours {
  std::unique_ptr<renderers::testing::TestGpu> gpu = renderers::testing::TestGpu::create();
  rt::Runtime rt{3, 2};
  net::NetScope net{rt.executor()};

  // Plays the URL once on a new player. Any step that fails, and a first frame that does not
  // arrive in time, give an empty result, which main counts as a failed round.
  std::optional<Sample> round(const std::string& url) {
    rusage a{}, b{};
    getrusage(RUSAGE_SELF, &a);
    const auto t = Clock::now();
    auto made = Player::new_offscreen(net.context(), gpu->device(), 640, 360, renderers::audio::AudioRenderer::create());
    if (!made.ok()) return std::nullopt;
    Player p = std::move(*made);
    // Set before open_url, so the TLS requests are made with the local service's CA file, the same
    // one that mpv is given.
    p.slots().http = net::HttpClient::create(net.context(), {.ca_file = localsvc::LocalService::ca_file()});
    p.set_runtime(&rt);
    p.set_decoder_factory_override([] { return std::make_unique<testing::SoftwareHevcDecoder>(); });
    // Nanoseconds since the start, with 0 meaning not yet seen. They are atomic because the
    // callback may run on another thread than the waiting loops.
    std::atomic<int64_t> first_ns{0}, ready_ns{0};
    p.set_frame_ready_callback([&] {
      int64_t zero = 0;
      // Stores only while the value is still 0, so later frames leave the first time alone. A
      // failed exchange overwrites zero with the current value, which is why it is a fresh local
      // in each call.
      first_ns.compare_exchange_strong(zero, (Clock::now() - t).count());
    });
    // Subscribed before the URL is opened, so that Ready cannot be sent before anyone listens.
    auto rx = p.bus()->subscribe();
    if (!rt.block_on(p.open_url(url)).ok() || !rt.block_on(p.prepare()).ok()) return std::nullopt;
    auto model = p.get_tracks();
    // Index 0 is the only choice here, since the manifest was cut down to one video and one audio
    // representation.
    p.set_video_track(model->video_adaptations[0], model->video_adaptations[0].representations[0]);
    p.set_audio_track(model->audio_adaptations[0], model->audio_adaptations[0].representations[0]);
    auto handle = p.play();
    if (!handle.ok()) return std::nullopt;
    // One deadline for both waiting loops together, not 20 s for each.
    const auto limit = Clock::now() + 20s;
    // Polls about once a millisecond, and that is also the precision of ready_ns. The first frame
    // is stamped in the callback itself and does not depend on this polling.
    while (Clock::now() < limit && ready_ns.load() == 0) {
      while (auto e = rx.try_recv()) {
        // What is received may hold something other than a PlayerEvent; that is skipped, as are
        // events other than Ready.
        if (auto* ev = std::get_if<PlayerEvent>(&*e); ev && std::holds_alternative<events::Ready>(*ev))
          ready_ns.store((Clock::now() - t).count());
      }
      std::this_thread::sleep_for(1ms);
    }
    while (Clock::now() < limit && first_ns.load() == 0) std::this_thread::sleep_for(1ms);
    // Decided before the player is stopped, so a frame that arrives during the shutdown cannot
    // turn a failed round into a good one.
    const bool timed_out = first_ns.load() == 0;
    Sample s;
    s.first_frame_s = first_ns.load() / 1e9;
    s.ready_s = ready_ns.load() / 1e9;
    // Read before the stop, so the shutdown is not counted in the CPU time.
    getrusage(RUSAGE_SELF, &b);
    s.cpu_s = cpu_of(b) - cpu_of(a);
    s.rss_kib = b.ru_maxrss;
    // A timed-out round passes through here too, so playback is asked to stop before the next
    // round starts. The join is limited to 5 s so that a hanging task cannot block the bench for
    // good.
    rt.block_on(p.stop());
    auto join = handle->join();
    (void)rt.block_on(rt::timeout(5s, std::move(join)));
    if (timed_out) return std::nullopt;
    return s;
  }
};

// The ladder from the start with `n` forced switches, one every 3 s.
int switches(Ours& ours, const std::string& url, int n) {
  auto made = Player::new_offscreen(ours.net.context(), ours.gpu->device(), 960, 540,
                                    renderers::audio::AudioRenderer::create());
  if (!made.ok()) return 1;
  Player p = std::move(*made);
  p.slots().http = net::HttpClient::create(ours.net.context(), {.ca_file = localsvc::LocalService::ca_file()});
  p.set_runtime(&ours.rt);
  p.set_decoder_factory_override([] { return std::make_unique<testing::SoftwareHevcDecoder>(); });
  if (!ours.rt.block_on(p.open_url(url)).ok() || !ours.rt.block_on(p.prepare()).ok()) return 1;
  auto model = p.get_tracks();
  // A reference into the model, which must stay in scope as long as the switches use it.
  const auto& set = model->video_adaptations[0];
  p.set_video_track(set, set.representations[0]);
  p.set_audio_track(model->audio_adaptations[0], model->audio_adaptations[0].representations[0]);
  auto handle = p.play();
  if (!handle.ok()) return 1;
  // Playback starts at representation 0, and the requests then go round the list: with three sizes
  // they are 1, 2, 0, 1 and so on.
  for (int i = 0; i < n; ++i) {
    // The pause comes before the request, so the first one is made 1.9 s after play and n of them
    // take about n times 1.9 s.
    std::this_thread::sleep_for(1900ms);
    p.apply_video_representation_soft(set.representations[(i + 1) % set.representations.size()]);
  }
  // Waits up to 120 s for playback to end by itself, so that the counters cover the rest of the
  // title. The outcome is ignored, and the statistics are printed either way.
  auto join = handle->join();
  (void)ours.rt.block_on(rt::timeout(120s, std::move(join)));
  const auto& st = *p.stats();
  std::printf("switches requested %d (the log counts announcements and boundaries)\n", n);
  std::printf("frame intervals: <25 ms %lu, 25-41 ms %lu, 42-58 ms %lu, 59+ ms %lu; rendered %lu dropped %lu late %lu\n",
              static_cast<unsigned long>(st.interval_hist[0].load()), static_cast<unsigned long>(st.interval_hist[1].load()),
              static_cast<unsigned long>(st.interval_hist[2].load()), static_cast<unsigned long>(st.interval_hist[3].load()),
              static_cast<unsigned long>(st.frames_rendered.load()), static_cast<unsigned long>(st.frames_dropped.load()),
              static_cast<unsigned long>(st.frames_late.load()));
  return 0;
}

// Sorts one figure of all samples, so the medians of two keys may come from different rounds. An
// empty list gives 0, and an even count the upper middle value.
template <class F>
double median_of(std::vector<Sample> v, F key) {
  std::vector<double> k;
  for (const auto& s : v) k.push_back(key(s));
  std::sort(k.begin(), k.end());
  return k.empty() ? 0 : k[k.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path media = argc > 1 ? fs::path(argv[1]) : fs::path("build-media");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;  // "switches" reads argv[3]
  // Checked before either mode starts, so the switches mode needs the title folder as well,
  // although it plays the ladder.
  if (!fs::exists(media / "title" / "manifest.mpd")) {
    std::fprintf(stderr, "no %s/title: run scripts/gen-media first\n", media.c_str());
    return 1;
  }
  if (argc > 3 && std::string(argv[2]) == "switches") {
    auto svc = localsvc::LocalService::start({.media_dir = media.string()});
    if (!svc.ok()) return 1;
    Ours ours;
    if (!ours.gpu) return 1;
    return switches(ours, svc->url("127.0.0.1", "/media/ladder/manifest.mpd"), std::atoi(argv[3]));
  }
  // The reduced manifest is written beside the original, so relative names in it still lead to the
  // same media files. The stream is a temporary that is closed at the end of its statement, which
  // puts the complete file on disk before the service starts.
  const std::string name = "ttff-" + std::to_string(::getpid()) + ".mpd";
  std::ofstream(media / "title" / name) << one_rep_mpd(media / "title");
  auto svc = localsvc::LocalService::start({.media_dir = media.string()});
  if (!svc.ok()) {
    std::fprintf(stderr, "local service: %s\n", svc.error().full().c_str());
    return 1;
  }
  const std::string url = svc->url("127.0.0.1", "/media/title/" + name);
  // The shell's command -v exits with 0 when the program is found. Without mpv the rounds still
  // run, with our side alone.
  const bool have_mpv = std::system("command -v mpv >/dev/null 2>&1") == 0;
  if (!have_mpv) std::printf("note: mpv not installed (scripts/deps.txt); only our side is measured\n");

  Ours ours;
  if (!ours.gpu) return 1;
  std::vector<Sample> mine, theirs;
  int failed_ours = 0, failed_mpv = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto run_ours = [&] {
      if (auto s = ours.round(url)) mine.push_back(*s);
      else ++failed_ours;
    };
    const auto run_mpv = [&] {
      if (!have_mpv) return;
      if (auto s = mpv_round(url)) theirs.push_back(*s);
      else ++failed_mpv;
    };
    // Ours goes first in even rounds and mpv in odd ones, so neither side always finds the caches
    // warmed by the other. With 5 rounds ours leads in 0, 2 and 4.
    if (i % 2 == 0) run_ours(), run_mpv();
    else run_mpv(), run_ours();
  }
  fs::remove(media / "title" / name);
  // Without one good round of ours there is nothing to compare. This is the only result that makes
  // the exit status non-zero; missing the ratio target is just printed.
  if (mine.empty()) {
    std::fprintf(stderr, "no round of ours completed\n");
    return 1;
  }
  auto ff = [](const Sample& s) { return s.first_frame_s; };
  auto rd = [](const Sample& s) { return s.ready_s; };
  auto cpu = [](const Sample& s) { return s.cpu_s; };
  std::printf("ttff (%d rounds, alternating, medians; %s)\n", rounds, bench::load_average().c_str());
  // The process peak never falls, so the last sample holds the highest value.
  std::printf("  ours: first frame %.3f s, Ready %.3f s, CPU %.3f s, peak RSS %ld MiB (whole process); %d failed\n",
              median_of(mine, ff), median_of(mine, rd), median_of(mine, cpu), mine.back().rss_kib / 1024,
              failed_ours);
  if (!theirs.empty()) {
    // Each mpv run is a process with its own peak, so the largest has to be searched for.
    long rss = 0;
    for (const auto& s : theirs) rss = std::max(rss, s.rss_kib);
    // Only runs with a stamp in the log go into the headline ratio. If there are none, its lines
    // are left out and just the exec to exit ratio is printed.
    std::vector<Sample> logged;
    for (const auto& s : theirs)
      if (s.log_frame_s >= 0) logged.push_back(s);
    auto lf = [](const Sample& s) { return s.log_frame_s; };
    std::printf("  mpv:  exec to exit %.3f s, CPU %.3f s, peak RSS %ld MiB; %d failed\n", median_of(theirs, ff),
                median_of(theirs, cpu), rss / 1024, failed_mpv);
    if (!logged.empty())
      std::printf("  mpv:  first frame in its log %.3f s (%zu runs logged it)\n", median_of(logged, lf), logged.size());
    // With 0.45 s for ours and 0.30 s in mpv's log this prints 1.50.
    if (!logged.empty())
      std::printf("  ratio first frame / mpv's logged first frame: %.2f (target <= 1.5)\n",
                  median_of(mine, ff) / median_of(logged, lf));
    std::printf("  ratio first frame / mpv exec to exit: %.2f\n", median_of(mine, ff) / median_of(theirs, ff));
  }
  return 0;
}
