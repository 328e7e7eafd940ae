// Track building on a 3-hour title (scripts/gen-media --long: 10 video, 6
// audio and 20 text representations, 2-second segments), against the time
// ffprobe takes to open the same manifest.
//
//   tracks_bench [MEDIA_DIR]      (default: build-media)
//   tracks_bench --wide N         one audio set of N representations, served
//                                 from memory: the build's time per set size
//   tracks_bench --sets S N [R] [nested]
//                                 S video sets of N identical HEVC
//                                 representations, served from memory, each
//                                 index of R references (default 1), all to
//                                 nested indexes with "nested": one
//                                 round of preparing such a title (manifest
//                                 read, track build, decode-support pass),
//                                 with its wall and CPU time, the heap the
//                                 Tracks hold, the process's peak RSS and
//                                 the index downloads made.
//                                 One round per process, so that the peak is
//                                 this round's; bench/tracks/sets_rounds
//                                 alternates two builds over several rounds.
//
// Prints the median build time over several runs, the heap held by the built
// Tracks, and ffprobe's median open time; exits non-zero when building takes
// more than half of ffprobe's time or Tracks holds 20 MB or more.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "decoders/support.h"
#include "tracks/build.h"
#include "utils/log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using player::Result;
using player::tracks::SharedBytes;

const std::string kBase = "https://localhost:8443/media/long/";

// Index bytes read from the local files, as the local service would serve them.
class FileFetcher : public player::tracks::IndexFetcher {
 public:
  explicit FileFetcher(fs::path dir) : dir_(std::move(dir)) {}
  boost::asio::awaitable<Result<SharedBytes, std::string>> fetch_range(std::string url, uint64_t first,
                                                                      uint64_t last) override {
    // The URL must start with kBase: the prefix is removed by length alone, without being
    // compared.
    std::ifstream in(dir_ / url.substr(kBase.size()), std::ios::binary);
    if (!in) co_return player::Err(std::string("http 404"));
    in.seekg(static_cast<std::streamoff>(first));
    // Both ends of the range are included, so 100 to 143 is 44 bytes.
    std::vector<uint8_t> buf(last - first + 1);
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    // A range running past the end of the file gives just the bytes that were there, not a buffer
    // padded with zeros.
    buf.resize(static_cast<size_t>(in.gcount()));
    co_return std::make_shared<const std::vector<uint8_t>>(std::move(buf));
  }

 private:
  fs::path dir_;
};

// Every index request answers with the same sidx: `refs` references of
// 4 KiB and 2 s each (one by default), to nested indexes when `nested`.
class CannedIndex : public player::tracks::IndexFetcher {
 public:
  size_t downloads = 0, bytes_served = 0;
  // Builds the reply once, for all requests. The fixed part is 32 bytes and each reference adds
  // 12, so one reference makes 44 bytes and 300 make 3632.
  explicit CannedIndex(uint16_t refs = 1, bool nested = false) {
    std::vector<uint8_t> b = {0, 0, 0, 0, 's', 'i', 'd', 'x', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 3, 232,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(refs >> 8), uint8_t(refs)};
    for (uint16_t i = 0; i < refs; ++i)
      b.insert(b.end(), {uint8_t(nested ? 0x80 : 0), 0, 16, 0, 0, 0, 7, 208, 144, 0, 0, 0});
    const auto n = static_cast<uint32_t>(b.size());
    // The size is known only now, so it goes over the four zeros at the front, highest byte first:
    // 3632 becomes 0, 0, 14, 48.
    b[0] = uint8_t(n >> 24), b[1] = uint8_t(n >> 16), b[2] = uint8_t(n >> 8), b[3] = uint8_t(n);
    bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(b));
  }
  // The URL and range are ignored and the one shared buffer is handed out, so the replies do not
  // add copies of the index to the heap being measured. The counters still rise by a full reply
  // each time.
  boost::asio::awaitable<Result<SharedBytes, std::string>> fetch_range(std::string, uint64_t, uint64_t) override {
    ++downloads;
    bytes_served += bytes_->size();
    co_return bytes_;
  }
  size_t size() const { return bytes_->size(); }

 private:
  SharedBytes bytes_;
};

// Makes the asynchronous build a plain call: the coroutine runs on a private io_context, and run()
// returns once no work is left. The lambda can capture by reference because everything it uses
// outlives that run. A failure is printed and returned as nothing.
std::optional<player::tracks::Tracks> build(const player::manifest::Manifest& m,
                                            player::tracks::IndexFetcher& f, const std::string& base) {
  boost::asio::io_context io;
  std::optional<Result<player::tracks::Tracks>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await player::tracks::build_tracks(m, base, f)); },
      boost::asio::detached);
  io.run();
  // `out` is still empty when the coroutine ended without delivering a result, which is told apart
  // from a build that returned an error.
  if (!out || !*out) {
    std::fprintf(stderr, "build failed: %s\n", out ? out->error().full().c_str() : "no result");
    return std::nullopt;
  }
  return std::move(**out);
}

// Takes a copy because it sorts. The list must not be empty; with an even count the upper of the
// two middle values is returned, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

// Builds a manifest with one small video set and one audio set of `n` representations, then times
// parsing and building apart, three times over. The range 100-143 written for each index is 44
// bytes, the size of the default CannedIndex reply.
int wide(size_t n) {
  std::string reps;
  for (size_t i = 0; i < n; ++i)
    reps += "<Representation id=\"" + std::to_string(i) +
            "\" bandwidth=\"1\" codecs=\"mp4a.40.2\" audioSamplingRate=\"48000\">"
            "<AudioChannelConfiguration schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" "
            "value=\"2\"/><BaseURL>a.mp4</BaseURL><SegmentBase indexRange=\"100-143\">"
            "<Initialization range=\"0-99\"/></SegmentBase></Representation>\n";
  const std::string text =
      "<MPD mediaPresentationDuration=\"PT2S\"><Period>"
      "<AdaptationSet id=\"1\" contentType=\"video\" mimeType=\"video/mp4\"><Representation id=\"v\" "
      "bandwidth=\"1\" codecs=\"avc1\"><BaseURL>v.mp4</BaseURL><SegmentBase indexRange=\"100-143\">"
      "<Initialization range=\"0-99\"/></SegmentBase></Representation></AdaptationSet>"
      "<AdaptationSet id=\"2\" contentType=\"audio\" mimeType=\"audio/mp4\">" +
      reps + "</AdaptationSet></Period></MPD>";
  CannedIndex fetcher;
  std::vector<double> build_ms, parse_ms;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    auto m = player::manifest::Manifest::from_content(text);
    if (!m) return 1;
    parse_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    auto t = build(*m, fetcher, "https://localhost:8443/media/wide/");
    build_ms.push_back(ms_since(t0));
    // Above the limit per set a failed build is the expected outcome: its time is kept and the
    // report says "refused". At or below the limit it ends the bench.
    if (!t && n <= player::tracks::kMaxRepresentationsPerSet) return 1;
  }
  std::printf("tracks_bench: one set of %zu representations (%zu KiB of manifest): parse %.1f ms, build %.1f ms "
              "(medians of 3)%s\n",
              n, text.size() / 1024, median(parse_ms), median(build_ms),
              n > player::tracks::kMaxRepresentationsPerSet ? ", refused" : "");
  return 0;
}

// CPU time of the whole process, all threads together, so work done on other threads is counted
// too. 2 s and 500'000'000 ns give 2500 ms.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The second number of statm is the resident size in pages: 25600 pages of 4096 bytes are 100 MiB.
// An unreadable file gives 0.
double rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Writes the manifest text first, then takes the baselines, and only then parses, builds and
// prunes, so making the text is not in the measured times. A refused build is still reported with
// its figures and returns 0.
int sets(size_t set_count, size_t per_set, uint16_t refs, bool nested) {
  CannedIndex fetcher(refs, nested);
  // The index range is the index box, as a packager writes it.
  const std::string index_range = "100-" + std::to_string(100 + fetcher.size() - 1);
  std::string text = "<MPD mediaPresentationDuration=\"PT40S\"><Period>\n";
  // Runs on across the sets so that no two video representations share an id: with 4 per set, the
  // second set starts at v4.
  size_t id = 0;
  for (size_t s = 0; s < set_count; ++s) {
    text += "<AdaptationSet id=\"" + std::to_string(s + 1) +
            "\" contentType=\"video\" mimeType=\"video/mp4\" frameRate=\"25\">\n";
    for (size_t r = 0; r < per_set; ++r)
      text += "<Representation id=\"v" + std::to_string(id++) +
              "\" bandwidth=\"300000\" codecs=\"hvc1.1.6.L93.90\" width=\"320\" height=\"180\">"
              "<BaseURL>v8_180.mp4</BaseURL><SegmentBase indexRange=\"" + index_range +
              "\"><Initialization range=\"0-99\"/></SegmentBase></Representation>\n";
    text += "</AdaptationSet>\n";
  }
  text += "<AdaptationSet id=\"" + std::to_string(set_count + 1) +
          "\" contentType=\"audio\" mimeType=\"audio/mp4\"><Representation id=\"a\" bandwidth=\"128000\" "
          "codecs=\"mp4a.40.2\" audioSamplingRate=\"48000\"><BaseURL>a_aac.mp4</BaseURL><SegmentBase "
          "indexRange=\"" + index_range +
          "\"><Initialization range=\"0-99\"/></SegmentBase></Representation></AdaptationSet>\n"
          "</Period></MPD>\n";
  // The player's own filter: its Info lines are made (and dropped here).
  size_t support_lines = 0;
  // Replaces the errors-only filter from main() for this round, so the cost of making these lines
  // is part of the measurement.
  player::log::set_filter([](player::log::Level l, std::string_view target) {
    return l <= player::log::Level::Warn || (l <= player::log::Level::Info && target.starts_with("player"));
  });
  // The comparison adds 1 for a line that starts with "[support]" and 0 for others; nothing is
  // printed.
  player::log::set_sink([&](const player::log::Record& r) {
    support_lines += r.message.starts_with("[support]");
  });
  const double rss0 = rss_mib();
  // Large blocks are mapped on their own, outside the arena's count.
  auto heap = [] {
    const auto mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
  };
  // Read after the text was built, so the text is part of the starting level.
  const size_t heap0 = heap();
  const double c0 = cpu_ms();
  const auto t0 = Clock::now();
  auto m = player::manifest::Manifest::from_content(std::move(text));
  if (!m) return 1;
  const double parse = ms_since(t0);
  boost::asio::io_context io;
  std::optional<Result<player::tracks::Tracks>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await player::tracks::build_tracks(*m, "https://localhost:8443/media/sets/", fetcher));
      },
      boost::asio::detached);
  io.run();
  std::string outcome = "built";
  size_t kept = 0;
  if (out && *out) {
    player::support::native::prune_video((*out)->video_adaptations);
    // Counted after the pass, so this is what prune_video left in the sets, not what the manifest
    // listed.
    for (const auto& a : (*out)->video_adaptations) kept += a.representations.size();
  } else {
    outcome = "refused: " + (out ? out->error().full() : std::string("no result"));
  }
  const double wall = ms_since(t0), cpu = cpu_ms() - c0;
  // Both readings become double before the subtraction, as an unsigned difference would wrap if
  // the heap had shrunk. The manifest `m` is still alive here and counts along with the Tracks.
  const double held = (static_cast<double>(heap()) - static_cast<double>(heap0)) / (1024.0 * 1024.0);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, so one division makes MiB. It is the peak since the process
  // started, not since rss0.
  const double peak = static_cast<double>(ru.ru_maxrss) / 1024.0;
  // The sink holds a reference to support_lines, so it has to be removed before this function
  // returns.
  player::log::set_sink(nullptr);
  std::printf("tracks_bench: %zu sets x %zu = %zu representations of %u references: prepare %.1f ms (parse %.1f "
              "ms), CPU %.1f ms, heap held %.1f MiB, peak RSS %.1f MiB (+%.1f MiB), %zu [support] lines, %zu video "
              "kept, %zu index downloads of %.1f MiB; %s\n",
              set_count, per_set, set_count * per_set, unsigned{refs}, wall, parse, cpu, held, peak, peak - rss0,
              support_lines, kept, fetcher.downloads, static_cast<double>(fetcher.bytes_served) / (1024.0 * 1024.0),
              outcome.c_str());
  return 0;
}

int main(int argc, char** argv) {
  player::log::set_filter([](player::log::Level l, std::string_view) { return l <= player::log::Level::Error; });
  if (argc > 2 && std::string_view(argv[1]) == "--wide") return wide(static_cast<size_t>(std::atoll(argv[2])));
  // R is clamped to 1..65535 to fit the 16-bit count: 70000 becomes 65535, and text that is not a
  // number becomes 1. "nested" is looked for only after R, so `--sets 3 4 nested` runs with one
  // reference and no nesting.
  if (argc > 3 && std::string_view(argv[1]) == "--sets")
    return sets(static_cast<size_t>(std::atoll(argv[2])), static_cast<size_t>(std::atoll(argv[3])),
                static_cast<uint16_t>(argc > 4 ? std::clamp(std::atoll(argv[4]), 1ll, 65535ll) : 1),
                argc > 5 && std::string_view(argv[5]) == "nested");
  fs::path media = argc > 1 ? fs::path(argv[1]) : fs::path("build-media");
  fs::path dir = media / "long";
  fs::path mpd = dir / "manifest.mpd";
  if (!fs::exists(mpd)) {
    std::fprintf(stderr, "%s missing: run scripts/gen-media %s --long\n", mpd.c_str(), media.c_str());
    // Missing media exits with 2, apart from the 1 of a failed build or a missed target.
    return 2;
  }
  std::ifstream in(mpd, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  FileFetcher fetcher(dir);
  constexpr int kRuns = 7;

  std::vector<double> build_ms;
  size_t segments = 0, held_bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    // The clock covers parsing as well as building, since ffprobe has to read the manifest too.
    // The file itself was read once, before the loop.
    auto t0 = Clock::now();
    auto m = player::manifest::Manifest::from_content(text);
    if (!m) return 1;
    // Taken after parsing, so the manifest is outside the difference and the growth is put down to
    // `t`, which is still alive at the second reading.
    size_t before = mallinfo2().uordblks;
    auto t = build(*m, fetcher, kBase);
    build_ms.push_back(ms_since(t0));
    if (!t) return 1;
    held_bytes = mallinfo2().uordblks - before;
    // Started again for each run; the segment count and heap size printed are those of the last
    // one.
    segments = 0;
    for (const auto& a : t->video_adaptations)
      for (const auto& r : a.representations) segments += r.segments.size();
    for (const auto& a : t->audio_adaptations)
      for (const auto& r : a.representations) segments += r.segments.size();
  }

  std::vector<double> probe_ms;
  std::string cmd = "ffprobe -v error -allowed_extensions ALL -show_entries format=duration -of csv=p=0 '" + mpd.string() + "' >/dev/null 2>&1";
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    // The time includes starting the shell and the ffprobe process, not just opening the manifest.
    int rc = std::system(cmd.c_str());
    probe_ms.push_back(ms_since(t0));
    // A failing ffprobe is only reported; its time stays in the median.
    if (rc != 0) std::fprintf(stderr, "ffprobe exited with %d\n", rc);
  }

  double b = median(build_ms), p = median(probe_ms);
  double mb = static_cast<double>(held_bytes) / (1024.0 * 1024.0);
  std::printf("tracks_bench: build %.1f ms (median of %d, parse included), %zu media segments, Tracks %.2f MB\n", b,
              kRuns, segments, mb);
  std::printf("tracks_bench: ffprobe open %.1f ms (median of 3); ratio %.3f (target <= 0.5), memory target < 20 MB\n",
              p, b / p);
  // Both targets must hold. A build of 40 ms against 100 ms for ffprobe passes, as 40 <= 50; one
  // of 60 ms fails whatever the memory.
  return (b <= p / 2 && mb < 20.0) ? 0 : 1;
}
