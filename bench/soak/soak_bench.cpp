// A long evening in one process, as a viewer keeps the program open: the
// browsing journey in the real window (Vulkan) against the local service with
// a large generated catalogue (tabs, grids paged far, title pages and back),
// or the playback journey of the player with its test decoder on the ladder
// title (seeks, pauses of seconds, audio and rung switches, the title looped
// by seeking back). Every 30 s a sample of the process: RSS, the allocator's
// taken and in-use bytes (malloc_info), threads, descriptors, pictures held;
// printed at 5 and 15 minutes and at the end, with the RSS slope (least
// squares) after 15 minutes, or after a third of a shorter run. Playback adds
// the A/V drift p95, the stalls, the largest backward step of the position
// while playing forward, and the time from each resume to a moving picture.
// The link is not shaped: the local service serves at its own pace.
//
// What the allocator keeps without using it is "kept unused": what of its
// reserve is resident (the arenas' heaps in /proc/self/smaps, the blocks
// mapped alone) less what is in use. malloc_info's reserve alone also counts
// the pages a trim gave back, which are no longer in memory ("reserved
// unused"). A slightly low figure: pages of a block in use never touched are
// not resident either.
//
// The anchor beside ours is the same journey with --glibc: the allocator as
// glibc sets it, no trimming. Run the two side by side (at the same time) for
// the same minutes and compare their lines. Another allocator preloaded
// (LD_PRELOAD=libjemalloc.so.2) is told by its own statistics.
//
//   scripts/harness/qm-env --xvfb --lavapipe -- build/bench/soak/soak_bench browse MINUTES [DEPTH] [--glibc]
//   scripts/harness/qm-env --lavapipe --audio-null -- build/bench/soak/soak_bench play MINUTES [MEDIA_DIR] [--glibc]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QQuickItem>
#include <QQuickWindow>
#include <boost/asio/post.hpp>

#include "bench_run.h"
#include "bench_session.h"
#include "catalog/images/image_cache.h"
#include "catalog/navigation.h"
#include "local_service.h"
#include "player/player.h"
#include "renderers/audio/audio_renderer.h"
#include "rt/timeout.h"
#include "soak_figures.h"
#include "support/software_hevc_decoder.h"
#include "test_gpu.h"
#include "utils/memory.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool g_ours = true;

double since_s(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Report {
  std::vector<soak::Sample> samples;
  double minutes = 0;
  bool printed5 = false, printed15 = false;

  void add(soak::Sample s) {
    samples.push_back(s);
    std::printf("  %s\n", soak::line(s).c_str());
    if (!printed5 && s.t_s >= 300) {
      printed5 = true;
      std::printf("at 5 min:  %s\n", soak::line(s).c_str());
    }
    if (!printed15 && s.t_s >= 900) {
      printed15 = true;
      std::printf("at 15 min: %s\n", soak::line(s).c_str());
    }
    std::fflush(stdout);
  }
  void end() const {
    if (samples.empty()) return;
    const double total = samples.back().t_s;
    const double from = std::min(900.0, total / 3);
    std::printf("at the end: %s\n", soak::line(samples.back()).c_str());
    std::printf("rss slope after %.0f s: %.1f MiB/h  (%s allocator, %.1f min)\n", from,
                soak::rss_slope_mib_h(samples, from), g_ours ? "settled" : "glibc", total / 60);
    // Where the slope comes from: what the program holds, what the allocator
    // keeps beside it, and what lies outside the allocator (code, stacks,
    // mappings of their own).
    for (const double at : {from, 900.0}) {
      if (at != from && (from >= 900 || total < 1200)) continue;
      std::printf("%s %.0f s: %.1f MiB/h = in use %.1f + kept unused %.1f + outside the allocator %.1f\n",
                  at == from ? "  of it, after" : "rss slope after", at, soak::rss_slope_mib_h(samples, at),
                  soak::slope_mib_h(samples, at, [](const soak::Sample& x) { return x.in_use_mib; }),
                  soak::slope_mib_h(samples, at, [](const soak::Sample& x) { return x.resident_mib - x.in_use_mib; }),
                  soak::slope_mib_h(samples, at, [](const soak::Sample& x) { return x.rss_mib - x.resident_mib; }));
    }
    // A sample may fall between a page's frees and the next trim: what the
    // allocator keeps is told over all the samples after `from`.
    std::vector<double> kept;
    for (const auto& x : samples)
      if (x.t_s >= from) kept.push_back(std::max(0.0, x.resident_mib - x.in_use_mib));
    std::printf("kept unused after %.0f s: median %.1f, p90 %.1f, max %.1f MiB  (resident - in use)\n", from,
                bench::quantile(kept, 0.5), bench::quantile(kept, 0.9),
                kept.empty() ? 0 : *std::max_element(kept.begin(), kept.end()));
  }
};

// --- browsing ---------------------------------------------------------------

void fill_pictures(soak::Sample& s) {
  auto& images = image_cache::images();
  std::lock_guard lock(images.mem_mu);
  s.pictures_mib = static_cast<double>(images.mem.used) / 1048576.0;
  s.budget_mib = static_cast<double>(images.mem.budget) / 1048576.0;
  s.pictures_alive_mib = static_cast<double>(image_cache::pixels_alive_bytes()) / 1048576.0;
}

int browse(double minutes, int depth) {
  bench::OneApp app("soak_bench");
  const fs::path dir = fs::temp_directory_path() / ("qm-soak-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  const std::string gen = std::string(QM_SOURCE_DIR) + "/scripts/gen-catalogue '" + dir.string() + "' --size 4000 >/dev/null";
  if (std::system(gen.c_str()) != 0) return 1;
  auto started = localsvc::LocalService::start(
      {.extra_args = {"--catalogue", (dir / "catalogue.json").string(), "--images-dir", QM_TEST_IMAGES_DIR}});
  if (!started.ok()) {
    std::fprintf(stderr, "local service: %s\n", started.error().full().c_str());
    return 1;
  }
  auto svc = std::move(started).value();
  auto s = bench::Session::open(svc.url("localhost", "/api/"), svc.url("localhost", ""));
  if (!s) return 1;
  s->window->window()->resize(1600, 1000);
  s->load_home();
  if (!bench::Session::spin_until([&] { return s->home_filled(); }, 60)) return 1;
  ui::AppWindow& w = *s->window;
  const auto pool = s->rt->blocking_executor();
  // As start-up wires it: a second after a page changes, a trim off the loop.
  auto page_changed = [&] {
    if (!g_ours) return;
    std::thread([pool] {
      std::this_thread::sleep_for(1s);
      boost::asio::post(pool, [] { player::memory::trim(); });
    }).detach();
  };

  Report report;
  report.minutes = minutes;
  const auto t0 = Clock::now();
  auto next_sample = t0;
  std::mt19937 rng(7);
  const char* tabs[] = {"movies", "shows", "mylist", "home"};
  uint64_t changes = 0;
  auto sample = [&] {
    if (Clock::now() < next_sample) return;
    next_sample += 30s;
    auto x = soak::take(since_s(t0));
    fill_pictures(x);
    report.add(x);
  };
  auto spin = [&](double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    bench::Session::spin_until([&] { sample(); return Clock::now() >= until; }, seconds + 1);
  };
  for (uint64_t step = 0; since_s(t0) < minutes * 60; ++step) {
    const std::string tab = tabs[step % 4];
    w.set_screen("catalog");
    w.set_tab(tab);
    catalog::on_tab_changed(s->catalogue, w, tab);
    ++changes;
    page_changed();
    spin(2);
    // Deeper into the grid each visit, up to `depth` screens, then again
    // from the top: the same pages over and over, as an evening's browsing.
    if (tab != "home") {
      QQuickItem* grid = s->find(tab == "movies" ? "movie_grid_view" : "paged_grid");
      auto* flick = grid ? grid->property("contentItem").value<QQuickItem*>() : nullptr;
      const int screens = static_cast<int>((step / 4) % depth) + 1;
      for (int k = 0; flick && k < screens; ++k) {
        flick->setProperty("contentY", flick->property("contentY").toDouble() + 1000);
        spin(0.25);
      }
    }
    // A title page and back.
    const auto& rows = tab == "movies" ? w.movie_items_model() : tab == "shows" ? w.show_items_model()
                                                                                : w.mylist_items_model();
    if (rows.size() > 0) {
      const auto c = rows.at(std::uniform_int_distribution<std::size_t>(0, rows.size() - 1)(rng));
      catalog::on_card_clicked(w, c.id, c.kind);
      ++changes;
      page_changed();
      spin(2.5);
      catalog::on_nav_home(s->catalogue, w);
      ++changes;
      page_changed();
      spin(1);
    }
  }
  auto x = soak::take(since_s(t0));
  fill_pictures(x);
  report.add(x);
  report.end();
  std::printf("browse: %llu page changes at 1600x1000, %s\n", static_cast<unsigned long long>(changes),
              bench::load_average().c_str());
  return 0;
}

// --- playback ---------------------------------------------------------------

int play(double minutes, const fs::path& media) {
  using player::player::Player;
  const std::string gen = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + media.string() + "' --ladder >/dev/null";
  if (std::system(gen.c_str()) != 0) return 1;
  auto svc = localsvc::LocalService::start({.media_dir = media.string()});
  if (!svc.ok()) {
    std::fprintf(stderr, "local service: %s\n", svc.error().full().c_str());
    return 1;
  }
  auto gpu = player::renderers::testing::TestGpu::create();
  if (!gpu) return 1;
  player::rt::Runtime rt{3, 2};
  player::net::NetScope net{rt.executor()};
  auto made = Player::new_offscreen(net.context(), gpu->device(), 1280, 720,
                                    player::renderers::audio::AudioRenderer::create());
  if (!made.ok()) return 1;
  Player p = std::move(*made);
  p.slots().http = player::net::HttpClient::create(net.context(), {.ca_file = localsvc::LocalService::ca_file()});
  p.set_runtime(&rt);
  p.set_decoder_factory_override([] { return std::make_unique<player::testing::SoftwareHevcDecoder>(); });
  auto opened = rt.block_on(p.open_url(svc->url("127.0.0.1", "/media/ladder/manifest.mpd")));
  auto prepared = opened.ok() ? rt.block_on(p.prepare()) : opened;
  auto model = p.get_tracks();
  if (!prepared.ok() || !model.ok() || model->video_adaptations.empty() || model->audio_adaptations.empty()) {
    std::fprintf(stderr, "open: %s\n", prepared.ok() ? "no tracks" : prepared.error().full().c_str());
    return 1;
  }
  const auto& vset = model->video_adaptations[0];
  std::vector<std::size_t> rungs;
  for (std::size_t i = 0; i < vset.representations.size(); ++i)
    if (vset.representations[i].codecs.rfind("hvc1", 0) == 0 || vset.representations[i].codecs.rfind("hev1", 0) == 0)
      rungs.push_back(i);
  if (rungs.empty()) rungs.push_back(0);
  p.set_video_track(vset, vset.representations[rungs[0]]);
  p.set_audio_track(model->audio_adaptations[0], model->audio_adaptations[0].representations[0]);
  const double duration_s = std::chrono::duration<double>(model->duration).count();
  auto handle = p.play();
  if (!handle.ok()) return 1;

  // The position as the transport reports it, every 10 ms, off the journey.
  std::atomic<bool> done{false}, steady{false};
  std::atomic<int64_t> largest_back_us{0};
  std::vector<double> drift;
  std::thread watch([&] {
    int64_t last = -1;
    int n = 0;
    while (!done.load()) {
      const auto now = std::chrono::duration_cast<std::chrono::microseconds>(p.clock_position().position).count();
      if (steady.load() && last >= 0 && now < last) largest_back_us.store(std::max(largest_back_us.load(), last - now));
      last = steady.load() ? now : -1;
      if (++n % 10 == 0 && steady.load()) drift.push_back(std::abs(static_cast<double>(p.stats()->av_drift_ms.load())));
      std::this_thread::sleep_for(10ms);
    }
  });

  Report report;
  report.minutes = minutes;
  const auto t0 = Clock::now();
  auto next_sample = t0;
  std::mt19937 rng(11);
  std::vector<double> resume_ms;
  auto sample = [&] {
    if (Clock::now() < next_sample) return;
    next_sample += 30s;
    report.add(soak::take(since_s(t0)));
  };
  auto wait = [&](double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      sample();
      std::this_thread::sleep_for(20ms);
    }
  };
  // After a reposition the position restarts where it lands: not counted
  // until it has landed (on a loaded machine that may take seconds).
  auto settle_at = [&](std::optional<double> target_s) {
    steady.store(false);
    const auto limit = Clock::now() + 30s;
    const uint64_t shown = p.slots().position_ms->load();
    wait(0.5);
    while (Clock::now() < limit) {
      const double at = std::chrono::duration<double>(p.clock_position().position).count();
      if (target_s ? std::abs(at - *target_s) < 1.0 : p.slots().position_ms->load() != shown) break;
      wait(0.05);
    }
    wait(1);
    steady.store(true);
  };
  auto settle = [&](double) { settle_at(std::nullopt); };
  settle(3);
  uint64_t seeks = 0, pauses = 0, switches = 0, step = 0;
  for (; since_s(t0) < minutes * 60; ++step) {
    wait(6);
    const double at = std::chrono::duration<double>(p.clock_position().position).count();
    if (at > duration_s - 10) {
      p.seek(std::chrono::seconds(1));
      ++seeks;
      settle_at(1.0);
      continue;
    }
    switch (step % 4) {
      case 0: {
        const int to = std::uniform_int_distribution<int>(1, static_cast<int>(duration_s) - 12)(rng);
        p.seek(std::chrono::seconds(to));
        ++seeks;
        settle_at(static_cast<double>(to));
        break;
      }
      case 1: {
        (void)p.pause_by_user();
        ++pauses;
        steady.store(false);
        wait(std::uniform_real_distribution<double>(3, 20)(rng));
        const uint64_t before = p.slots().position_ms->load();
        const auto r0 = Clock::now();
        steady.store(true);
        (void)p.resume_by_user();
        while (p.slots().position_ms->load() == before && Clock::now() - r0 < 10s) std::this_thread::sleep_for(1ms);
        resume_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - r0).count());
        break;
      }
      case 2: {
        const auto& sets = model->audio_adaptations;
        const auto& set = sets[(step / 4) % sets.size()];
        p.set_audio_track(set, set.representations[0]);
        ++switches;
        settle(3);
        break;
      }
      case 3: {
        p.set_video_track(vset, vset.representations[rungs[(step / 4) % rungs.size()]]);
        ++switches;
        settle(3);
        break;
      }
    }
  }
  report.add(soak::take(since_s(t0)));
  done.store(true);
  watch.join();
  rt.block_on(p.stop());
  (void)rt.block_on(player::rt::timeout(5s, handle->join()));
  report.end();
  const auto& st = *p.stats();
  std::printf("play: %llu seeks, %llu pauses, %llu track switches; drift p95 %.0f ms; stalls %llu; "
              "largest backward step %.1f ms; resume to a moving picture median %.0f ms, max %.0f ms; %s\n",
              static_cast<unsigned long long>(seeks), static_cast<unsigned long long>(pauses),
              static_cast<unsigned long long>(switches), bench::quantile(drift, 0.95),
              static_cast<unsigned long long>(st.stall_events.load()), largest_back_us.load() / 1000.0,
              bench::median(resume_ms), resume_ms.empty() ? 0 : *std::max_element(resume_ms.begin(), resume_ms.end()),
              bench::load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  g_ours = std::find(args.begin(), args.end(), "--glibc") == args.end();
  if (g_ours) player::memory::settle_allocator();
  args.erase(std::remove(args.begin(), args.end(), "--glibc"), args.end());
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: soak_bench browse MINUTES [DEPTH] | play MINUTES [MEDIA_DIR] [--glibc]\n");
    return 2;
  }
  const double minutes = std::atof(args[1].c_str());
  if (args[0] == "browse") return browse(minutes, args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : 6);
  if (args[0] == "play") return play(minutes, args.size() > 2 ? fs::path(args[2]) : fs::path(QM_SOURCE_DIR) / "build-media");
  return 2;
}
