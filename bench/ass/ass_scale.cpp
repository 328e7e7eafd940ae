// The first frame of one script, cold, by one renderer in its own process, so
// that the peak RSS is that frame's: ass_scale SCRIPT WHO [time_ms [WxH]]
// (WHO: ours1 = one lane, ours = the default lanes, libass; 1920x1080 unless
// given). Prints the frame's wall and CPU time, the image count, the
// process's peak RSS and the wall time of the next frame, 40 ms later.
// ab_scale.py makes the scripts and runs the builds side by side.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <string>

#include "libass_ref.h"
#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/renderer.h"

namespace ass = player::renderers::subtitle::ass;
namespace pa = player::parsers::ass;

namespace {


double cpu_ms() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + t.tv_nsec * 1e-6;
}
double wall_ms() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ass_scale SCRIPT ours1|ours|libass [time_ms]\n");
    return 2;
  }
  const std::string who = argv[2];
  const int64_t t = argc > 3 ? std::atoll(argv[3]) : 1000;
  int kW = 1920, kH = 1080;
  if (argc > 4 && std::sscanf(argv[4], "%dx%d", &kW, &kH) != 2) return 2;
  const auto text = libass_ref::read_file(argv[1]);
  size_t images = 0;
  double wall = 0, cpu = 0, next = 0;
  if (who == "libass") {
    libass_ref::Reference r({QM_DEJAVU_TTF, QM_ROBOTO_TTF}, kW, kH);
    r.load(std::string(text.begin(), text.end()));
    const double w0 = wall_ms(), c0 = cpu_ms();
    for (const ASS_Image* img = r.render_raw(t); img; img = img->next) ++images;
    wall = wall_ms() - w0, cpu = cpu_ms() - c0;
    const double n0 = wall_ms();
    r.render_raw(t + 40);
    next = wall_ms() - n0;
  } else {
    auto parsed = pa::parse(std::string_view(text.data(), text.size()));
    if (!parsed) return 1;
    auto script = std::make_shared<const pa::AssScript>(std::move(*parsed));
    std::vector<size_t> all(script->events.size());
    std::iota(all.begin(), all.end(), size_t{0});
    ass::AssRenderer r;
    if (who == "ours1") r.set_lane_override(1);
    const ass::RenderParams params{1.0, 1.0, kW, kH, true, kW, kH};
    const double w0 = wall_ms(), c0 = cpu_ms();
    images = r.render(script, all, t, params).size();
    wall = wall_ms() - w0, cpu = cpu_ms() - c0;
    const double n0 = wall_ms();
    r.render(script, all, t + 40, params);
    next = wall_ms() - n0;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("first frame %.3f ms  cpu %.3f ms  images %zu  peak RSS %.1f MiB  next frame %.3f ms\n", wall, cpu,
              images, double(ru.ru_maxrss) / 1024.0, next);
  return 0;
}
