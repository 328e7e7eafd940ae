// Our ASS renderer (one lane and the default lanes) against libass on the
// project's fixtures at 1920×1080, a frame every 40 ms over 8 s. By default
// every run is a process of its own (ass_bench [rounds [fixture]]); rounds
// alternate the order. "ass_bench warm [rounds [fixture]]" runs the three in
// turn in one process instead, each round with fresh renderers. Per frame: mean and p95 of
// the render call, composite timed apart; medians over rounds, CPU time,
// peak RSS. The CPU column is process CPU per frame, render plus composite
// (all threads); the CPU ratio is render CPU alone over libass's.
// ASS_PROFILE=1 adds our phase split on standard error.
//
// ass_bench rounds fixture only WHO [composite] (WHO: ours1, ours, libass)
// runs one renderer alone, so that the process's peak RSS is that renderer's:
// ours without the composite unless asked (libass's images are not blended
// either, and the time columns leave the composite out too).
// ass_bench psnr [fixture] compares our frames (one lane) with libass's: both
// image lists blended by the same compositor over the union of their boxes.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <climits>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "libass_ref.h"
#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/composite.h"
#include "renderers/subtitle/ass/renderer.h"

namespace ass = player::renderers::subtitle::ass;
namespace pa = player::parsers::ass;

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int64_t kEndMs = 8000, kStepMs = 40;

double cpu_s() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}
double wall_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Round {
  double mean_ms = 0, p95_ms = 0, cpu_ms = 0, composite_ms = 0, render_cpu_ms = 0;
};

// One pass over the frames; `frame` renders time t and returns its images,
// which are then composited when `composite` is set.
Round run(const std::function<std::vector<ass::combine::Image>(int64_t)>& frame, bool composite = true) {
  std::vector<double> per;
  double comp = 0, comp_cpu = 0;
  const double c0 = cpu_s();
  for (int64_t t = 0; t < kEndMs; t += kStepMs) {
    const double w0 = wall_s();
    auto images = frame(t);
    const double w1 = wall_s(), k1 = cpu_s();
    per.push_back((w1 - w0) * 1e3);
    if (!composite) continue;
    auto f = ass::composite(images, kW, kH);
    comp += (wall_s() - w1) * 1e3;
    comp_cpu += (cpu_s() - k1) * 1e3;
    if (f && f->rgba.empty()) std::abort();  // keep the composite
  }
  Round r;
  r.cpu_ms = (cpu_s() - c0) * 1e3 / double(per.size());
  r.render_cpu_ms = r.cpu_ms - comp_cpu / double(per.size());
  r.mean_ms = std::accumulate(per.begin(), per.end(), 0.0) / double(per.size());
  r.composite_ms = comp / double(per.size());
  std::sort(per.begin(), per.end());
  r.p95_ms = per[per.size() * 95 / 100];
  return r;
}

// One pass of libass alone over the frames, timed without the copy into our
// image form (no composite: its render CPU is all of its CPU).
Round libass_raw_round(const std::vector<char>& text) {
  libass_ref::Reference r({QM_DEJAVU_TTF, QM_ROBOTO_TTF}, kW, kH);
  r.load(std::string(text.begin(), text.end()));
  std::vector<double> per;
  const double c0 = cpu_s();
  for (int64_t t = 0; t < kEndMs; t += kStepMs) {
    const double w0 = wall_s();
    r.render_raw(t);
    per.push_back((wall_s() - w0) * 1e3);
  }
  Round rd;
  rd.cpu_ms = rd.render_cpu_ms = (cpu_s() - c0) * 1e3 / double(per.size());
  rd.mean_ms = std::accumulate(per.begin(), per.end(), 0.0) / double(per.size());
  std::sort(per.begin(), per.end());
  rd.p95_ms = per[per.size() * 95 / 100];
  return rd;
}

struct Summary {
  std::vector<double> mean, p95, cpu, comp, render_cpu;
  void add(const Round& r) {
    mean.push_back(r.mean_ms), p95.push_back(r.p95_ms), cpu.push_back(r.cpu_ms), comp.push_back(r.composite_ms);
    render_cpu.push_back(r.render_cpu_ms);
  }
};

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

std::shared_ptr<const pa::AssScript> load_script(const std::vector<char>& text) {
  auto parsed = pa::parse(std::string_view(text.data(), text.size()));
  if (!parsed) return nullptr;
  return std::make_shared<const pa::AssScript>(std::move(*parsed));
}

// Per frame: squared error summed over the RGBA bytes of the union box.
struct FrameError {
  double sq = 0, bytes = 0;
};
FrameError frame_error(const std::vector<ass::combine::Image>& a, const std::vector<ass::combine::Image>& b) {
  int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
  for (const auto* list : {&a, &b})
    for (const auto& im : *list) {
      if (im.w <= 0 || im.h <= 0 || (im.color & 0xFF) == 0xFF) continue;
      x0 = std::min(x0, std::max(im.x, 0)), y0 = std::min(y0, std::max(im.y, 0));
      x1 = std::max(x1, std::min(im.x + im.w, kW)), y1 = std::max(y1, std::min(im.y + im.h, kH));
    }
  FrameError e;
  if (x1 <= x0 || y1 <= y0) return e;
  const int32_t w = x1 - x0, h = y1 - y0;
  std::vector<uint8_t> pa(size_t(w) * h * 4), pb(pa.size());
  ass::blend_rows(a, x0, x1, y0, y1, w, pa.data());
  ass::blend_rows(b, x0, x1, y0, y1, w, pb.data());
  for (size_t i = 0; i < pa.size(); ++i) {
    const double d = double(pa[i]) - double(pb[i]);
    e.sq += d * d;
  }
  e.bytes = double(pa.size());
  return e;
}

double psnr(double sq, double bytes) { return sq == 0 ? 99.0 : std::min(99.0, 10 * std::log10(255.0 * 255.0 * bytes / sq)); }

int compare_psnr(const std::vector<std::string>& fixtures) {
  std::printf("PSNR against libass, frame %dx%d, every %lld ms over %lld ms, ours at one lane\n", kW, kH,
              static_cast<long long>(kStepMs), static_cast<long long>(kEndMs));
  std::printf("%-11s %7s %10s %10s %10s\n", "fixture", "frames", "all dB", "mean dB", "worst dB");
  const ass::RenderParams params{1.0, 1.0, kW, kH, true, kW, kH};
  for (const auto& name : fixtures) {
    const auto text = libass_ref::read_file(std::string(QM_ASS_FIXTURES) + "/" + name + ".ass");
    auto script = load_script(text);
    if (!script) return 1;
    std::vector<size_t> all(script->events.size());
    std::iota(all.begin(), all.end(), size_t{0});
    ass::AssRenderer ours;
    ours.set_lane_override(1);
    libass_ref::Reference ref({QM_DEJAVU_TTF, QM_ROBOTO_TTF}, kW, kH);
    ref.load(std::string(text.begin(), text.end()));
    double sq = 0, bytes = 0, sum = 0, worst = 99;
    int frames = 0;
    for (int64_t t = 0; t < kEndMs; t += kStepMs) {
      const FrameError e = frame_error(ours.render(script, all, t, params), ref.render(t));
      if (e.bytes == 0) continue;
      ++frames, sq += e.sq, bytes += e.bytes;
      const double p = psnr(e.sq, e.bytes);
      sum += p, worst = std::min(worst, p);
    }
    // "all": the error of every compared byte of the run taken together.
    std::printf("%-11s %7d %10.3f %10.3f %10.3f\n", name.c_str(), frames, psnr(sq, bytes), frames ? sum / frames : 0.0,
                worst);
  }
  return 0;
}

// One renderer alone for `rounds` rounds: its medians and the peak RSS.
int run_alone(int rounds, const std::string& name, const std::string& who, bool composite) {
  const auto text = libass_ref::read_file(std::string(QM_ASS_FIXTURES) + "/" + name + ".ass");
  auto script = load_script(text);
  if (!script) return 1;
  std::vector<size_t> all(script->events.size());
  std::iota(all.begin(), all.end(), size_t{0});
  const ass::RenderParams params{1.0, 1.0, kW, kH, true, kW, kH};
  Summary s;
  for (int k = 0; k < rounds; ++k) {
    if (who == "libass") {
      s.add(libass_raw_round(text));
    } else {
      ass::AssRenderer r;
      r.set_lane_override(who == "ours1" ? std::optional<size_t>(1) : std::nullopt);
      s.add(run([&](int64_t t) { return r.render(script, all, t, params); }, composite));
    }
  }
  std::printf("%-9s %-7s mean %8.3f ms  p95 %8.3f ms  render cpu %8.3f ms  peak RSS %7.1f MiB\n", name.c_str(),
              who.c_str(), median(s.mean), median(s.p95), median(s.render_cpu), peak_rss_mib());
  return 0;
}

// One run of `who` on `name` in a process of its own (this program with
// "1 NAME only WHO"): mean, p95, render CPU, peak RSS.
std::optional<std::array<double, 4>> run_process(const std::string& self, const std::string& name,
                                                 const std::string& who) {
  const std::string cmd = "'" + self + "' 1 '" + name + "' only " + who;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) return std::nullopt;
  std::array<double, 4> v{};
  const auto at = out.find(" mean ");
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, " mean %lf ms p95 %lf ms render cpu %lf ms peak RSS %lf MiB", &v[0], &v[1], &v[2],
                  &v[3]) != 4)
    return std::nullopt;
  return v;
}

// The default form: every run a fresh process (cold caches, its own peak
// RSS, no renderer warmed by another's run), in rounds whose order turns
// around each time; medians over the rounds.
int run_processes(int rounds, const std::vector<std::string>& fixtures) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  std::printf("frame %dx%d, every %lld ms over %lld ms, %d rounds, one process per run, default lanes %zu\n", kW, kH,
              static_cast<long long>(kStepMs), static_cast<long long>(kEndMs), rounds,
              ass::lane_count(ass::hardware_threads()));
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("ratio = ours / libass: mean wall ms per frame; CPU: render CPU per frame; RSS: peak\n");
  std::printf("%-10s %-7s %9s %9s %9s %8s %7s %7s %7s\n", "fixture", "who", "mean ms", "p95 ms", "cpu ms", "RSS MiB",
              "ratio", "cpu r", "RSS r");
  const std::vector<std::string> who{"ours1", "ours", "libass"};
  for (const auto& name : fixtures) {
    std::vector<std::array<std::vector<double>, 4>> got(who.size());
    for (int k = 0; k < rounds; ++k)
      for (size_t j = 0; j < who.size(); ++j) {
        const size_t w = k % 2 == 0 ? j : who.size() - 1 - j;
        const auto v = run_process(self, name, who[w]);
        if (!v) {
          std::fprintf(stderr, "%s %s: run failed\n", name.c_str(), who[w].c_str());
          return 1;
        }
        for (size_t c = 0; c < 4; ++c) got[w][c].push_back((*v)[c]);
      }
    std::array<double, 4> base{};
    for (size_t c = 0; c < 4; ++c) base[c] = median(got.back()[c]);
    for (size_t w = 0; w < who.size(); ++w) {
      const double mean = median(got[w][0]), p95 = median(got[w][1]), cpu = median(got[w][2]), rss = median(got[w][3]);
      std::printf("%-10s %-7s %9.3f %9.3f %9.3f %8.1f %7.2f %7.2f %7.2f\n", name.c_str(), who[w].c_str(), mean, p95,
                  cpu, rss, mean / base[0], cpu / base[2], rss / base[3]);
    }
    std::fflush(stdout);
  }
  if (getloadavg(load, 3) == 3) std::printf("load average after %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names{"dialogue", "karaoke", "signs", "heavy", "typeset", "transforms",
                                 "signs_anim", "layered", "moving1", "moving4", "moving16", "moving64",
                                 "tilted", "scale_anim"};
  if (argc > 1 && std::string(argv[1]) == "psnr") {
    if (argc > 2) names = {argv[2]};
    return compare_psnr(names);
  }
  if (argc > 4 && std::string(argv[3]) == "only")
    return run_alone(std::max(1, std::atoi(argv[1])), argv[2], argv[4], argc > 5 && std::string(argv[5]) == "composite");
  // "warm": the three renderers in turn in this one process (a renderer
  // then runs after another warmed the allocator and the font files).
  const bool warm = argc > 1 && std::string(argv[1]) == "warm";
  if (warm) --argc, ++argv;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<std::string> fixtures = names;
  if (argc > 2) fixtures = {argv[2]};  // one fixture only, for profiling
  if (!warm) return run_processes(rounds, fixtures);
  std::printf("frame %dx%d, every %lld ms over %lld ms, %d rounds, default lanes %zu\n", kW, kH,
              static_cast<long long>(kStepMs), static_cast<long long>(kEndMs), rounds,
              ass::lane_count(ass::hardware_threads()));
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("%-9s %-12s %9s %9s %9s %9s %8s %9s\n", "fixture", "renderer", "mean ms", "p95 ms", "cpu ms", "comp ms",
              "ratio", "cpu ratio");
  const ass::RenderParams params{1.0, 1.0, kW, kH, true, kW, kH};
  for (const auto& name : fixtures) {
    const auto text = libass_ref::read_file(std::string(QM_ASS_FIXTURES) + "/" + name + ".ass");
    auto script = load_script(text);
    if (!script) {
      std::fprintf(stderr, "%s: parse failed\n", name.c_str());
      return 1;
    }
    std::vector<size_t> all(script->events.size());
    std::iota(all.begin(), all.end(), size_t{0});

    Summary one, lanes, ref;
    for (int k = 0; k < rounds; ++k) {
      auto ours = [&](std::optional<size_t> n) {
        ass::AssRenderer r;
        r.set_lane_override(n);
        return run([&](int64_t t) { return r.render(script, all, t, params); });
      };
      auto theirs = [&] {
        libass_ref::Reference r({QM_DEJAVU_TTF, QM_ROBOTO_TTF}, kW, kH);
        r.load(std::string(text.begin(), text.end()));
        return run([&](int64_t t) { return libass_ref::Reference::convert(r.render_raw(t)); });
      };
      // The reference's time includes copying its images into our form; the
      // copy is timed apart below and subtracted.
      if (k % 2 == 0) one.add(ours(1)), lanes.add(ours(std::nullopt)), ref.add(theirs());
      else ref.add(theirs()), lanes.add(ours(std::nullopt)), one.add(ours(1));
    }
    // libass alone (no conversion) for the ratio.
    std::vector<double> raw_mean, raw_p95, raw_cpu;
    for (int k = 0; k < rounds; ++k) {
      const Round rd = libass_raw_round(text);
      raw_cpu.push_back(rd.cpu_ms);
      raw_mean.push_back(rd.mean_ms);
      raw_p95.push_back(rd.p95_ms);
    }
    const double base = median(raw_mean), base_cpu = median(raw_cpu);
    // The CPU ratio is render CPU (composite left out) over libass's: on a
    // loaded machine it is the steadier of the two.
    auto line = [&](const char* who, const Summary& s) {
      std::printf("%-9s %-12s %9.3f %9.3f %9.3f %9.3f %7.2fx %8.2fx\n", name.c_str(), who, median(s.mean),
                  median(s.p95), median(s.cpu), median(s.comp), median(s.mean) / base,
                  median(s.render_cpu) / base_cpu);
    };
    line("ours 1 lane", one);
    line("ours lanes", lanes);
    line("libass+copy", ref);
    std::printf("%-9s %-12s %9.3f %9.3f %9.3f %9s %7.2fx %8.2fx\n", name.c_str(), "libass", base, median(raw_p95),
                base_cpu, "-", 1.0, 1.0);
  }
  std::printf("peak RSS %.1f MiB (whole run)\n", peak_rss_mib());
  return 0;
}
