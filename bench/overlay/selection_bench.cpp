// Time from a subtitle selection to its cues queued, against curl --parallel
// fetching the same files: the single WebVTT file, and the ASS script with
// its three fonts (font cache cold: a fresh folder each round; warm: fonts
// already cached). Local service over loopback TLS (HTTP/1.1). Ours runs
// in this process with a fresh HTTP client per round; curl is a child
// process. Rounds alternate which side goes first; medians of wall time.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "net/http_client.h"
#include "net_test_support.h"
#include "parsers/vtt/cue.h"
#include "player/text/text_play.h"
#include "rt/runtime.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that curl inherits
// this process's environment.
extern char** environ;
namespace fs = std::filesystem;
namespace rt = ::player::rt;
namespace net = ::player::net;
namespace text = ::player::text;
namespace parsers = ::player::parsers;
namespace renderers = ::player::renderers;
namespace pp = ::player::player;

namespace {

// Stands in for the video output: it counts the cues it is handed and discards everything else, so
// no rendering cost enters the measured time.
class CountingSink : public pp::VideoSink {
 public:
  rt::Task<void> change_frame_size(uint32_t, uint32_t) override { co_return; }
  std::string debug_output() override { return {}; }
  void queue_subtitle_cues(std::vector<parsers::vtt::VttCue>&& c) override { cues += c.size(); }
  void set_subtitle_pts(int64_t) override {}
  void clear_subtitles() override {}
  size_t add_subtitle_font(std::vector<uint8_t>&&) override { return 1; }
  void set_subtitle_style(const renderers::SubtitleStyle&) override {}
  std::shared_ptr<pp::OffscreenTarget> offscreen() override { return nullptr; }
  // Atomic, so that cues may be queued from a runtime thread while main reads the total.
  std::atomic<size_t> cues{0};
};

// Needs at least one sample, since there is no empty check; main guarantees this by running three
// rounds or more. An even count yields the upper middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs one curl process for all the URLs and returns its wall time in milliseconds, from just
// before the spawn until it has been reaped, so process start and exit are included.
double run_curl(const std::vector<std::string>& urls, const std::string& ca) {
  // Four parallel transfers are enough for the largest set, the script plus three fonts, to be
  // fetched all at once.
  std::vector<std::string> args{"curl", "-s", "-f", "--parallel", "--parallel-max", "4"};
  for (size_t i = 0; i < urls.size(); ++i) {
    // Starts a new option group for the next URL. Per-transfer options such as the CA file and
    // output do not carry over, so the loop repeats them each time.
    if (i) args.push_back("-:");
    for (const char* o : {"-s", "--cacert", ca.c_str(), "--http1.1", "-o", "/dev/null"}) args.emplace_back(o);
    args.push_back(urls[i]);
  }
  // These pointers refer into the strings in args, so args must stay alive and unchanged until the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) std::exit(1);
  int st = 0;
  waitpid(pid, &st, 0);
  // A failed run ends the benchmark, so its time never becomes a sample.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  const std::string media_root = argc > 2 ? argv[2] : "build/media";
  qmtest::MediaDir media;
  // Copies the subtitle files under their bare names into the folder the service serves, next to
  // the generated single.vtt, so one URL prefix reaches them all.
  for (const auto& e : fs::directory_iterator(fs::path(media_root) / "subs")) {
    std::ifstream in(e.path(), std::ios::binary);
    media.write(e.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  {
    // The single-file route's WebVTT: 2,000 cues.
    std::string vtt = "WEBVTT\n\n";
    // Cue i starts at second i and lasts 500 ms; the last, i = 1999, starts at 00:33:19.000.
    for (int i = 0; i < 2000; ++i)
      vtt += fmt::format("{:02}:{:02}:{:02}.000 --> {:02}:{:02}:{:02}.500\nLine number {}\n\n", i / 3600, i / 60 % 60,
                         i % 60, i / 3600, i / 60 % 60, i % 60, i);
    media.write("single.vtt", vtt);
  }
  auto srv = localsvc::LocalService::start({.addresses = {"127.0.0.1"}, .media_dir = media.path()});
  if (!srv.ok()) return 1;
  const std::string ca = localsvc::LocalService::ca_file();
  auto url = [&](const std::string& p) { return srv->url("localhost", "/media/" + p); };

  rt::Runtime rt(2, 2);
  net::NetScope scope(rt.executor());
  const fs::path warm_dir = fs::path(media.path()) / "warm-cache";

  enum class Case { Vtt, AssCold, AssWarm };
  // Builds a fresh client, sink and selection, then times only the run itself and returns
  // milliseconds. The round number serves just to name the cold font folder.
  auto ours = [&](Case c, int round) {
    auto client = net::HttpClient::create(scope.context(), {.ca_file = ca});
    auto sink = std::make_shared<CountingSink>();
    auto sel = std::make_shared<text::SelectedSubtitle>();
    text::TextRepresenation rep;
    rep.id = 1;
    if (c == Case::Vtt) {
      rep.codecs = "wvtt";
      rep.single_file_url = url("single.vtt");
    } else {
      rep.codecs = "ass";
      rep.single_file_url = url("script.ass");
      rep.font_downloads = {{.url = url("f_dejavu.ttf"), .essential = true},
                            {.url = url("f_dejavu_bold.ttf")},
                            {.url = url("f_roboto.ttf")}};
    }
    sel->set(rep);
    text::TextPlayInputs in;
    in.representation = rep;
    in.track_id = 1;
    // Warm runs share one folder, filled by the call before the case loop. A cold run gets a name
    // from the round and a random number, so it should find no fonts left by an earlier run.
    in.font_cache_dir = c == Case::AssWarm ? warm_dir
                                           : fs::path(media.path()) / ("cold-" + std::to_string(round) + "-" +
                                                                       std::to_string(std::rand()));
    in.stop_counter = std::make_shared<std::atomic<uint64_t>>(0);
    // The counter and the selection number below both start at 1, so they agree, and nothing in
    // this function changes either afterwards.
    in.selection_counter = std::make_shared<std::atomic<uint64_t>>(1);
    in.selection = 1;
    in.selected = sel;
    in.position_ms = std::make_shared<std::atomic<uint64_t>>(0);
    in.http = client;
    in.video = sink;
    in.runtime = &rt;
    auto t0 = std::chrono::steady_clock::now();
    // Blocks until the whole task has finished, so the time runs to its completion and the cue
    // count can be read right after.
    rt.block_on(text::run_text_selection(std::move(in)));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // A run that queued nothing would look very fast, so it stops the program with status 2
    // instead of being counted.
    if (sink->cues == 0) std::exit(2);
    return ms;
  };
  // Cold and warm ASS use the same four URLs: curl downloads the fonts every time, even where our
  // side can take them from its cache.
  auto curl_urls = [&](Case c) {
    if (c == Case::Vtt) return std::vector<std::string>{url("single.vtt")};
    return std::vector<std::string>{url("script.ass"), url("f_dejavu.ttf"), url("f_dejavu_bold.ttf"), url("f_roboto.ttf")};
  };
  (void)ours(Case::AssWarm, -1);  // fills the warm cache
  // Each case first runs both sides once with the results discarded, so first-use costs stay out
  // of the medians.
  for (Case c : {Case::Vtt, Case::AssCold, Case::AssWarm}) {
    std::vector<double> o, t;
    (void)ours(c, -2);
    (void)run_curl(curl_urls(c), ca);
    // Even rounds start with ours and odd rounds with curl, so neither side always runs second on
    // whatever the other has warmed up.
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        o.push_back(ours(c, r));
        t.push_back(run_curl(curl_urls(c), ca));
      } else {
        t.push_back(run_curl(curl_urls(c), ca));
        o.push_back(ours(c, r));
      }
    }
    // The printed ratio is our median over curl's, so a value below 1 means ours was faster.
    const char* name = c == Case::Vtt ? "single WebVTT file" : c == Case::AssCold ? "ASS + 3 fonts, cold" : "ASS + 3 fonts, warm";
    std::printf("%-20s selection to cues queued %7.1f ms | curl --parallel %7.1f ms | ratio %.2f\n", name, median(o),
                median(t), median(o) / median(t));
  }
  return 0;
}
