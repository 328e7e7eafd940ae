#include "renderers/subtitle/ass/tile_raster.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

namespace player::renderers::subtitle::ass::bitmap {
namespace {

constexpr int kT = TileRaster::kTile;
constexpr int kSlots = 18;
std::atomic<bool> g_scalar{false};

inline int64_t iround(double v) { return int64_t(v < 0 ? v - 0.5 : v + 0.5); }

// Coverage rounded to the nearest level: the area accumulator's cells round
// their cover down, which lifts its masks by about half a level.
constexpr float kRound = 0.5f;

inline uint8_t coverage(float run) {
  const float v = std::min(std::fabs(run) * 256.0f + kRound, 255.0f);
  return uint8_t(int(v));
}

// Sixteen slots of a row: the running sum from `carry` over them into n
// bytes of `o` (n may be 0), the slots cleared, the carry moved past them.
// Returns whether a byte is not 0.
[[gnu::always_inline]] inline bool run16_scalar(float* a, float& carry, uint8_t* o, int n) {
  float run = carry;
  uint8_t seen = 0;
  for (int s = 0; s < kT; ++s) {
    run += a[s];
    a[s] = 0;
    const uint8_t c = coverage(run);
    if (s < n) o[s] = c, seen |= c;
  }
  carry = run;
  return seen != 0;
}

#if defined(__SSE2__)
// Four slots at a time: a prefix sum within the vector, the running sum of
// the ones before added, |sum| × 256 cut to 255, sixteen bytes packed.
// With `spill`, the bytes past n may be overwritten (they are the next row's,
// written after this one), so all sixteen are stored at once.
template <bool kSpill = false>
[[gnu::always_inline]] inline bool run16_sse2(float* a, float& carry, uint8_t* o, int n) {
  const __m128 sign = _mm_set1_ps(-0.0f), scale = _mm_set1_ps(256.0f), cap = _mm_set1_ps(255.0f);
  const __m128 zero = _mm_setzero_ps(), half = _mm_set1_ps(kRound);
  __m128 run = _mm_set1_ps(carry);
  __m128i q[4];
  for (int k = 0; k < 4; ++k) {
    __m128 x = _mm_loadu_ps(a + 4 * k);
    _mm_storeu_ps(a + 4 * k, zero);
    x = _mm_add_ps(x, _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(x), 4)));
    x = _mm_add_ps(x, _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(x), 8)));
    x = _mm_add_ps(x, run);
    run = _mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 3, 3));
    q[k] = _mm_cvttps_epi32(_mm_min_ps(_mm_add_ps(_mm_mul_ps(_mm_andnot_ps(sign, x), scale), half), cap));
  }
  carry = _mm_cvtss_f32(run);
  __m128i b = _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
  if (n >= kT) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), b);
  } else if (kSpill && n > 0) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), b);
    const int zeros = _mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_setzero_si128()));
    return (~zeros & ((1 << n) - 1)) != 0;
  } else {
    alignas(16) uint8_t part[kT];
    _mm_store_si128(reinterpret_cast<__m128i*>(part), b);
    std::memcpy(o, part, size_t(std::max(n, 0)));
    for (int s = std::max(n, 0); s < kT; ++s) part[s] = 0;
    b = _mm_load_si128(reinterpret_cast<const __m128i*>(part));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_setzero_si128())) != 0xFFFF;
}
#endif

template <bool kSimd>
[[gnu::always_inline]] inline bool run16(float* a, float& carry, uint8_t* o, int n) {
#if defined(__SSE2__)
  if constexpr (kSimd) return run16_sse2(a, carry, o, n);
#endif
  return run16_scalar(a, carry, o, n);
}

}  // namespace

void TileRaster::force_scalar(bool scalar) { g_scalar.store(scalar); }

void TileRaster::begin(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  x0_ = x0, y0_ = y0, w_ = x1 - x0, h_ = y1 - y0;
  tiles_x_ = (w_ + kT - 1) / kT, tiles_y_ = (h_ + kT - 1) / kT;
  status_ = kInitial;
  // A fill that ended in an exception left sums behind.
  if (dirty_) std::fill(plane_.begin(), plane_.end(), 0.0f);
  dirty_ = true;
  direct_ = size_t(w_ + 2) * size_t(h_) <= kDirectSlots;
  if (direct_) {
    stride_ = (size_t(w_) + 2 + kT - 1) / kT * kT;
    if (plane_.size() < stride_ * size_t(h_)) plane_.resize(stride_ * size_t(h_), 0.0f);
    return;
  }
  pieces_.clear();
  last_.assign(size_t(tiles_x_) * size_t(tiles_y_), -1);
}

void TileRaster::move_to_d(double x, double y) {
  close_polygon();
  start_x_ = last_x_ = iround(x * 256) - int64_t(x0_) * 256;
  start_y_ = last_y_ = iround(y * 256) - int64_t(y0_) * 256;
  status_ = kMoveTo;
}

void TileRaster::line_to_d(double x, double y) {
  const int64_t nx = iround(x * 256) - int64_t(x0_) * 256, ny = iround(y * 256) - int64_t(y0_) * 256;
  line(last_x_, last_y_, nx, ny);
  last_x_ = nx, last_y_ = ny;
  status_ = kLineTo;
}

void TileRaster::close_polygon() {
  if (status_ != kLineTo) return;
  line(last_x_, last_y_, start_x_, start_y_);
  last_x_ = start_x_, last_y_ = start_y_;
  status_ = kMoveTo;
}

void TileRaster::line(int64_t xa, int64_t ya, int64_t xb, int64_t yb) {
  if (ya == yb) return;
  const uint64_t w = uint64_t(w_) * 256, h = uint64_t(h_) * 256;
  if (uint64_t(xa) <= w && uint64_t(xb) <= w && uint64_t(ya) <= h && uint64_t(yb) <= h) {
    if (direct_) {
      constexpr float k = 1.0f / 256;
      return accumulate<false>(plane_.data(), stride_, h_,
                               {float(xa) * k, float(ya) * k, float(xb) * k, float(yb) * k, -1});
    }
    // 4096 = one tile in 1/256 px.
    const int64_t ta = xa >> 12, sa = ya >> 12;
    if (ta == xb >> 12 && sa == yb >> 12 && ta < tiles_x_ && sa < tiles_y_) {
      const int64_t bx = ta << 12, by = sa << 12;
      constexpr float k = 1.0f / 256;
      return push(int(ta), int(sa), float(xa - bx) * k, float(ya - by) * k, float(xb - bx) * k, float(yb - by) * k);
    }
    constexpr double k = 1.0 / 256;
    return inside(double(xa) * k, double(ya) * k, double(xb) * k, double(yb) * k);
  }
  constexpr double k = 1.0 / 256;
  clipped(double(xa) * k, double(ya) * k, double(xb) * k, double(yb) * k);
}

void TileRaster::clipped(double xa, double ya, double xb, double yb) {
  const double w = w_, h = h_;
  if (ya == yb || (ya <= 0 && yb <= 0) || (ya >= h && yb >= h) || (xa >= w && xb >= w)) return;
  if (ya < 0 || ya > h || yb < 0 || yb > h) {
    const double k = (xb - xa) / (yb - ya);
    const double ca = std::clamp(ya, 0.0, h), cb = std::clamp(yb, 0.0, h);
    const double nxa = ca == ya ? xa : xa + (ca - ya) * k, nxb = cb == yb ? xb : xa + (cb - ya) * k;
    xa = nxa, xb = nxb, ya = ca, yb = cb;
    if (ya == yb) return;
  }
  // Cut where the line crosses the mask's left or right edge.
  const auto crosses = [](double a, double b, double e) { return (a < e && b > e) || (a > e && b < e); };
  for (const double e : {0.0, w}) {
    if (crosses(xa, xb, e)) {
      const double ym = ya + (e - xa) * (yb - ya) / (xb - xa);
      clipped(xa, ya, e, ym);
      clipped(e, ym, xb, yb);
      return;
    }
  }
  if (std::max(xa, xb) <= 0) inside(0, ya, 0, yb);
  else if (std::min(xa, xb) < w) inside(xa, ya, xb, yb);
}

void TileRaster::inside(double xa, double ya, double xb, double yb) {
  if (direct_) return accumulate<false>(plane_.data(), stride_, h_, {float(xa), float(ya), float(xb), float(yb), -1});
  const int s0 = std::min(int(std::min(ya, yb) / kT), tiles_y_ - 1);
  const int s1 = std::max(std::min(int(std::ceil(std::max(ya, yb) / kT)) - 1, tiles_y_ - 1), s0);
  if (s0 == s1) return strip(s0, xa, ya, xb, yb);
  const double k = (xb - xa) / (yb - ya);
  double px = xa, py = ya;
  const bool down = ya < yb;
  for (int i = 0; i <= s1 - s0; ++i) {
    const int s = down ? s0 + i : s1 - i;
    const bool last = i == s1 - s0;
    const double ny = last ? yb : double(down ? (s + 1) * kT : s * kT);
    const double nx = last ? xb : xa + (ny - ya) * k;
    strip(s, px, py, nx, ny);
    px = nx, py = ny;
  }
}

void TileRaster::strip(int s, double xa, double ya, double xb, double yb) {
  if (ya == yb) return;
  const int t0 = std::min(int(std::min(xa, xb) / kT), tiles_x_ - 1);
  const int t1 = std::max(std::min(int(std::ceil(std::max(xa, xb) / kT)) - 1, tiles_x_ - 1), t0);
  if (t0 == t1) return piece(t0, s, xa, ya, xb, yb);
  const double k = (yb - ya) / (xb - xa);
  double px = xa, py = ya;
  const bool right = xa < xb;
  for (int i = 0; i <= t1 - t0; ++i) {
    const int t = right ? t0 + i : t1 - i;
    const bool last = i == t1 - t0;
    const double nx = last ? xb : double(right ? (t + 1) * kT : t * kT);
    const double ny = last ? yb : ya + (nx - xa) * k;
    piece(t, s, px, py, nx, ny);
    px = nx, py = ny;
  }
}

void TileRaster::piece(int tx, int s, double xa, double ya, double xb, double yb) {
  const auto local = [](double v, int base) { return std::clamp(float(v - base), 0.0f, float(kT)); };
  const float y0 = local(ya, s * kT), y1 = local(yb, s * kT);
  if (y0 != y1) push(tx, s, local(xa, tx * kT), y0, local(xb, tx * kT), y1);
}

namespace {

// ceil of a value that is not negative.
inline int ceil_of(float v) {
  const int i = int(v);
  return i + (float(i) < v);
}

// The row part of a piece from x0 to x1 (either way) with signed cover d:
// the cells under it get the cover left of the line, the next one the rest.
// Truncation stands in for floor: the pieces' x are at least 0, up to float
// rounding, so a cell of -1 never comes out.
[[gnu::always_inline]] inline void row_cells(float* a, float x0, float x1, float d) {
  const float xl = std::min(x0, x1), xr = std::max(x0, x1);
  const int xli = int(xl);
  const float xlf = float(xli);
  if (xr <= xlf + 1) {
    // Within one cell.
    const float xmf = 0.5f * (x0 + x1) - xlf;
    a[xli] += d - d * xmf;
    a[xli + 1] += d * xmf;
    return;
  }
  const int xri = ceil_of(xr);
  const float inv = 1.0f / (xr - xl);
  const float x0f = xl - xlf;
  const float a0 = 0.5f * inv * (1 - x0f) * (1 - x0f);
  const float x1f = xr - float(xri) + 1;
  const float am = 0.5f * inv * x1f * x1f;
  a[xli] += d * a0;
  if (xri == xli + 2) {
    a[xli + 1] += d * (1 - a0 - am);
  } else {
    const float a1 = inv * (1.5f - x0f);
    a[xli + 1] += d * (a1 - a0);
    for (int xi = xli + 2; xi < xri - 1; ++xi) a[xi] += d * inv;
    const float a2 = a1 + float(xri - xli - 3) * inv;
    a[xri - 1] += d * (1 - a2 - am);
  }
  a[xri] += d * am;
}

}  // namespace

// Signed area per pixel of one piece, row by row (the sweep's running sum
// turns it into coverage). Most pieces stay in one row or one column: those
// take no division, or one.
template <bool kRows>
void TileRaster::accumulate(float* acc, size_t stride, int rows, const Piece& p) {
  // Contours go up as often as down: no branch on the direction before the
  // rows are known (the one-row and one-column sums do not need it).
  const float x0 = p.x0, y0 = p.y0, x1 = p.x1, y1 = p.y1;
  const float top = std::min(y0, y1), bottom = std::max(y0, y1);
  const int ylo = int(top);
  if (bottom <= float(ylo + 1)) {
    if constexpr (kRows) row_lo_ = std::min(row_lo_, ylo), row_hi_ = std::max(row_hi_, ylo);
    return row_cells(acc + size_t(ylo) * stride, x0, x1, y1 - y0);
  }
  const int yhi = std::min(rows, ceil_of(bottom));
  if constexpr (kRows) row_lo_ = std::min(row_lo_, ylo), row_hi_ = std::max(row_hi_, yhi - 1);
  const float dxdy = (x1 - x0) / (y1 - y0);
  const float dir = y1 > y0 ? 1.0f : -1.0f;
  const int c = int(std::min(x0, x1));
  if (std::max(x0, x1) <= float(c + 1)) {
    // One column: per row the cover split at the line's mean x.
    const float base = x0 - float(c) - dxdy * y0;
    for (int y = ylo; y < yhi; ++y) {
      float* a = acc + size_t(y) * stride + size_t(c);
      const float ya = std::max(float(y), top), yb = std::min(float(y + 1), bottom);
      const float d = (yb - ya) * dir;
      const float xmf = base + dxdy * 0.5f * (ya + yb);
      a[0] += d - d * xmf;
      a[1] += d * xmf;
    }
    return;
  }
  float x = y0 < y1 ? x0 : x1;
  const float xend = y0 < y1 ? x1 : x0;
  for (int y = ylo; y < yhi; ++y) {
    const float dy = std::min(float(y + 1), bottom) - std::max(float(y), top);
    const float xnext = y + 1 >= yhi ? xend : x + dxdy * dy;
    row_cells(acc + size_t(y) * stride, x, xnext, dy * dir);
    x = xnext;
  }
}

template void TileRaster::accumulate<false>(float*, size_t, int, const Piece&);

bool TileRaster::finish(uint8_t* out) {
  close_polygon();
  bool seen = false;
#if defined(__SSE2__)
  if (!g_scalar.load(std::memory_order_relaxed)) seen = direct_ ? sweep_plane<true>(out) : sweep<true>(out);
  else
#endif
    seen = direct_ ? sweep_plane<false>(out) : sweep<false>(out);
  dirty_ = false;
  return seen;
}

template <bool kSimd>
bool TileRaster::sweep_plane(uint8_t* out) {
  const size_t w = size_t(w_);
  bool seen = false;
  for (int r = 0; r < h_; ++r) {
    uint8_t* o = out + size_t(r) * w;
    float* a = plane_.data() + size_t(r) * stride_;
    float carry = 0;
#if defined(__SSE2__)
    // Sixteen bytes stored whole where they stay within the mask: the ones
    // past the row are rows still to come.
    if constexpr (kSimd) {
      if ((size_t(r) * w + stride_) + kT <= w * size_t(h_)) {
        for (size_t g = 0; g < stride_; g += kT) seen |= run16_sse2<true>(a + g, carry, o + g, int(w) - int(g));
        continue;
      }
    }
#endif
    for (size_t g = 0; g < stride_; g += kT) seen |= run16<kSimd>(a + g, carry, o + g, int(w) - int(g));
  }
  return seen;
}

template <bool kSimd>
bool TileRaster::sweep(uint8_t* out) {
  const size_t w = size_t(w_);
  uint8_t seen = 0;
  float carry[kT];
  for (int s = 0; s < tiles_y_; ++s) {
    const int rows = std::min(kT, h_ - s * kT);
    uint8_t* base = out + size_t(s) * kT * w;
    std::fill_n(carry, kT, 0.0f);
    const size_t row0 = size_t(s) * size_t(tiles_x_);
    for (int t = 0; t < tiles_x_;) {
      const size_t id = row0 + size_t(t);
      if (last_[id] < 0) {
        // A run of tiles without edges: each row holds the winding carried in.
        int e = t + 1;
        while (e < tiles_x_ && last_[row0 + size_t(e)] < 0) ++e;
        const size_t px = size_t(t) * kT, n = std::min(size_t(e) * kT, w) - px;
        for (int r = 0; r < rows; ++r) {
          const uint8_t c = coverage(carry[r]);
          seen |= c;
          std::memset(base + size_t(r) * w + px, c, n);
        }
        t = e;
        continue;
      }
      row_lo_ = kT, row_hi_ = -1;
      for (int32_t i = last_[id]; i >= 0; i = pieces_[size_t(i)].next) accumulate<true>(acc_, kSlots, kT, pieces_[size_t(i)]);
      const size_t px = size_t(t) * kT;
      const int n = int(std::min<size_t>(kT, w - px));
      for (int r = 0; r < rows; ++r) {
        uint8_t* o = base + size_t(r) * w + px;
        if (r < row_lo_ || r > row_hi_) {
          const uint8_t c = coverage(carry[r]);
          seen |= c;
          std::memset(o, c, size_t(n));
        } else {
          float* a = acc_ + r * kSlots;
          seen |= run16<kSimd>(a, carry[r], o, n);
          carry[r] += a[kT] + a[kT + 1];
          a[kT] = a[kT + 1] = 0;
        }
      }
      ++t;
    }
  }
  return seen != 0;
}

}  // namespace player::renderers::subtitle::ass::bitmap
