// Prints one digest per fixture and lane count over every frame of the
// benchmark's run (images: placement, colour and the used coverage bytes), so
// a speed change can be checked to keep the output: ass_digest [fixture
// [lanes]]; with a lane count it only renders the benchmark's frames, three
// times over, without digests (for a profiler). QM_DIGEST_FRAMES=1 also
// prints every image of every frame with its own digest, to find the first
// one that differs. QM_DIGEST_DUMP=DIR writes every composited frame at one
// lane to DIR (gzip); QM_DIGEST_AGAINST=DIR compares each frame with the one
// DIR holds and prints the largest difference per channel, the pixels off by
// more than 1 and the PSNR over the pixels either frame draws.
// ass_digest --psnr [fixture] renders each fixture's
// frames (1920 × 1080, one lane) with the tile fill and with the exact area
// accumulator and prints the PSNR of the composites over the pixels either
// draws, with the largest difference of a channel (QM_DIGEST_WHERE=1 also
// prints every sample that differs by more than 16).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "libass_ref.h"
#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/bitmap.h"
#include "renderers/subtitle/ass/composite.h"
#include "renderers/subtitle/ass/renderer.h"

namespace ass = player::renderers::subtitle::ass;
namespace pa = player::parsers::ass;

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int64_t kEndMs = 8000, kStepMs = 40;

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void add(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  }
  template <class T>
  void add(T v) { add(&v, sizeof v); }
};

void add_images(Fnv& f, const std::vector<ass::combine::Image>& images) {
  f.add(images.size());
  for (const auto& img : images) {
    f.add(img.x), f.add(img.y), f.add(img.w), f.add(img.h), f.add(img.color);
    for (int32_t y = 0; y < img.h; ++y)
      f.add(img.bitmap->data.data() + size_t(img.src_y + y) * img.bitmap->width + img.src_x, size_t(img.w));
  }
}

using Frame = std::vector<uint8_t>;  // frame_w × frame_h premultiplied RGBA

Frame full_frame(const std::optional<ass::CompositedFrame>& f, int w, int h) {
  Frame out(size_t(w) * h * 4, 0);
  if (!f) return out;
  for (int32_t y = 0; y < f->height; ++y)
    std::copy_n(f->rgba.data() + size_t(y) * f->width * 4, size_t(f->width) * 4,
                out.data() + (size_t(f->y + y) * w + f->x) * 4);
  return out;
}

struct Against {
  uint64_t drawn = 0, over1 = 0;
  double sq = 0;
  int max_diff = 0;
  void add(const Frame& a, const Frame& b) {
    for (size_t i = 0; i < a.size(); i += 4) {
      bool any = false;
      for (size_t c = 0; c < 4; ++c) any |= a[i + c] || b[i + c];
      if (!any) continue;
      ++drawn;
      int worst = 0;
      for (size_t c = 0; c < 4; ++c) {
        const int d = std::abs(int(a[i + c]) - int(b[i + c]));
        worst = std::max(worst, d);
        sq += double(d) * d;
      }
      over1 += worst > 1;
      max_diff = std::max(max_diff, worst);
    }
  }
  double psnr() const {
    if (sq == 0) return INFINITY;
    return 10 * std::log10(255.0 * 255.0 / (sq / (4.0 * double(drawn))));
  }
};

// Squared channel differences of two composites over the union of their rectangles.
struct Psnr {
  double squared = 0;
  uint64_t samples = 0;
  int worst = 0;
  void add(const std::optional<ass::CompositedFrame>& a, const std::optional<ass::CompositedFrame>& b) {
    if (!a && !b) return;
    const auto& one = a ? *a : *b;
    int32_t x0 = one.x, y0 = one.y, x1 = one.x + one.width, y1 = one.y + one.height;
    for (const auto* f : {&a, &b})
      if (*f) {
        x0 = std::min(x0, (*f)->x), y0 = std::min(y0, (*f)->y);
        x1 = std::max(x1, (*f)->x + (*f)->width), y1 = std::max(y1, (*f)->y + (*f)->height);
      }
    const auto at = [](const std::optional<ass::CompositedFrame>& f, int32_t x, int32_t y, int c) -> int {
      if (!f || x < f->x || y < f->y || x >= f->x + f->width || y >= f->y + f->height) return 0;
      return f->rgba[(size_t(y - f->y) * size_t(f->width) + size_t(x - f->x)) * 4 + size_t(c)];
    };
    for (int32_t y = y0; y < y1; ++y)
      for (int32_t x = x0; x < x1; ++x)
        for (int c = 0; c < 4; ++c) {
          const int d = at(a, x, y, c) - at(b, x, y, c);
          squared += double(d * d);
          if (std::abs(d) > 16 && std::getenv("QM_DIGEST_WHERE"))
            std::printf("  %d at %d,%d channel %d: %d vs %d\n", d, x, y, c, at(a, x, y, c), at(b, x, y, c));
          worst = std::max(worst, std::abs(d));
        }
    samples += uint64_t(x1 - x0) * uint64_t(y1 - y0) * 4;
  }
  double db() const { return squared == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * double(samples) / squared); }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> fixtures{"dialogue", "karaoke", "signs", "heavy", "typeset", "transforms",
                                    "signs_anim", "layered", "moving1", "moving4", "moving16", "moving64",
                                    "tilted", "scale_anim"};
  const bool psnr = argc > 1 && std::strcmp(argv[1], "--psnr") == 0;
  if (psnr) --argc, ++argv;
  if (argc > 1) fixtures = {argv[1]};
  std::vector<size_t> lane_counts{1, 4};
  if (argc > 2) lane_counts = {size_t(std::max(1, std::atoi(argv[2])))};
  // The benchmark's frame, and a smaller one with another aspect.
  const ass::RenderParams sizes[] = {{1.0, 1.0, kW, kH, true, kW, kH}, {1.1, 0.9, 1280, 720, false, 0, 0}};
  for (const auto& name : fixtures) {
    const auto text = libass_ref::read_file(std::string(QM_ASS_FIXTURES) + "/" + name + ".ass");
    auto parsed = pa::parse(std::string_view(text.data(), text.size()));
    if (!parsed) return 1;
    auto script = std::make_shared<const pa::AssScript>(std::move(*parsed));
    std::vector<size_t> all(script->events.size());
    std::iota(all.begin(), all.end(), size_t{0});
    if (psnr) {
      ass::AssRenderer tiles, area;
      tiles.set_lane_override(1), area.set_lane_override(1);
      Psnr p;
      for (int64_t t = 0; t < kEndMs; t += kStepMs) {
        ass::bitmap::force_area_fill(false);
        const auto a = ass::composite(tiles.render(script, all, t, sizes[0]), kW, kH);
        ass::bitmap::force_area_fill(true);
        const auto b = ass::composite(area.render(script, all, t, sizes[0]), kW, kH);
        ass::bitmap::force_area_fill(false);
        p.add(a, b);
      }
      std::printf("%-10s PSNR %6.1f dB over %llu samples, largest difference %d\n", name.c_str(), p.db(),
                  (unsigned long long)p.samples, p.worst);
      continue;
    }
    if (argc > 2) {
      for (int pass = 0; pass < 3; ++pass) {
        ass::AssRenderer r;
        r.set_lane_override(lane_counts[0]);
        for (int64_t t = 0; t < kEndMs; t += kStepMs) r.render(script, all, t, sizes[0]);
      }
      continue;
    }
    for (const auto& params : sizes)
      for (size_t lanes : lane_counts) {
        ass::AssRenderer r;
        r.set_lane_override(lanes);
        Fnv f, c;
        const char* dump_dir = lanes == lane_counts[0] ? std::getenv("QM_DIGEST_DUMP") : nullptr;
        const char* against_dir = lanes == lane_counts[0] ? std::getenv("QM_DIGEST_AGAINST") : nullptr;
        const std::string file = name + "_" + std::to_string(params.frame_w) + ".gz";
        FILE* dump = dump_dir ? popen(("gzip -1 > '" + std::string(dump_dir) + "/" + file + "'").c_str(), "w") : nullptr;
        FILE* ref = against_dir ? popen(("gzip -dc '" + std::string(against_dir) + "/" + file + "'").c_str(), "r") : nullptr;
        Against cmp;
        for (int64_t t = 0; t < kEndMs; t += kStepMs) {
          auto images = r.render(script, all, t, params);
          if (dump || ref) {
            const Frame mine = full_frame(ass::composite(images, params.frame_w, params.frame_h), params.frame_w,
                                          params.frame_h);
            if (dump) std::fwrite(mine.data(), 1, mine.size(), dump);
            if (ref) {
              Frame theirs(mine.size());
              if (std::fread(theirs.data(), 1, theirs.size(), ref) != theirs.size()) return 2;
              cmp.add(theirs, mine);
            }
          }
          add_images(f, images);
          if (std::getenv("QM_DIGEST_FRAMES"))
            for (const auto& img : images) {
              Fnv one;
              add_images(one, {img});
              std::printf("F %s %d %zu t=%lld %d,%d %dx%d %08x src %d,%d bm %d,%d %dx%d %016llx\n", name.c_str(),
                          params.frame_w, lanes, (long long)t, img.x, img.y, img.w, img.h, img.color, img.src_x,
                          img.src_y, img.bitmap->left, img.bitmap->top, img.bitmap->width, img.bitmap->height,
                          (unsigned long long)one.h);
            }
          if (auto frame = ass::composite(images, params.frame_w, params.frame_h)) {
            c.add(frame->x), c.add(frame->y), c.add(frame->width), c.add(frame->height);
            c.add(frame->rgba.data(), frame->rgba.size());
          }
        }
        if (dump) pclose(dump);
        if (ref) {
          pclose(ref);
          std::printf("%-9s %dx%d against: max diff %d, pixels off by >1: %llu of %llu drawn, PSNR %.2f dB\n",
                      name.c_str(), params.frame_w, params.frame_h, cmp.max_diff, (unsigned long long)cmp.over1,
                      (unsigned long long)cmp.drawn, cmp.psnr());
        }
        std::printf("%-9s %dx%d lanes %zu  images %016llx  composite %016llx\n", name.c_str(), params.frame_w,
                    params.frame_h, lanes, static_cast<unsigned long long>(f.h), static_cast<unsigned long long>(c.h));
      }
  }
  return 0;
}
