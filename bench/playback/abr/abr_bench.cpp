// The bitrate choice and switch on a link that changes: the bitrate title
// (four constant-rate HEVC rungs, 2 s segments) from the local service over
// TLS through its link control, played from the start with automatic
// quality (safety 1.25, the top rung first, as a title opens) and the
// program's own 30 s buffer, per link shape:
//   20-1.5-20   20 Mbit/s, 1.5 from 30 s, 20 again from 70 s
//   6-0.5-6     6 Mbit/s, 0.5 from 30 s, 6 again from 70 s
//   6-0.5-6-0.5 the same, 0.5 again from 80 s
//   1M, 400k    a slow link from the start
//   20M+150ms   20 Mbit/s with 150 ms each way
//   outage      20 Mbit/s with 10 s of nothing from 20 s
//   outage-mid  the same, landing while a video body is part-way through
//   bursts      6 Mbit/s with 2 s of nothing every 10 s
// Per shape: seconds frozen after the first frame (gaps between pictures
// beyond 250 ms, the excess), MB fetched twice (the bytes the service sent
// for a segment beyond one copy of the rung it came from last: a segment
// asked for again from any rung, a request ended half-way), the first
// frame, the rung of the last video
// segment fetched and the number of switches; beside them what an ideal
// player does on the same link: no stall where the buffer covers the
// reaction, nothing fetched twice, the first frame after the smallest rung's
// first segment, the rung the choice picks for the link's last rate.
// The software HEVC decoder stands in for VA-API; frames are drawn by the
// offscreen renderer (lavapipe under qm-env). One run per shape: the link
// dominates, so the figures are taken as they come, with CPU time and peak
// RSS beside them.
//
//   abr_bench [MEDIA_DIR] [SHAPE...]   (default: build/media, every shape)
//   QM_ABR_LOG=1 adds the player's info lines on stderr.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "abr/abr.h"
#include "bench_run.h"
#include "local_service.h"
#include "player/player.h"
#include "renderers/audio/audio_renderer.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/software_hevc_decoder.h"
#include "test_gpu.h"
#include "utils/log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace player;
using ::player::player::Player;
using ::player::player::PlayerEvent;
namespace events = ::player::player::events;
using namespace std::chrono_literals;

constexpr uint64_t kMbit = 125'000;  // bytes per second

struct Step {
  double at_s;        // from the start of play
  uint64_t down_bps;  // bytes per second, 0: nothing
  uint64_t delay_ms = 0;
  // Not before at_s, and then once a video body is part-way through (the
  // steps after it move by as much).
  bool mid_body = false;
};

struct Shape {
  std::string name;
  std::vector<Step> steps;
  double length_s;
};

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  out.push_back({"20-1.5-20", {{0, 20 * kMbit}, {30, 3 * kMbit / 2}, {70, 20 * kMbit}}, 110});
  out.push_back({"6-0.5-6", {{0, 6 * kMbit}, {30, kMbit / 2}, {70, 6 * kMbit}}, 110});
  // The link falls again while the climb after the first fall is under way.
  out.push_back({"6-0.5-6-0.5", {{0, 6 * kMbit}, {30, kMbit / 2}, {70, 6 * kMbit}, {80, kMbit / 2}}, 130});
  out.push_back({"1M", {{0, kMbit}}, 40});
  out.push_back({"400k", {{0, 2 * kMbit / 5}}, 40});
  out.push_back({"20M+150ms", {{0, 20 * kMbit, 150}}, 60});
  out.push_back({"outage", {{0, 20 * kMbit}, {20, 0}, {30, 20 * kMbit}}, 50});
  // The same outage landing in the middle of a video segment's body.
  out.push_back({"outage-mid", {{0, 20 * kMbit}, {20, 0, 0, true}, {30, 20 * kMbit}}, 50});
  std::vector<Step> bursts;
  for (int t = 0; t < 50; t += 10) {
    bursts.push_back({double(t), 6 * kMbit});
    bursts.push_back({double(t) + 8, 0});
  }
  out.push_back({"bursts", bursts, 50});
  return out;
}

struct Outcome {
  double first_frame_s = -1;
  double frozen_s = 0;
  double twice_mb = 0;
  uint32_t settled = 0;  // height
  int switches = 0;
  int stalls = 0;
  double cpu_s = 0;
};

double cpu_now() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// What the rung choice picks for a link's rate (safety 1.25), as a height.
uint32_t ideal_rung(const tracks::VideoAdaptation& set, uint64_t bytes_per_s) {
  std::vector<uint64_t> rates;
  for (const auto& r : set.representations) rates.push_back(r.bandwidth);
  const auto pick = abr::pick_representation(rates, bytes_per_s * 8, std::nullopt, 1.25f);
  return pick ? set.representations[*pick].height : 0;
}

struct Bench {
  std::unique_ptr<renderers::testing::TestGpu> gpu = renderers::testing::TestGpu::create();
  rt::Runtime rt{3, 2};
  net::NetScope net{rt.executor()};
  localsvc::LocalService* svc = nullptr;

  std::optional<Outcome> run(const Shape& shape, const std::string& url, tracks::VideoAdaptation* set_out) {
    Outcome o;
    (void)svc->clear_requests();
    (void)svc->set_link({.address = "", .down_bps = shape.steps[0].down_bps, .delay_ms = shape.steps[0].delay_ms});
    auto made = Player::new_offscreen(net.context(), gpu->device(), 640, 360, renderers::audio::AudioRenderer::create());
    if (!made.ok()) return std::nullopt;
    Player p = std::move(*made);
    p.slots().http = net::HttpClient::create(net.context(), {.ca_file = localsvc::LocalService::ca_file()});
    p.set_runtime(&rt);
    p.set_decoder_factory_override([] { return std::make_unique<testing::SoftwareHevcDecoder>(); });
    std::mutex m;
    std::vector<Clock::time_point> frames;
    p.set_frame_ready_callback([&] {
      std::lock_guard lock(m);
      frames.push_back(Clock::now());
    });
    auto rx = p.bus()->subscribe();
    if (!rt.block_on(p.open_url(url)).ok() || !rt.block_on(p.prepare()).ok()) return std::nullopt;
    auto model = p.get_tracks();
    if (!model.ok() || model->video_adaptations.empty()) return std::nullopt;
    const auto& set = model->video_adaptations[0];
    *set_out = set;
    p.set_video_track(set, set.representations.back());
    p.set_audio_track(model->audio_adaptations[0], model->audio_adaptations[0].representations[0]);
    p.set_abr_strategy(abr::AbrStrategy::bandwidth_ewma(1.25f));
    while (rx.try_recv()) {
      // The choices made before play are no switches.
    }
    const double cpu0 = cpu_now();
    const auto t0 = Clock::now();
    auto handle = p.play();
    if (!handle.ok()) return std::nullopt;
    // A video range the service is part-way through sending.
    auto body_under_way = [&] {
      auto log = svc->requests();
      if (!log.ok()) return false;
      for (auto it = log->rbegin(); it != log->rend() && it != log->rbegin() + 8; ++it) {
        const auto range = it->header("Range");
        unsigned long long first = 0, last = 0;
        if (!range || std::sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) != 2) continue;
        for (const auto& rep : set.representations)
          if (!rep.segments.empty() && it->target.ends_with("/" + rep.segments[0].media_url()) &&
              it->body_sent > 0 && it->body_sent < last - first + 1)
            return true;
      }
      return false;
    };
    size_t next = 1;
    double shift = 0;  // how much later than planned a mid-body step came
    while (Clock::now() - t0 < std::chrono::duration<double>(shape.length_s + shift)) {
      const double t = std::chrono::duration<double>(Clock::now() - t0).count();
      while (next < shape.steps.size() && shape.steps[next].at_s + shift <= t) {
        if (shape.steps[next].mid_body) {
          if (!body_under_way()) break;
          shift = t - shape.steps[next].at_s;
        }
        (void)svc->set_link({.address = "", .down_bps = shape.steps[next].down_bps,
                             .delay_ms = shape.steps[next].delay_ms});
        ++next;
      }
      while (auto e = rx.try_recv()) {
        auto* ev = std::get_if<PlayerEvent>(&*e);
        if (!ev) continue;
        if (auto* sw = std::get_if<events::TrackSwitched>(ev); sw && sw->kind == ::player::player::TrackKind::Video)
          ++o.switches;
        if (auto* b = std::get_if<events::Buffering>(ev); b && b->reason == ::player::player::BufferingReason::Stall)
          ++o.stalls;
      }
      std::this_thread::sleep_for(20ms);
    }
    (void)svc->clear_links();
    rt.block_on(p.stop());
    (void)rt.block_on(rt::timeout(10s, handle->join()));
    o.cpu_s = cpu_now() - cpu0;
    {
      std::lock_guard lock(m);
      if (!frames.empty()) {
        o.first_frame_s = std::chrono::duration<double>(frames.front() - t0).count();
        for (size_t i = 1; i < frames.size(); ++i) {
          const double gap = std::chrono::duration<double>(frames[i] - frames[i - 1]).count();
          if (gap > 0.25) {
            o.frozen_s += gap - 0.04;
            if (std::getenv("QM_ABR_LOG"))
              std::fprintf(stderr, "[bench] %s: frozen %.2f s at %.2f s\n", shape.name.c_str(), gap,
                           std::chrono::duration<double>(frames[i - 1] - t0).count());
          }
        }
      }
    }
    // The request log: which segment each video range was part of, from
    // which rung, and how much of it the service sent.
    auto log = svc->requests();
    if (log.ok()) {
      struct Sent {
        size_t rep;
        uint64_t from, to;  // [from, to) of the rung's file
      };
      std::map<size_t, std::vector<Sent>> sent;  // segment -> what went out for it, in order
      for (const auto& r : *log) {
        const auto range = r.header("Range");
        unsigned long long first = 0, last = 0;
        if (!range || std::sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) != 2) continue;
        for (size_t k = 0; k < set.representations.size(); ++k) {
          const auto& rep = set.representations[k];
          const auto& segs = rep.segments;
          if (segs.empty() || !r.target.ends_with("/" + segs[0].media_url())) continue;
          for (size_t i = 0; i < segs.size(); ++i) {
            if (first < segs[i].range_start || last > segs[i].range_end) continue;
            sent[i].push_back({k, first, first + r.body_sent});
            o.settled = rep.height;
          }
        }
      }
      for (auto& [i, list] : sent) {
        // Everything sent beyond one copy of the rung asked for last (bytes
        // of other rungs, or the same bytes again) came for nothing.
        const size_t kept = list.back().rep;
        uint64_t total = 0;
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (const auto& x : list) {
          total += x.to - x.from;
          if (x.rep == kept) spans.push_back({x.from, x.to});
        }
        std::sort(spans.begin(), spans.end());
        uint64_t once = 0, end = 0;
        for (const auto& [from, to] : spans) {
          if (to > std::max(from, end)) once += to - std::max(from, end);
          end = std::max(end, to);
        }
        o.twice_mb += (total - once) / 1e6;
        if (std::getenv("QM_ABR_LOG") && list.size() > 1) {
          std::string asks;
          for (const auto& x : list)
            asks += fmt::format(" {}p {}+{}", set.representations[x.rep].height, x.from, x.to - x.from);
          std::fprintf(stderr, "[bench] %s: segment %zu sent%s\n", shape.name.c_str(), i, asks.c_str());
        }
      }
    }
    return o;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // QM_ABR_LOG=1: the player's own lines too, for what holds a figure.
  const bool player_log = std::getenv("QM_ABR_LOG") != nullptr;
  log::set_filter([player_log](log::Level level, std::string_view target) {
    // Lower levels are the more severe.
    return level <= log::Level::Warn || (player_log && level <= log::Level::Info && target.starts_with("player::player"));
  });
  const fs::path media = argc > 1 ? fs::path(argv[1]) : fs::path("build/media");
  std::set<std::string> wanted;
  for (int i = 2; i < argc; ++i) wanted.insert(argv[i]);
  if (!fs::exists(media / "abr" / "manifest.mpd")) {
    std::fprintf(stderr, "no %s: run scripts/gen-media %s --ladder\n", (media / "abr").c_str(), media.c_str());
    return 2;
  }
  auto svc = localsvc::LocalService::start({.media_dir = media.string()});
  if (!svc.ok()) {
    std::fprintf(stderr, "local service: %s\n", svc.error().full().c_str());
    return 1;
  }
  Bench b;
  b.svc = &*svc;
  const std::string url = svc->url("127.0.0.1", "/media/abr/manifest.mpd");
  std::printf("%-10s | %8s %8s | %8s %8s | %7s %7s | %7s %7s | %8s | %6s %7s\n", "shape", "frozen", "ideal",
              "twiceMB", "ideal", "first", "ideal", "settled", "ideal", "switches", "stalls", "cpu_s");
  for (const auto& shape : shapes()) {
    if (!wanted.empty() && !wanted.count(shape.name)) continue;
    tracks::VideoAdaptation set;
    auto o = b.run(shape, url, &set);
    if (!o) {
      std::printf("%-10s | failed\n", shape.name.c_str());
      continue;
    }
    // The ideal player: the smallest rung's init and first segment at the
    // first rate (with the round trips), the rung picked for the last rate.
    const auto& first = shape.steps.front();
    const auto& small = set.representations.front();
    const double first_bytes = static_cast<double>(small.initialization.range_end + 1 +
                                                   (small.segments.empty() ? 0
                                                                           : small.segments[0].range_end -
                                                                                 small.segments[0].range_start + 1));
    const double ideal_first = first_bytes / std::max<double>(first.down_bps, 1) + 4 * 2 * first.delay_ms / 1000.0;
    uint64_t last_rate = shape.steps.back().down_bps;
    for (auto it = shape.steps.rbegin(); it != shape.steps.rend() && last_rate == 0; ++it) last_rate = it->down_bps;
    std::printf("%-10s | %8.1f %8.1f | %8.1f %8.1f | %7.1f %7.1f | %7u %7u | %8d | %6d %7.1f\n", shape.name.c_str(),
                o->frozen_s, 0.0, o->twice_mb, 0.0, o->first_frame_s, ideal_first, o->settled,
                ideal_rung(set, last_rate), o->switches, o->stalls, o->cpu_s);
    std::fflush(stdout);
  }
  std::printf("peak RSS %ld KiB\n", bench::peak_rss_kib());
  return 0;
}
