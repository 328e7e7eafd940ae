#include "renderers/subtitle/ass/area_raster.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace player::renderers::subtitle::ass::bitmap {
namespace {
constexpr int kShift = agg::poly_subpixel_shift;  // 8
constexpr int kScale = agg::poly_subpixel_scale;  // 256
constexpr int kMask = agg::poly_subpixel_mask;
constexpr int kCoverShift = 2 * kShift + 1 - 8;

[[gnu::always_inline]] inline uint8_t coverage(uint32_t run) {
  int v = int32_t(run) >> kCoverShift;
  if (v < 0) v = -v;
  return uint8_t(v > 255 ? 255 : v);
}

// Slots [from, to] of one row: the running sum into o[s - 1], each slot
// cleared for the next fill. Returns the running sum.
uint32_t sweep_scalar(uint32_t* r, uint8_t* o, int32_t from, int32_t to, uint32_t run) {
  for (int32_t s = from; s <= to; ++s) {
    run += r[s];
    r[s] = 0;
    o[s - 1] = coverage(run);
  }
  return run;
}

// The same eight slots at a time: a prefix sum within each 128-bit half,
// the low half's total carried into the high half, the row's running sum
// into all eight.
[[gnu::target("avx2")]] uint32_t sweep_avx2(uint32_t* r, uint8_t* o, int32_t from, int32_t to, uint32_t run) {
  int32_t s = from;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i last = _mm256_set1_epi32(7), third = _mm256_set1_epi32(3);
  const __m256i bytes = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
  const __m256i cap = _mm256_set1_epi32(255);
  __m256i carry = _mm256_set1_epi32(int32_t(run));
  for (; s + 7 <= to; s += 8) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + s), zero);
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
    x = _mm256_add_epi32(x, _mm256_blend_epi32(zero, _mm256_permutevar8x32_epi32(x, third), 0xF0));
    x = _mm256_add_epi32(x, carry);
    carry = _mm256_permutevar8x32_epi32(x, last);
    __m256i v = _mm256_min_epi32(_mm256_abs_epi32(_mm256_srai_epi32(x, kCoverShift)), cap);
    v = _mm256_packus_epi32(v, v);
    v = _mm256_packus_epi16(v, v);
    v = _mm256_permutevar8x32_epi32(v, bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + s - 1), _mm256_castsi256_si128(v));
  }
  run = uint32_t(_mm_cvtsi128_si32(_mm256_castsi256_si128(carry)));
  return sweep_scalar(r, o, s, to, run);
}

uint32_t sweep(uint32_t* r, uint8_t* o, int32_t from, int32_t to, uint32_t run) {
  return avx2_filters() ? sweep_avx2(r, o, from, to, run) : sweep_scalar(r, o, from, to, run);
}

}  // namespace

void AreaRaster::begin(int32_t x0, int32_t y0, int32_t x1, int32_t y1, bool clip_lines, double cx0, double cy0,
                       double cx1, double cy1) {
  x0_ = x0, y0_ = y0, w_ = x1 - x0, h_ = y1 - y0;
  stride_ = size_t(w_) + 2;
  const size_t cells = stride_ * size_t(h_);
  // A fill that ended in an exception left sums behind.
  if (dirty_) std::fill(acc_.begin(), acc_.end(), 0u);
  if (acc_.size() < cells) acc_.resize(cells, 0u);
  lo_.assign(size_t(h_), INT32_MAX);
  hi_.assign(size_t(h_), -1);
  right_.assign(size_t(h_), 0);
  dirty_ = true;
  any_ = false;
  status_ = kInitial;
  cx_ = cy_ = 0x7FFFFFFF, cover_ = area_ = 0;
  clipper_.reset_clipping();
  clip_lines_ = clip_lines;
  if (clip_lines) clipper_.clip_box(cx0, cy0, cx1, cy1);
}

void AreaRaster::move_to_d(double x, double y) {
  close_polygon();
  start_x_ = x, start_y_ = y;
  if (clip_lines_) clipper_.move_to(x, y);
  else last_x_ = start_ix_ = agg::ras_conv_dbl::xi(x), last_y_ = start_iy_ = agg::ras_conv_dbl::yi(y);
  status_ = kMoveTo;
}

void AreaRaster::line_to_d(double x, double y) {
  if (clip_lines_) {
    clipper_.line_to(*this, x, y);
  } else {
    // What the clipper does without a clip box, less its double-to-fixed
    // conversion of the start point again.
    const int ix = agg::ras_conv_dbl::xi(x), iy = agg::ras_conv_dbl::yi(y);
    line(last_x_, last_y_, ix, iy);
    last_x_ = ix, last_y_ = iy;
  }
  status_ = kLineTo;
}

void AreaRaster::close_polygon() {
  if (status_ == kLineTo) {
    if (clip_lines_) {
      clipper_.line_to(*this, start_x_, start_y_);
    } else {
      line(last_x_, last_y_, start_ix_, start_iy_);
      last_x_ = start_ix_, last_y_ = start_iy_;
    }
    status_ = kClosed;
  }
}

void AreaRaster::flush() {
  if (!(area_ | cover_)) return;
  any_ = true;
  const int64_t row = int64_t(cy_) - y0_;
  if (row < 0 || row >= h_) return;
  const int64_t col = int64_t(cx_) - x0_;
  if (col >= w_) {
    right_[size_t(row)] = 1;
    return;
  }
  uint32_t* r = acc_.data() + size_t(row) * stride_;
  const uint32_t c = uint32_t(cover_) << (kShift + 1);
  int32_t& lo = lo_[size_t(row)];
  int32_t& hi = hi_[size_t(row)];
  if (col < 0) {
    r[0] += c;
    lo = 0;
    hi = std::max(hi, 0);
    return;
  }
  const auto s = int32_t(col) + 1;
  r[s] += c - uint32_t(area_);
  r[s + 1] += uint32_t(area_);
  lo = std::min(lo, s);
  hi = std::max(hi, s + 1);
}

void AreaRaster::hline(int ey, int x1, int y1, int x2, int y2) {
  int ex1 = x1 >> kShift;
  const int ex2 = x2 >> kShift;
  const int fx1 = x1 & kMask;
  const int fx2 = x2 & kMask;
  if (y1 == y2) {
    set_cell(ex2, ey);
    return;
  }
  if (ex1 == ex2) {
    const int delta = y2 - y1;
    cover_ += delta;
    area_ += (fx1 + fx2) * delta;
    return;
  }
  int p = (kScale - fx1) * (y2 - y1);
  int first = kScale;
  int incr = 1;
  long long dx = (long long)x2 - (long long)x1;
  if (dx < 0) {
    p = fx1 * (y2 - y1);
    first = 0;
    incr = -1;
    dx = -dx;
  }
  int delta = int(p / dx);
  int mod = int(p % dx);
  if (mod < 0) {
    delta--;
    mod = int(mod + dx);
  }
  cover_ += delta;
  area_ += (fx1 + first) * delta;
  ex1 += incr;
  set_cell(ex1, ey);
  y1 += delta;
  if (ex1 != ex2) {
    p = kScale * (y2 - y1 + delta);
    int lift = int(p / dx);
    int rem = int(p % dx);
    if (rem < 0) {
      lift--;
      rem = int(rem + dx);
    }
    mod = int(mod - dx);
    while (ex1 != ex2) {
      delta = lift;
      mod += rem;
      if (mod >= 0) {
        mod = int(mod - dx);
        delta++;
      }
      cover_ += delta;
      area_ += kScale * delta;
      y1 += delta;
      ex1 += incr;
      set_cell(ex1, ey);
    }
  }
  delta = y2 - y1;
  cover_ += delta;
  area_ += (fx2 + kScale - first) * delta;
}

void AreaRaster::line(int x1, int y1, int x2, int y2) {
  constexpr long long kDxLimit = 16384 << kShift;
  long long dx = (long long)x2 - (long long)x1;
  // Very long lines are also drawn in two halves first, as the scanline
  // rasteriser does (it goes on to draw the whole line as well).
  if (dx >= kDxLimit || dx <= -kDxLimit) {
    const int cx = int(((long long)x1 + (long long)x2) >> 1);
    const int cy = int(((long long)y1 + (long long)y2) >> 1);
    line(x1, y1, cx, cy);
    line(cx, cy, x2, y2);
  }
  long long dy = (long long)y2 - (long long)y1;
  const int ex1 = x1 >> kShift;
  const int ey2 = y2 >> kShift;
  int ey1 = y1 >> kShift;
  const int fy1 = y1 & kMask;
  const int fy2 = y2 & kMask;
  set_cell(ex1, ey1);
  if (ey1 == ey2) {
    hline(ey1, x1, fy1, x2, fy2);
    return;
  }
  int incr = 1;
  if (dx == 0) {
    const int ex = x1 >> kShift;
    const int two_fx = (x1 - (ex << kShift)) << 1;
    int first = kScale;
    if (dy < 0) {
      first = 0;
      incr = -1;
    }
    int delta = first - fy1;
    cover_ += delta;
    area_ += two_fx * delta;
    ey1 += incr;
    set_cell(ex, ey1);
    delta = first + first - kScale;
    const int area = two_fx * delta;
    while (ey1 != ey2) {
      cover_ = delta;
      area_ = area;
      ey1 += incr;
      set_cell(ex, ey1);
    }
    delta = fy2 - kScale + first;
    cover_ += delta;
    area_ += two_fx * delta;
    return;
  }
  long long p = (long long)(kScale - fy1) * dx;
  int first = kScale;
  if (dy < 0) {
    p = (long long)fy1 * dx;
    first = 0;
    incr = -1;
    dy = -dy;
  }
  int delta = int(p / dy);
  int mod = int(p % dy);
  if (mod < 0) {
    delta--;
    mod = int(mod + dy);
  }
  int x_from = x1 + delta;
  hline(ey1, x1, fy1, x_from, first);
  ey1 += incr;
  set_cell(x_from >> kShift, ey1);
  if (ey1 != ey2) {
    p = (long long)kScale * dx;
    int lift = int(p / dy);
    int rem = int(p % dy);
    if (rem < 0) {
      lift--;
      rem = int(rem + dy);
    }
    mod = int(mod - dy);
    while (ey1 != ey2) {
      delta = lift;
      mod += rem;
      if (mod >= 0) {
        mod = int(mod - dy);
        delta++;
      }
      const int x_to = x_from + delta;
      hline(ey1, x_from, kScale - first, x_to, first);
      x_from = x_to;
      ey1 += incr;
      set_cell(x_from >> kShift, ey1);
    }
  }
  hline(ey1, x_from, kScale - first, x2, fy2);
}

bool AreaRaster::finish(uint8_t* out) {
  close_polygon();
  flush();
  cx_ = cy_ = 0x7FFFFFFF, cover_ = area_ = 0;
  const size_t w = size_t(w_);
  for (int32_t y = 0; y < h_; ++y) {
    uint8_t* o = out + size_t(y) * w;
    const int32_t lo = lo_[size_t(y)], hi = hi_[size_t(y)];
    if (hi < 0) {
      // Only cells right of the mask, whose cover does not reach back.
      std::memset(o, 0, w);
      continue;
    }
    uint32_t* r = acc_.data() + size_t(y) * stride_;
    // Slots before `lo` hold nothing: the pixels before slot lo are empty.
    const int32_t first_px = std::max(lo - 1, 0);
    std::memset(o, 0, size_t(first_px));
    uint32_t run = 0;
    if (lo == 0) run = r[0], r[0] = 0;
    const int32_t last = std::min<int32_t>(hi, w_);  // last pixel slot
    run = sweep(r, o, std::max(lo, 1), last, run);
    if (hi > w_) r[hi] = 0;  // the area slot past the last pixel
    // Past the last cell: the running value when more cells follow right of
    // the mask, nothing otherwise.
    if (last < w_) std::memset(o + last, right_[size_t(y)] ? coverage(run) : 0, w - size_t(last));
  }
  dirty_ = false;
  return any_;
}

}  // namespace player::renderers::subtitle::ass::bitmap
