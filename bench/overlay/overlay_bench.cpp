// Plain-cue bake at 1080p against libass rendering the same one-line event
// with the same font file at the same pixel size (shadow 1, no border).
// Alternating rounds; medians of per-cue wall and CPU time; peak RSS.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "libass_ref.h"
#include "renderers/subtitle/rasterizer/rasterizer.h"

namespace rz = player::renderers::subtitle::rasterizer;

namespace {

// CPU time of the whole process in milliseconds, summed over its threads, so work on helper
// threads counts and the figure can exceed wall time.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}
// Sorts its own copy, so the caller's samples keep their order. An even count yields the upper
// middle ({1, 2, 3, 4} gives 3) and no samples yield 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
std::string line(int i) { return "The quick brown fox jumps over the lazy dog " + std::to_string(i); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int cues = 200;
  auto fonts = *rz::FontSet::load_builtin();
  player::renderers::SubtitleStyle style;
  player::parsers::vtt::CueLayout layout;
  // This size also goes into the ASS style as Fontsize. PlayRes equals the frame size, so the
  // script adds no scaling of its own.
  const float px = rz::cue_metrics(layout, 1920, 1080, 1.0f).px;

  std::string script =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\nScaledBorderAndShadow: yes\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n"
      "Style: Default,Roboto," + std::to_string(px) +
      ",&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,1,2,10,10,10,1\n"
      "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (int i = 0; i < cues; ++i) {
    char t[64];
    // Cue i shows from second i for half a second: i = 75 gives 0:01:15.00,0:01:15.50. Each time
    // is exactly 10 characters, which the substr split around the comma at index 10 relies on.
    std::snprintf(t, sizeof t, "0:%02d:%02d.00,0:%02d:%02d.50", i / 60, i % 60, i / 60, i % 60);
    std::string ts(t);
    script += "Dialogue: 0," + ts.substr(0, 10) + "," + ts.substr(11) + ",Default,,0,0,0,," + line(i) + "\n";
  }
  libass_ref::Reference ref({QM_ROBOTO_TTF}, 1920, 1080);

  std::vector<double> ours_wall, ours_cpu, theirs_wall, theirs_cpu;
  // Collects something from each result and is printed at the end, so the rendering cannot be
  // dropped as unused. The two sides add different quantities, so the total compares nothing.
  size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool ours = (r + side) % 2 == 0;
      if (!ours) ref.load(script);  // fresh track; glyph caches stay, as in playback
      // The clock starts after the track is loaded, so parsing the script is not charged to
      // libass.
      auto t0 = std::chrono::steady_clock::now();
      double c0 = cpu_ms();
      for (int i = 0; i < cues; ++i) {
        if (ours) {
          auto img = rz::rasterize_cue(fonts, line(i), layout, 1920, 1080, style);
          sink += img ? img->rgba.size() : 0;
        } else {
          // Samples 100 ms into cue i, inside its 500 ms span, so exactly one event is active.
          for (ASS_Image* im = ref.render_raw(int64_t(i) * 1000 + 100); im; im = im->next) sink += size_t(im->w);
        }
      }
      double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / cues;
      double cpu = (cpu_ms() - c0) / cues;
      if (r == 0 && side < 2) std::printf("round 1 %s: %.3f ms per cue (cold caches)\n", ours ? "ours" : "libass", wall);
      (ours ? ours_wall : theirs_wall).push_back(wall);
      (ours ? ours_cpu : theirs_cpu).push_back(cpu);
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("plain cue 1080p (%.2f px, %d cues x %d rounds): ours %.3f ms (cpu %.3f) | libass %.3f ms (cpu %.3f) | "
              "ratio %.2fx | peak RSS %.1f MiB | %zu\n",
              px, cues, rounds, median(ours_wall), median(ours_cpu), median(theirs_wall), median(theirs_cpu),
              median(ours_wall) / std::max(median(theirs_wall), 1e-9), double(ru.ru_maxrss) / 1024.0, sink);
  return 0;
}
