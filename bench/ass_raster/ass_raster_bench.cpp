// Rasteriser and blur of the ASS renderer against outside anchors, same data:
//  - fill of every DejaVu Sans glyph at 48 px vs FreeType's smooth rasteriser
//    (FT_Outline_Get_Bitmap) on the same outlines;
//  - blur of a 1920×200 coverage image at σ 2, 8, 32 vs FFmpeg's gblur on the
//    same gray frames (single-threaded, per-frame time after subtracting a
//    null-filter run).
// Alternating rounds; medians of wall and CPU time; peak RSS at the end.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "renderers/subtitle/ass/bitmap.h"

namespace ass = player::renderers::subtitle::ass;

namespace {

// CPU time of the whole process, all threads together, so a figure above the wall time means the
// work ran on several threads. Child processes are not in it, which is why ffmpeg's CPU is read
// from its own output.
double cpu_s() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec * 1e-9;
}
double wall_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// One wall and one CPU sample per call of add(), at the same index in both vectors.
struct Timing {
  std::vector<double> wall, cpu;
  void add(const std::function<void()>& f) {
    const double w0 = wall_s(), c0 = cpu_s();
    f();
    wall.push_back(wall_s() - w0);
    cpu.push_back(cpu_s() - c0);
  }
  // Takes a copy, so sorting leaves the samples in round order. Needs at least one sample; nine
  // rounds give index 4, the true middle.
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

// Owns the arrays that an FT_Outline only points to, so it must outlive any view of it. There is
// one tag per point, and contours holds the index of each contour's last point.
struct FtGlyph {
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> contours;
  int w = 0, h = 0;
};

// Moves an outline in 1/64 pixel units into a bitmap just large enough for it. A box from x = 6430
// to 8000 gives left = 100 and a right edge of 125, so w = 25. The outline must have a bounding
// box, which fill_bench ensures by dropping glyphs that draw nothing.
FtGlyph to_ft(const ass::outline::Outline& o) {
  FtGlyph g;
  auto box = o.cbox();
  const int left = int(std::floor(box->min_x / 64)), top = int(std::floor(box->min_y / 64));
  g.w = int(std::ceil(box->max_x / 64)) - left;
  g.h = int(std::ceil(box->max_y / 64)) - top;
  auto put = [&](ass::outline::Point p, char tag) {
    // FreeType's y axis points up and ours down, so y is flipped about the box's bottom edge: with
    // top = 100 and h = 30, a point at y = 6400 becomes 130 * 64 - 6400 = 1920, which is row 30,
    // the upper edge.
    g.points.push_back({FT_Pos(std::lround(p.x - left * 64.0)), FT_Pos(std::lround((top + g.h) * 64.0 - p.y))});
    g.tags.push_back(tag);
  };
  for (const auto& s : o.segs) {
    using ass::outline::Seg;
    switch (s.kind) {
      case Seg::Move: put(s.pts[0], FT_CURVE_TAG_ON); break;
      case Seg::Line: put(s.pts[0], FT_CURVE_TAG_ON); break;
      case Seg::Quad: put(s.pts[0], FT_CURVE_TAG_CONIC), put(s.pts[1], FT_CURVE_TAG_ON); break;
      case Seg::Cubic: put(s.pts[0], FT_CURVE_TAG_CUBIC), put(s.pts[1], FT_CURVE_TAG_CUBIC), put(s.pts[2], FT_CURVE_TAG_ON); break;
      // A contour is recorded only here, by its last point: a first contour of four points stores
      // 3.
      case Seg::Close: g.contours.push_back(short(g.points.size() - 1)); break;
    }
  }
  return g;
}

void fill_bench() {
  const auto faces = ass::fonts::builtin_faces();
  const auto& face = faces.back();
  std::vector<ass::outline::Outline> outlines;
  // Glyph ids are dense from 0, so the first id that does not load ends the walk.
  for (uint32_t id = 0;; ++id) {
    auto g = ass::outline::load_unit_glyph(face, id);
    if (!g) break;
    auto o = ass::outline::glyph_outline(face, *g, id, {}, 48).first;
    if (!o.has_drawing_segments()) continue;
    // Moves each glyph by 100 whole pixels plus 21/64 and 13/64 of a pixel, so that its edges do
    // not sit on the pixel grid and partial coverage has to be computed.
    outlines.push_back(o.map([](ass::outline::Point p) { return ass::outline::Point{p.x + 6400 + 21, p.y + 6400 + 13}; }));
  }
  std::vector<FtGlyph> ft;
  // Converted before timing starts, so FreeType is not charged for the change of format.
  for (const auto& o : outlines) ft.push_back(to_ft(o));
  FT_Library lib;
  FT_Init_FreeType(&lib);
  Timing ours, theirs;
  // Collects a byte of every result and is printed at the end, so the compiler cannot drop the
  // fills as unused.
  uint64_t sink = 0;
  for (int round = 0; round < 9; ++round) {
    ours.add([&] {
      for (const auto& o : outlines)
        if (auto b = ass::bitmap::fill(o, {-4096, -4096, 4096, 4096})) sink += b->data[0];
    });
    theirs.add([&] {
      for (auto& g : ft) {
        // Allocated inside the timed part because our fill also returns a new bitmap each time. It
        // has to start at zero, as FreeType draws into the bitmap it is given without clearing it.
        std::vector<unsigned char> buf(size_t(g.w) * g.h, 0);
        FT_Bitmap bm{};
        // A positive pitch means the first row in memory is the top one, which matches the flipped
        // y from to_ft.
        bm.rows = g.h, bm.width = g.w, bm.pitch = g.w, bm.buffer = buf.data();
        bm.num_grays = 256, bm.pixel_mode = FT_PIXEL_MODE_GRAY;
        FT_Outline view{};
        view.n_points = short(g.points.size()), view.n_contours = short(g.contours.size());
        view.points = g.points.data(), view.tags = g.tags.data(), view.contours = g.contours.data();
        FT_Outline_Get_Bitmap(lib, &view, &bm);
        sink += buf[0];
      }
    });
  }
  FT_Done_FreeType(lib);
  const double a = Timing::median(ours.wall), b = Timing::median(theirs.wall);
  const double ac = Timing::median(ours.cpu), bc = Timing::median(theirs.cpu);
  std::printf("fill %zu glyphs at 48 px: ours %.2f ms (cpu %.2f), FreeType smooth %.2f ms (cpu %.2f), ratio %.2f (cpu %.2f) [%llu]\n",
              outlines.size(), a * 1e3, ac * 1e3, b * 1e3, bc * 1e3, a / b, ac / bc, (unsigned long long)(sink & 1));
}

// Gray text-like coverage: glyph fills stamped over a 1920×200 image.
ass::bitmap::Bitmap coverage_image() {
  ass::bitmap::Bitmap img{std::vector<uint8_t>(1920 * 200, 0), 0, 0, 1920, 200};
  const auto faces = ass::fonts::builtin_faces();
  const auto& face = faces.back();
  int x = 10;
  for (const char* c = "The quick brown fox jumps over the lazy dog 0123456789"; *c && x < 1850; ++c) {
    // The cast keeps a char from being sign-extended into a huge code point.
    const uint32_t id = face.glyph_for(uint8_t(*c));
    auto g = ass::outline::load_unit_glyph(face, id);
    auto [o, adv] = ass::outline::glyph_outline(face, *g, id, {}, 72);
    // The pen x is in whole pixels and the baseline lies at row 140 of 200; both are scaled to
    // 1/64 pixel units.
    auto placed = o.map([&](ass::outline::Point p) { return ass::outline::Point{p.x + x * 64.0, p.y + 140 * 64.0}; });
    // Clipping to the image keeps left and top within it, so the index below stays in range. A
    // space yields no bitmap but still advances the pen.
    if (auto b = ass::bitmap::fill(placed, {0, 0, 1920, 200}))
      for (int yy = 0; yy < b->height; ++yy)
        for (int xx = 0; xx < b->width; ++xx) img.data[size_t(b->top + yy) * 1920 + b->left + xx] |= b->at(xx, yy);
    x += int(adv / 64);
  }
  return img;
}

// Seconds for a whole ffmpeg run; -1 stays in both when its timing line could not be read.
struct FfTime {
  double rtime = -1, cpu = -1;
};

FfTime ffmpeg_seconds(const std::string& raw, const std::string& filter) {
  const std::string cmd = "ffmpeg -hide_banner -nostdin -threads 1 -filter_threads 1 -benchmark -f rawvideo -pix_fmt gray -s 1920x200 -i " +
                          raw + " -vf " + filter + " -f null - 2>&1 | grep -o 'utime=[0-9.]*s stime=[0-9.]*s rtime=[0-9.]*s'";
  FILE* p = popen(cmd.c_str(), "r");
  FfTime t;
  double u = 0, s = 0, r = 0;
  if (p) {
    // "utime=1.2s stime=0.1s rtime=0.9s" becomes rtime 0.9 and cpu 1.3. All three numbers must
    // parse.
    if (std::fscanf(p, "utime=%lfs stime=%lfs rtime=%lfs", &u, &s, &r) == 3) t = {r, u + s};
    pclose(p);
  }
  return t;
}

void blur_bench() {
  const auto img = coverage_image();
  const int frames = 50;
  const std::string raw = "/tmp/ass_raster_bench.gray";
  {
    // The inner scope closes the stream, so the file is complete on disk before ffmpeg opens it.
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < frames; ++i) out.write(reinterpret_cast<const char*>(img.data.data()), std::streamsize(img.data.size()));
  }
  for (double sigma : {2.0, 8.0, 32.0}) {
    Timing ours;
    std::vector<double> theirs, theirs_cpu;
    for (int round = 0; round < 5; ++round) {
      ours.add([&] {
        for (int i = 0; i < frames; ++i) {
          // blur works in place, so each frame starts from a fresh copy; the copy is part of our
          // measured time.
          auto b = img;
          // The strength is passed as a variance, so sigma 8 goes in as 64 for each axis.
          ass::bitmap::blur(b, sigma * sigma, sigma * sigma);
        }
      });
      const FfTime with = ffmpeg_seconds(raw, "gblur=sigma=" + std::to_string(sigma));
      const FfTime base = ffmpeg_seconds(raw, "null");
      // The null run has the same start-up and raw input reading, so the difference leaves the
      // filter's own cost.
      theirs.push_back(with.rtime - base.rtime);
      theirs_cpu.push_back(with.cpu - base.cpu);
    }
    const double a = Timing::median(ours.wall) / frames, b = Timing::median(theirs) / frames;
    const double ac = Timing::median(ours.cpu) / frames, bc = Timing::median(theirs_cpu) / frames;
    std::printf("blur 1920x200 sigma %.0f: ours %.3f ms/frame (cpu %.3f), ffmpeg gblur %.3f ms/frame (cpu %.3f), ratio %.2f (cpu %.2f)\n",
                sigma, a * 1e3, ac * 1e3, b * 1e3, bc * 1e3, a / b, ac / bc);
  }
  std::remove(raw.c_str());
}

}  // namespace

int main() {
  fill_bench();
  blur_bench();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB. It covers this process only, not the ffmpeg children.
  std::printf("peak RSS %.1f MB\n", ru.ru_maxrss / 1024.0);
}
