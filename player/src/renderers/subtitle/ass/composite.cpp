#include "renderers/subtitle/ass/composite.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "renderers/subtitle/ass/band_pool.h"

namespace player::renderers::subtitle::ass {
namespace {

struct Clipped {
  size_t index;
  int32_t x0, y0, w, h;
};

struct Box {
  int32_t x0, y0, x1, y1;
};

std::optional<Box> clip(const combine::Image& im, int32_t fw, int32_t fh) {
  // A rectangle reaching outside its bitmap is a fault upstream: draw nothing rather than read past it.
  const bitmap::Bitmap& b = *im.bitmap;
  if (im.src_x < 0 || im.src_y < 0 || im.w < 0 || im.h < 0 || int64_t{im.src_x} + im.w > b.width ||
      int64_t{im.src_y} + im.h > b.height)
    return std::nullopt;
  const int64_t x0 = std::max<int64_t>(im.x, 0), y0 = std::max<int64_t>(im.y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{im.x} + im.w, fw), y1 = std::min<int64_t>(int64_t{im.y} + im.h, fh);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Box{int32_t(x0), int32_t(y0), int32_t(x1), int32_t(y1)};
}

const uint8_t* source_row(const combine::Image& im, int32_t frame_x, int32_t frame_y) {
  const bitmap::Bitmap& b = *im.bitmap;
  return b.data.data() + static_cast<size_t>(im.src_y + (frame_y - im.y)) * b.width + (im.src_x + (frame_x - im.x));
}

}  // namespace

unsigned process_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

std::optional<Layers> layers(std::span<const combine::Image> images, int32_t fw, int32_t fh) {
  std::vector<Clipped> rects;
  Box bbox{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (size_t i = 0; i < images.size(); ++i) {
    const combine::Image& im = images[i];
    if ((im.color & 0xFF) == 0xFF || !im.bitmap) continue;
    auto c = clip(im, fw, fh);
    if (!c) continue;
    rects.push_back({i, c->x0, c->y0, c->x1 - c->x0, c->y1 - c->y0});
    bbox = {std::min(bbox.x0, c->x0), std::min(bbox.y0, c->y0), std::max(bbox.x1, c->x1), std::max(bbox.y1, c->y1)};
  }
  if (rects.empty()) return std::nullopt;

  uint64_t area = 0, widest = 0;
  for (const Clipped& r : rects) {
    area += (uint64_t(r.w) + 2) * (uint64_t(r.h) + 2);
    widest = std::max<uint64_t>(widest, uint64_t(r.w) + 2);
  }
  const double side_f = std::min(std::max(std::ceil(std::sqrt(double(area)) * 1.15), double(widest)), double(kMaxAtlasSide));
  const auto side = static_cast<uint64_t>(side_f);
  if (widest > side) return std::nullopt;

  std::vector<size_t> order(rects.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rects[a].h > rects[b].h; });
  std::vector<std::pair<uint32_t, uint32_t>> corner(rects.size());
  uint64_t cx = 0, sy = 0, sh = 0;
  for (size_t k : order) {
    const Clipped& r = rects[k];
    if (cx + r.w + 2 > side) {
      sy += sh;
      cx = 0;
      sh = uint64_t(r.h) + 2;
    } else {
      sh = std::max<uint64_t>(sh, uint64_t(r.h) + 2);
    }
    if (sy + sh > kMaxAtlasSide) return std::nullopt;  // early out; the final height check follows
    corner[k] = {uint32_t(cx + 1), uint32_t(sy + 1)};
    cx += uint64_t(r.w) + 2;
  }
  const uint64_t atlas_h = sy + sh;
  if (atlas_h > kMaxAtlasSide) return std::nullopt;

  Layers out;
  out.atlas_w = uint32_t(side);
  out.atlas_h = uint32_t(atlas_h);
  out.atlas.assign(size_t(side) * atlas_h, 0);
  out.bbox_x = bbox.x0, out.bbox_y = bbox.y0;
  out.bbox_w = bbox.x1 - bbox.x0, out.bbox_h = bbox.y1 - bbox.y0;
  out.vertices.reserve(rects.size() * 48);
  const float bw = float(out.bbox_w), bh = float(out.bbox_h), aw = float(out.atlas_w), ah = float(out.atlas_h);
  for (size_t k = 0; k < rects.size(); ++k) {
    const Clipped& r = rects[k];
    const combine::Image& im = images[r.index];
    const auto [ax, ay] = corner[k];
    for (int32_t row = 0; row < r.h; ++row)
      std::copy_n(source_row(im, r.x0, r.y0 + row), r.w, out.atlas.data() + size_t(ay + row) * side + ax);
    const float a = float(255 - (im.color & 0xFF)) / 255.0f;
    const float cr = a * float(im.color >> 24) / 255.0f, cg = a * float(im.color >> 16 & 0xFF) / 255.0f,
                cb = a * float(im.color >> 8 & 0xFF) / 255.0f;
    auto vertex = [&](int32_t fx, int32_t fy, uint32_t u, uint32_t v) {
      out.vertices.insert(out.vertices.end(), {float(fx - bbox.x0) / bw, float(fy - bbox.y0) / bh, float(u) / aw,
                                               float(v) / ah, cr, cg, cb, a});
    };
    const int32_t x1 = r.x0 + r.w, y1 = r.y0 + r.h;
    const uint32_t u1 = ax + r.w, v1 = ay + r.h;
    vertex(r.x0, r.y0, ax, ay);
    vertex(x1, r.y0, u1, ay);
    vertex(r.x0, y1, ax, v1);
    vertex(r.x0, y1, ax, v1);
    vertex(x1, r.y0, u1, ay);
    vertex(x1, y1, u1, v1);
  }
  return out;
}

void blend_rows(std::span<const combine::Image> images, int32_t x0, int32_t x1, int32_t y_start, int32_t y_end,
                int32_t width, uint8_t* out) {
  for (const combine::Image& im : images) {
    const uint32_t o = 255 - (im.color & 0xFF);
    if (o == 0 || !im.bitmap) continue;
    const int32_t cx0 = std::max(im.x, x0), cx1 = int32_t(std::min<int64_t>(int64_t{im.x} + im.w, x1));
    const int32_t cy0 = std::max(im.y, y_start), cy1 = int32_t(std::min<int64_t>(int64_t{im.y} + im.h, y_end));
    if (cx1 <= cx0 || cy1 <= cy0) continue;
    const uint32_t sr = im.color >> 24, sg = im.color >> 16 & 0xFF, sb = im.color >> 8 & 0xFF;
    for (int32_t y = cy0; y < cy1; ++y) {
      const uint8_t* m = source_row(im, cx0, y);
      uint8_t* d = out + (size_t(y - y_start) * width + (cx0 - x0)) * 4;
      for (int32_t x = cx0; x < cx1; ++x, ++m, d += 4) {
        if (*m == 0) continue;
        const uint32_t a = div255(uint32_t{*m} * o);
        if (a == 0) continue;
        const uint32_t ia = 255 - a;
        d[0] = uint8_t(div255(sr * a + d[0] * ia));
        d[1] = uint8_t(div255(sg * a + d[1] * ia));
        d[2] = uint8_t(div255(sb * a + d[2] * ia));
        d[3] = uint8_t(div255(255 * a + d[3] * ia));
      }
    }
  }
}

std::optional<CompositedFrame> composite(std::span<const combine::Image> images, int32_t fw, int32_t fh) {
  static const unsigned threads = process_cpu_count();
  return composite_with_threads(images, fw, fh, threads);
}

std::optional<CompositedFrame> composite_with_threads(std::span<const combine::Image> images, int32_t fw,
                                                      int32_t fh, unsigned threads) {
  std::optional<Box> box;
  for (const combine::Image& im : images) {
    if (!im.bitmap) continue;
    auto c = clip(im, fw, fh);
    if (!c) continue;
    if (!box) box = c;
    else box = Box{std::min(box->x0, c->x0), std::min(box->y0, c->y0), std::max(box->x1, c->x1), std::max(box->y1, c->y1)};
  }
  if (!box) return std::nullopt;
  CompositedFrame f;
  f.x = box->x0, f.y = box->y0, f.width = box->x1 - box->x0, f.height = box->y1 - box->y0;
  f.rgba.assign(size_t(f.width) * f.height * 4, 0);
  const int64_t pixels = int64_t{f.width} * f.height;
  if (threads >= 3 && pixels >= kBandMinPixels) {
    const int32_t bands = int32_t(std::min(threads - 2, 3u) + 1);
    const int32_t rows = (f.height + bands - 1) / bands;
    if (rows < f.height) {
      std::vector<std::function<void()>> jobs;
      for (int32_t y = 0; y < f.height; y += rows) {
        const int32_t end = std::min(y + rows, f.height);
        uint8_t* dst = f.rgba.data() + size_t(y) * f.width * 4;
        jobs.push_back([&, y, end, dst] { blend_rows(images, box->x0, box->x1, box->y0 + y, box->y0 + end, f.width, dst); });
      }
      run_bands(jobs);
      return f;
    }
  }
  blend_rows(images, box->x0, box->x1, box->y0, box->y1, f.width, f.rgba.data());
  return f;
}

}  // namespace player::renderers::subtitle::ass
