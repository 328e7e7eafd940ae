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
constexpr int kTile = AreaRaster::kTile;
constexpr int kPad = AreaRaster::kPad;

[[gnu::always_inline]] inline uint8_t coverage(uint32_t run) {
  int v = int32_t(run) >> kCoverShift;
  if (v < 0) v = -v;
  return uint8_t(v > 255 ? 255 : v);
}

// One tile: the running sum into o[0..15] (when o is set), every slot
// cleared. Returns the running sum.
uint32_t tile_scalar(uint32_t* r, uint8_t* o, uint32_t run) {
  for (int s = 0; s < kTile; ++s) {
    run += r[s];
    r[s] = 0;
    if (o) o[s] = coverage(run);
  }
  return run;
}

// Eight slots at a time: a prefix sum within each 128-bit half, the low
// half's total carried into the high half, the running sum into all eight.
[[gnu::target("avx2")]] uint32_t tile_avx2(uint32_t* r, uint8_t* o, uint32_t run) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i last = _mm256_set1_epi32(7), third = _mm256_set1_epi32(3);
  const __m256i bytes = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
  const __m256i cap = _mm256_set1_epi32(255);
  __m256i carry = _mm256_set1_epi32(int32_t(run));
  for (int s = 0; s < kTile; s += 8) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + s));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + s), zero);
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
    x = _mm256_add_epi32(x, _mm256_blend_epi32(zero, _mm256_permutevar8x32_epi32(x, third), 0xF0));
    x = _mm256_add_epi32(x, carry);
    carry = _mm256_permutevar8x32_epi32(x, last);
    if (!o) continue;
    __m256i v = _mm256_min_epi32(_mm256_abs_epi32(_mm256_srai_epi32(x, kCoverShift)), cap);
    v = _mm256_packus_epi32(v, v);
    v = _mm256_packus_epi16(v, v);
    v = _mm256_permutevar8x32_epi32(v, bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + s), _mm256_castsi256_si128(v));
  }
  return uint32_t(_mm_cvtsi128_si32(_mm256_castsi256_si128(carry)));
}

}  // namespace

void AreaRaster::begin(int32_t x0, int32_t y0, int32_t x1, int32_t y1, bool clip_lines, double cx0, double cy0,
                       double cx1, double cy1) {
  x0_ = x0, y0_ = y0, w_ = x1 - x0, h_ = y1 - y0;
  tiles_ = (size_t(w_) + kTile - 1) / kTile;
  stride_ = tiles_ * kTile + kPad + 3;
  last_slot_ = int(stride_) - 2;
  words_ = (tiles_ + 63) / 64;
  const size_t rows = size_t(h_) + 2;
  // A fill that ended in an exception left sums behind.
  if (dirty_) std::fill(acc_.begin(), acc_.end(), 0u);
  if (acc_.size() < rows * stride_) acc_.resize(rows * stride_, 0u);
  touched_.assign(rows * words_, 0);
  dirty_ = true;
  any_ = false;
  cx_ = cy_ = 0x7FFFFFFF, cover_ = area_ = 0;
  status_ = kInitial;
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

// The part of a line within pixel row ey, from (x1, y1) to (x2, y2) with y
// relative to the row: every cell it crosses gets its cover and area.
void AreaRaster::hline(int ey, int x1, int y1, int x2, int y2) {
  int ex1 = x1 >> kShift;
  const int ex2 = x2 >> kShift;
  if (y1 == y2) {
    note_visit(ex2, ey);
    return;
  }
  const int fx1 = x1 & kMask;
  const int fx2 = x2 & kMask;
  const size_t row = row_of(ey);
  if (ex1 == ex2) {
    const int s = slot_of(ex1);
    const int delta = y2 - y1;
    add(row, s, delta, (fx1 + fx2) * delta);
    note(ex1, ey, delta, (fx1 + fx2) * delta);
    mark(row, s, s);
    return;
  }
  const int lo = slot_of(std::min(ex1, ex2)), hi = slot_of(std::max(ex1, ex2));
  mark(row, lo, hi);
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
  // The cells come one slot apart: each slot is written once, with the area
  // of the cell before it (rightwards) or the cover of the cell after it
  // (leftwards) carried in `pend`. Cells cut to the pads go one by one.
  const bool apart = int64_t(hi) - lo == int64_t(std::max(ex1, ex2)) - std::min(ex1, ex2);
  uint32_t* r = acc_.data() + row * stride_;
  int s = slot_of(ex1);
  uint32_t pend = 0;
  const auto cell = [&](int ex, int cover, int area) {
    note(ex, ey, cover, area);
    if (!apart) return add(row, slot_of(ex), cover, area);
    const uint32_t c = (uint32_t(cover) << 9) - uint32_t(area), a = uint32_t(area);
    if (incr > 0) r[s] += pend + c, pend = a;
    else r[s + 1] += pend + a, pend = c;
    s += incr;
  };
  int delta = int(p / dx);
  int mod = int(p % dx);
  if (mod < 0) {
    delta--;
    mod = int(mod + dx);
  }
  cell(ex1, delta, (fx1 + first) * delta);
  ex1 += incr;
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
      cell(ex1, delta, kScale * delta);
      y1 += delta;
      ex1 += incr;
    }
  }
  delta = y2 - y1;
  cell(ex2, delta, (fx2 + kScale - first) * delta);
  if (apart) r[incr > 0 ? s : s + 1] += pend;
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
  const int ey2 = y2 >> kShift;
  int ey1 = y1 >> kShift;
  const int fy1 = y1 & kMask;
  const int fy2 = y2 & kMask;
  note_visit(x1 >> kShift, ey1);
  if (ey1 == ey2) {
    hline(ey1, x1, fy1, x2, fy2);
    return;
  }
  int incr = 1;
  if (dx == 0) {
    // One cell per row, all in one column.
    const int ex = x1 >> kShift;
    const int two_fx = (x1 - (ex << kShift)) << 1;
    const int s = slot_of(ex);
    int first = kScale;
    if (dy < 0) {
      first = 0;
      incr = -1;
    }
    int delta = first - fy1;
    size_t row = row_of(ey1);
    add(row, s, delta, two_fx * delta);
    note(ex, ey1, delta, two_fx * delta);
    mark(row, s, s);
    ey1 += incr;
    delta = first + first - kScale;
    const int area = two_fx * delta;
    while (ey1 != ey2) {
      row = row_of(ey1);
      add(row, s, delta, area);
      note(ex, ey1, delta, area);
      mark(row, s, s);
      ey1 += incr;
    }
    delta = fy2 - kScale + first;
    row = row_of(ey1);
    add(row, s, delta, two_fx * delta);
    note(ex, ey1, delta, two_fx * delta);
    mark(row, s, s);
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
  note_visit(x_from >> kShift, ey1);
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
      note_visit(x_from >> kShift, ey1);
    }
  }
  hline(ey1, x_from, kScale - first, x2, fy2);
}

bool AreaRaster::finish(uint8_t* out) {
  close_polygon();
  const bool simd = avx2_filters();
  const auto tile = [simd](uint32_t* r, uint8_t* o, uint32_t run) {
    return simd ? tile_avx2(r, o, run) : tile_scalar(r, o, run);
  };
  const size_t w = size_t(w_);
  uint8_t part[kTile];
  for (size_t row = 0; row < size_t(h_) + 2; ++row) {
    const uint64_t* bits = touched_.data() + row * words_;
    uint32_t* r = acc_.data() + row * stride_;
    // The pad rows are only cleared.
    uint8_t* o = row >= 1 && row <= size_t(h_) ? out + (row - 1) * w : nullptr;
    uint32_t run = r[0] + r[1];
    r[0] = r[1] = 0;
    for (size_t t = 0; t < tiles_; ++t) {
      const bool hit = (bits[t >> 6] >> (t & 63)) & 1;
      const size_t px = t * kTile;  // pixels [px, px + 16) of the row
      const size_t n = o ? std::min<size_t>(kTile, w - px) : 0;
      if (!hit) {
        if (n) std::memset(o + px, coverage(run), n);
        continue;
      }
      uint32_t* slots = r + kPad + px;
      if (n == kTile) run = tile(slots, o + px, run);
      else if (n) run = tile(slots, part, run), std::memcpy(o + px, part, n);
      else run = tile(slots, nullptr, run);
    }
    std::fill_n(r + kPad + tiles_ * kTile, 3, 0u);
  }
  dirty_ = false;
  return any_ || (cover_ | area_) != 0;
}

}  // namespace player::renderers::subtitle::ass::bitmap
