// Segment preparation and decoding against the ffmpeg command line on the
// same files, in alternating rounds:
//   1. prepare_blocking over every segment of the long title's video vs
//      `ffmpeg -i v.mp4 -map 0 -c copy -f null -` (MB/s, want >= 1x);
//   2. the ladder's AAC and E-AC-3 decoded and converted to 48 kHz stereo
//      15 times over vs `ffmpeg -stream_loop 14 ... pcm_f32le` (want >= 0.8x);
//   3. the video decoder task with the software HEVC decoder over the ladder's
//      960x540 rung vs `ffmpeg -threads N -i ... -f null -` (want >= 0.8x).
// Prints medians of wall time with CPU time and peak RSS of each side.
//
//   decode_bench [MEDIA_DIR]   (default: build-media)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "decoders/ffmpeg_audio.h"
#include "decoders/prepare.h"
#include "decoders/video_task.h"
#include "parsers/codec_config.h"
#include "support/demux.h"
#include "support/software_hevc_decoder.h"
#include "utils/log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace player;

// One timed run. The resident size is ru_maxrss, which Linux gives in KiB, so report divides by
// 1024 to print MiB.
struct Sample {
  double wall_s = 0, cpu_s = 0;
  long rss_kib = 0;
};

// User plus system time in seconds. The microsecond parts are summed before the division, so they
// may pass one second: 1.7 s user and 0.6 s system give 1 + 1,300,000 / 1e6 = 2.3.
double cpu_of(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Runs the work in this process. CPU is the difference of two process totals, so worker and
// decoder threads count as well as the caller. The resident size is no difference: it is the peak
// since the process started, so a later sample is never lower than an earlier one.
Sample measure_self(const std::function<void()>& f) {
  rusage a{}, b{};
  getrusage(RUSAGE_SELF, &a);
  const auto t = Clock::now();
  f();
  Sample s;
  s.wall_s = std::chrono::duration<double>(Clock::now() - t).count();
  getrusage(RUSAGE_SELF, &b);
  s.cpu_s = cpu_of(b) - cpu_of(a);
  s.rss_kib = b.ru_maxrss;
  return s;
}

// Times a shell command from launch until it has been reaped, so the wall time includes starting
// the shell and the tool. CPU and peak memory come from the child's own usage record, not from
// this process.
Sample measure_command(const std::string& cmd) {
  const auto t = Clock::now();
  bench::Child c;
  bench::ChildExit end;
  if (c.start({.argv = {"/bin/sh", "-c", cmd}})) end = c.wait();
  Sample s;
  s.wall_s = std::chrono::duration<double>(Clock::now() - t).count();
  s.cpu_s = end.cpu_s();
  s.rss_kib = end.ru.ru_maxrss;
  if (!end.ok()) std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
  return s;
}

// Orders by wall time and returns the whole middle sample, so its CPU and memory figures belong to
// that same run and are not medians of their own. The list must not be empty; with an even count
// the upper middle is taken.
Sample median(std::vector<Sample> v) {
  std::sort(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.wall_s < b.wall_s; });
  return v[v.size() / 2];
}

struct Pair {
  std::vector<Sample> ours, theirs;
};

// The work cancels out of the ratio, which is their wall time over ours, so above 1 means ours is
// faster. With 300 MB, 0.5 s for ours and 0.6 s for theirs print 600 and 500 MB/s and 1.20x. The
// unrounded ratio is compared, so 0.996 prints as 1.00x but misses a target of 1.0.
bool report(const char* what, Pair p, double work, const char* unit, double want) {
  const Sample o = median(p.ours), t = median(p.theirs);
  const double ratio = (work / o.wall_s) / (work / t.wall_s);
  std::printf("%-34s ours %8.1f %s (%.2fs wall, %.2fs cpu, %ld MiB)  ffmpeg %8.1f %s (%.2fs wall, %.2fs cpu, %ld MiB)  "
              "%.2fx (want >= %.1fx)\n",
              what, work / o.wall_s, unit, o.wall_s, o.cpu_s, o.rss_kib / 1024, work / t.wall_s, unit, t.wall_s, t.cpu_s,
              t.rss_kib / 1024, ratio, want);
  return ratio >= want;
}

}  // namespace

int main(int argc, char** argv) {
  // Levels that compare above Warn are dropped, which keeps their output out of the timed work and
  // out of the results.
  log::set_filter([](log::Level l, std::string_view) { return l <= log::Level::Warn; });
  const fs::path media = argc > 1 ? fs::path(argv[1]) : fs::path("build-media");
  const int rounds = 3;
  // Collects the verdicts with &=, so a missed target does not stop the later sections. The exit
  // status is 0 when all targets are met, 1 when one is missed and 2 when a media file cannot be
  // opened.
  bool ok = true;

  {  // 1. preparation
    const auto path = media / "long" / "v.mp4";
    auto file = testing::segment_file(path.string());
    if (!file.ok()) {
      std::fprintf(stderr, "%s\n", file.error().full().c_str());
      return 2;
    }
    // Decimal megabytes of the whole file, used as the work of both sides.
    const double mb = static_cast<double>(fs::file_size(path)) / 1e6;
    Pair p;
    for (int r = 0; r < rounds; ++r) {
      p.ours.push_back(measure_self([&] {
        size_t samples = 0;
        // The prepared samples are counted against the demuxed packets, so a segment that lost
        // samples shows up on stderr. The count does not change the exit status.
        for (const auto& seg : file->segments) samples += decode::prepare_blocking(file->init, seg)->samples.size();
        if (samples != file->demuxed.packets.size()) std::fprintf(stderr, "sample count differs\n");
      }));
      p.theirs.push_back(measure_command("ffmpeg -v error -i '" + path.string() + "' -map 0 -c copy -f null -"));
    }
    ok &= report("prepare_blocking (long video)", p, mb, "MB/s", 1.0);
  }

  for (const char* name : {"a_aac.mp4", "a_eac3.mp4"}) {  // 2. audio
    const auto path = media / "ladder" / name;
    auto d = testing::demux_file(path.string());
    auto file = testing::segment_file(path.string());
    if (!d.ok() || !file.ok()) return 2;
    const bool aac = std::string(name) == "a_aac.mp4";
    Pair p;
    for (int r = 0; r < rounds; ++r) {
      p.ours.push_back(measure_self([&] {
        // A fresh decoder is built inside the timed lambda each round, so its setup is charged to
        // our side just as ffmpeg's start is to the other.
        decoders::FfmpegAudioDecoder dec;
        decoders::AudioDecoderParams params;
        if (auto dsi = parsers::codec_config::parse_aac_dsi(file->init)) params.extradata = *dsi;
        params.source_rate = 48000;
        params.output_rate = 48000;
        params.source_channels = aac ? 2 : 6;
        // The E-AC-3 input has 6 source channels and comes out as stereo, matching the -ac 2 given
        // to ffmpeg.
        params.output_channels = 2;
        params.codec = aac ? decoders::AudioCodec::Aac : decoders::AudioCodec::Eac3;
        (void)dec.configure(params);
        // Fifteen passes equal -stream_loop 14, which plays the input once and then repeats it 14
        // times.
        for (int loop = 0; loop < 15; ++loop)
          for (const auto& pkt : d->packets) {
            (void)dec.submit(pkt.data, pkt.pts_us);
            // Takes out whatever the packet produced before the next one goes in. An error and an
            // empty result both end the loop, so a packet may give no frame or several.
            while (true) {
              auto f = dec.try_recv();
              if (!f.ok() || !*f) break;
            }
          }
      }));
      p.theirs.push_back(measure_command("ffmpeg -v error -stream_loop 14 -i '" + path.string() +
                                         "' -ac 2 -ar 48000 -c:a pcm_f32le -f null -"));
    }
    // The work is seconds of media: a 60 s file makes 900 s, and 3 s of wall time would print 300
    // s/s.
    ok &= report(aac ? "AAC decode+convert x15" : "E-AC-3 decode+convert x15", p, 15 * d->duration_s, "s/s", 0.8);
  }

  {  // 3. video task with the software decoder
    const auto path = media / "ladder" / "v8_540.mp4";
    auto file = testing::segment_file(path.string());
    if (!file.ok()) return 2;
    // hardware_concurrency may return 0 when it is unknown, which becomes 1; 16 cores become 4.
    // Both sides get the same number.
    const int threads = static_cast<int>(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    Pair p;
    for (int r = 0; r < rounds; ++r) {
      p.ours.push_back(measure_self([&] {
        // The runtime and decoder live inside the lambda, so creating and destroying them is part
        // of our time.
        rt::Runtime runtime(2, 2);
        auto dec = std::make_unique<testing::SoftwareHevcDecoder>(threads);
        decoders::VideoDecoderParams params;
        params.parameter_sets = parsers::codec_config::parse_hvcc_nalus(file->init).value_or(
            std::vector<std::vector<uint8_t>>{});
        (void)dec->configure(params);
        // One slot more than there are segments, so every try_send finds room although nothing is
        // receiving yet. The sender is then moved into a local that dies at once, which closes the
        // channel and lets the task see the end of the input.
        auto [seg_tx, seg_rx] = rt::channel<DataSegment>(file->segments.size() + 1);
        for (const auto& s : file->segments) seg_tx.try_send(s);
        { auto drop = std::move(seg_tx); }
        auto [tx, rx] = rt::channel<decoders::DecodedVideoFrame>(8);
        decode::VideoTaskInputs in;
        in.runtime = &runtime;
        in.decoder = std::move(dec);
        in.segments.emplace(std::move(seg_rx));
        in.frames.emplace(std::move(tx));
        in.feed_end_index = std::make_shared<std::atomic<size_t>>(decode::kNoFeedEnd);
        in.init = file->init;
        in.prepare = decode::prepare_shared;
        auto task = runtime.spawn(decode::video_decoder_task(std::move(in)));
        // The lambda captures nothing and takes the handle and receiver by value, so the coroutine
        // frame owns them and does not depend on the lambda object. Frames are drained before the
        // join: the channel holds only 8, and a task waiting for room could not finish.
        auto body = [](rt::JoinHandle<Status> task, rt::Receiver<decoders::DecodedVideoFrame> rx) -> rt::Task<void> {
          size_t n = 0;
          while (auto f = co_await rx.recv()) ++n;
          (void)co_await task.join();
          if (n == 0) std::fprintf(stderr, "no frames\n");
        };
        runtime.block_on(body(std::move(task), std::move(rx)));
      }));
      p.theirs.push_back(measure_command("ffmpeg -v error -threads " + std::to_string(threads) + " -i '" +
                                         path.string() + "' -f null -"));
    }
    // The work is the packet count of the file, not the number of frames received, so both sides
    // are rated on the same figure.
    ok &= report("video task, software HEVC 540p", p, static_cast<double>(file->demuxed.packets.size()), "fps", 0.8);
  }
  return ok ? 0 : 1;
}
