// The debug snapshot's JSON (30 events with long texts) against
// nlohmann::json::dump of the same document, in alternating rounds; and the
// cost of EventBus::send(Position) with two subscribers.
//
//   snapshot_bench [ROUNDS]     (default 15)
//
// Prints medians of wall and CPU time per call for both sides, the peak RSS
// of the process, and exits non-zero when to_json takes more than 1.5 times
// nlohmann's dump (the ratio is also shown against build + dump).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "player/debug_snapshot.h"
#include "player/event_bus.h"

namespace {

using player::player::DebugPipeline;
using player::player::DebugSnapshot;

// Builds one fixed document, so each run measures the same text. It mixes negative numbers,
// fractions, optional values and strings that need escaping; fields not set here keep their
// defaults.
DebugSnapshot full_snapshot() {
  DebugSnapshot s;
  s.state = "playing";
  s.position_ms = 3'725'999;
  s.duration_ms = 7'200'000;
  s.uptime_s = 754.4;
  s.video.decoder = "hevc_vaapi (VA-API, Mesa Gallium driver 23.1.0 for AMD Radeon)";
  s.video.output = "Vulkan Vulkan  surface 1920x1080 - -";
  s.video.representation = 4;
  s.video.codec = "hvc1.2.4.L150.90";
  s.video.width = 1920;
  s.video.height = 1080;
  s.video.bandwidth_bps = 6'240'000;
  s.video.frames_decoded = 223'456;
  s.video.interval_hist = {1, 220'000, 3000, 9};
  s.video.pipeline = DebugPipeline{-1500, 410, 412, 3, 5, 2048, 310, 4004, 2};
  s.audio.representation = 2;
  s.audio.codec = "ec-3 (Atmos JOC)";
  s.audio.channels = 6;
  s.audio.decoder_channels = 6;
  s.audio.sample_rate = 48'000;
  s.audio.output = "ALSA \"pulse\"  6 ch 48000 Hz  latency 21 ms";
  // Both values are exact in binary, so they print the same digits whether handled as float or as
  // double.
  s.audio.peak_db = std::make_pair(-3.5f, -12.25f);
  s.audio.pipeline = DebugPipeline{2500, 700, 800, 1, 5, 96, 20, 2000, 0};
  s.sync = {-12, 40, "audio", 1, 21};
  s.network = {7'360'000, 1'590'618'000, 15};
  s.abr = {"BandwidthEwma { safety_factor: 1.25 }", "Adaptive", 4.4, 60};
  s.session = {1, 250, 2, 1};
  for (int i = 0; i < 30; ++i) {
    // The quotes and the tab must be escaped, while the two-byte UTF-8 letter passes through dump
    // unchanged with its default settings. This way the long strings exercise the escaping path as
    // well as plain copying.
    std::string text = "segment " + std::to_string(i) +
                       " https://cdn.example/title/video/hvc1-6200k.mp4 bytes=123456789-129999999 \"retry\" "
                       "after http 503: upstream connect error or disconnect/reset before headers, reset reason: "
                       "connection termination — übertragen in 1.25 s\t(tab)";
    // Even events are "net" and odd ones "pipeline"; event 2 gets position 122,000 ms.
    s.events.push_back({0.1 * i + 700.0, static_cast<uint64_t>(i) * 61'000, i % 2 ? "pipeline" : "net", text});
  }
  return s;
}

// ordered_json keeps keys in the order they are first assigned. The order here must therefore
// follow that of to_json, or the "same text" check in main prints "no".
nlohmann::ordered_json pipe(const DebugPipeline& p) {
  nlohmann::ordered_json j;
  j["buffer_ahead_ms"] = p.buffer_ahead_ms;
  j["segment"] = p.segment;
  j["segments_downloaded"] = p.segments_downloaded;
  j["queued"] = p.queued;
  j["capacity"] = p.capacity;
  j["last_segment_kib"] = p.last_segment_kib;
  j["last_segment_download_ms"] = p.last_segment_download_ms;
  j["last_segment_media_ms"] = p.last_segment_media_ms;
  j["retries"] = p.retries;
  return j;
}

// An empty optional becomes a JSON null and its key stays in the document. Both branches name the
// JSON type because the conditional operator needs a common one.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Mirrors to_json by hand, key for key, and serves two purposes: it makes the document for the
// dump series, and it is itself timed in the build + dump series. A field added to the snapshot's
// JSON must be added here at the same place, or the two sides no longer write the same amount of
// text.
nlohmann::ordered_json as_nlohmann(const DebugSnapshot& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["position_ms"] = s.position_ms;
  j["duration_ms"] = s.duration_ms;
  j["uptime_s"] = s.uptime_s;
  // ordered_json keeps its members in a vector, so adding a top-level key can move the earlier
  // ones and leave this reference dangling. Each section therefore finishes with its reference
  // before the next key of j is created; keep that order when moving lines.
  auto& v = j["video"];
  v["decoder"] = s.video.decoder;
  v["output"] = s.video.output;
  v["representation"] = opt(s.video.representation);
  v["codec"] = s.video.codec;
  v["width"] = s.video.width;
  v["height"] = s.video.height;
  v["bandwidth_bps"] = s.video.bandwidth_bps;
  v["frames_decoded"] = s.video.frames_decoded;
  v["frames_dropped"] = s.video.frames_dropped;
  v["frames_late"] = s.video.frames_late;
  v["last_prepare_ms"] = s.video.last_prepare_ms;
  v["boundary_stalls"] = s.video.boundary_stalls;
  v["boundary_stall_last_ms"] = s.video.boundary_stall_last_ms;
  v["render_gap_max_ms"] = s.video.render_gap_max_ms;
  v["judder_frames"] = s.video.judder_frames;
  v["interval_hist"] = s.video.interval_hist;
  v["pipeline"] = pipe(s.video.pipeline);
  // A constant null that is not read from the snapshot; it holds the key's place in the order.
  v["present"] = nullptr;
  auto& a = j["audio"];
  a["representation"] = opt(s.audio.representation);
  a["codec"] = s.audio.codec;
  a["channels"] = opt(s.audio.channels);
  a["decoder_channels"] = opt(s.audio.decoder_channels);
  a["sample_rate"] = s.audio.sample_rate;
  a["passthrough"] = s.audio.passthrough;
  a["output"] = s.audio.output;
  a["underruns"] = s.audio.underruns;
  // The pair becomes a two-element array, here [-3.5,-12.25], and a missing pair becomes null.
  a["peak_db"] = s.audio.peak_db ? nlohmann::ordered_json::array({s.audio.peak_db->first, s.audio.peak_db->second})
                                 : nlohmann::ordered_json(nullptr);
  a["pipeline"] = pipe(s.audio.pipeline);
  auto& y = j["sync"];
  y["av_drift_ms"] = opt(s.sync.av_drift_ms);
  y["av_drift_max_ms"] = s.sync.av_drift_max_ms;
  y["clock"] = s.sync.clock;
  y["clock_wall_fallbacks"] = s.sync.clock_wall_fallbacks;
  y["output_latency_ms"] = s.sync.output_latency_ms;
  // A brace list in which each element is a pair starting with a string is turned into an object;
  // with any other element the library would make an array of it.
  j["network"] = {{"bandwidth_bps", s.network.bandwidth_bps},
                  {"bytes_total", s.network.bytes_total},
                  {"net_stall_ms", s.network.net_stall_ms}};
  j["abr"] = {{"strategy", s.abr.strategy},
              {"profile", s.abr.profile},
              {"last_switch_s_ago", opt(s.abr.last_switch_s_ago)},
              {"buffer_target_s", s.abr.buffer_target_s}};
  j["session"] = {{"stall_events", s.session.stall_events},
                  {"stall_ms_total", s.session.stall_ms_total},
                  {"pipeline_retries", s.session.pipeline_retries},
                  {"audio_output_rebuilds", s.session.audio_output_rebuilds}};
  // Assigning an empty array first makes a snapshot without events give [] and not null.
  auto& ev = j["events"] = nlohmann::ordered_json::array();
  for (const auto& e : s.events) {
    ev.push_back({{"t_s", e.t_s}, {"position_ms", e.position_ms}, {"kind", e.kind}, {"text", e.text}});
  }
  return j;
}

// CPU time of the whole process, all threads together, in nanoseconds.
double cpu_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Averages for one call within a single round, not totals.
struct Sample {
  double wall_ns;
  double cpu_ns;
};

// Times the loop as a whole and divides, because reading a clock around each call would add its
// own cost: 2000 calls in 50 ms give 25,000 ns. The CPU readings sit inside the wall readings. The
// callable is a template parameter, so no type-erased call is added to each iteration.
template <class F>
Sample per_call(int iterations, F&& f) {
  auto w0 = std::chrono::steady_clock::now();
  double c0 = cpu_now_ns();
  for (int i = 0; i < iterations; ++i) f();
  double c1 = cpu_now_ns();
  auto w1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::nano>(w1 - w0).count() / iterations, (c1 - c0) / iterations};
}

// Sorts its own copy. The list must not be empty; 15 rounds give index 7, and an even count gives
// the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

size_t sink = 0;  // keeps results alive

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and the next line raises that to 1 so that the
  // medians have at least one value.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds < 1) rounds = 1;
  constexpr int kIters = 2000;
  auto snap = full_snapshot();
  // Built once outside the timing, so the dump series measures serialising alone.
  auto doc = as_nlohmann(snap);
  // Shows whether both sides write identical text, which the ratio needs to be a fair comparison.
  // A "no" is only printed and does not affect the exit status.
  std::printf("document: %zu bytes (ours), %zu bytes (nlohmann), same text: %s\n", snap.to_json().size(),
              doc.dump().size(), snap.to_json() == doc.dump() ? "yes" : "no");

  std::vector<double> ours_w, ours_c, dump_w, dump_c, build_w, build_c;
  // The three variants run one after another in every round, so a slow spell of the machine tends
  // to touch all of them and not just one series.
  for (int r = 0; r < rounds; ++r) {
    auto a = per_call(kIters, [&] { sink += snap.to_json().size(); });
    auto b = per_call(kIters, [&] { sink += doc.dump().size(); });
    // Builds the document anew on each call, which is the full cost of getting the JSON from the
    // snapshot this way.
    auto c = per_call(kIters, [&] { sink += as_nlohmann(snap).dump().size(); });
    ours_w.push_back(a.wall_ns);
    ours_c.push_back(a.cpu_ns);
    dump_w.push_back(b.wall_ns);
    dump_c.push_back(b.cpu_ns);
    build_w.push_back(c.wall_ns);
    build_c.push_back(c.cpu_ns);
  }
  double ow = median(ours_w), dw = median(dump_w), bw = median(build_w);
  std::printf("to_json:               %8.0f ns wall  %8.0f ns cpu  per call (median of %d rounds)\n", ow,
              median(ours_c), rounds);
  std::printf("nlohmann dump:         %8.0f ns wall  %8.0f ns cpu\n", dw, median(dump_c));
  std::printf("nlohmann build + dump: %8.0f ns wall  %8.0f ns cpu\n", bw, median(build_c));
  // Ratios of wall medians: 30,000 ns against 24,000 ns gives 1.25. CPU time is shown above but
  // not judged.
  std::printf("ratio to_json / dump: %.2f (target <= 1.5); to_json / (build + dump): %.2f\n", ow / dw, ow / bw);

  auto stats = std::make_shared<player::player::StatsState>();
  player::player::EventBus bus(player::player::EventBus::kCapacity, stats);
  auto rx1 = bus.subscribe();
  auto rx2 = bus.subscribe();
  std::vector<double> send_w, send_c;
  // Nothing is received while the sends are timed, so the figure is for send alone with both
  // subscribers attached. Adding its return value to the sink keeps the result in use.
  for (int r = 0; r < rounds; ++r) {
    auto s = per_call(100'000, [&] {
      sink += bus.send(player::player::events::Position{std::chrono::seconds(5), std::chrono::seconds(60), 7'000'000,
                                                        2.5f});
    });
    send_w.push_back(s.wall_ns);
    send_c.push_back(s.cpu_ns);
    // Both receivers are emptied outside the timing, so one round's events are not carried into
    // the next.
    while (rx1.try_recv()) {
    }
    while (rx2.try_recv()) {
    }
  }
  std::printf("EventBus::send(Position), 2 subscribers: %.0f ns wall  %.0f ns cpu per send\n", median(send_w),
              median(send_c));

  rusage ru{};
  // Taken after all the work, so the peak covers the nlohmann documents and the event bus too.
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS: %ld KiB (whole process)\n", ru.ru_maxrss);
  // Reads the sink once at the end. It has internal linkage, so if nothing read it the compiler
  // could drop the additions and perhaps the work behind them.
  if (sink == 0) std::puts("");
  // Tests the unrounded ratio, so 1.504 prints as 1.50 and still exits with 1.
  return ow / dw <= 1.5 ? 0 : 1;
}
