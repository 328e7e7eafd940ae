// Gaussian blur: a direct two-pass convolution for small variances, and for
// larger ones a pyramid (6-tap shrink, convolution with the variance left,
// expand) per axis. Integer fixed point throughout.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "renderers/subtitle/ass/area_raster.h"
#include "renderers/subtitle/ass/bitmap.h"

namespace player::renderers::subtitle::ass::bitmap {
namespace {

// The multiply-accumulate rows and the pyramid steps are compiled twice, for
// the baseline and for AVX2, and picked at run time (not by ifunc, which runs
// before sanitizers start). Integer code: both give the same bits.
std::atomic<bool> g_scalar_only{false};

// The processor is asked once, but the override is read on each call, so switching it takes effect
// from the next row or step.
bool use_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !g_scalar_only.load(std::memory_order_relaxed);
}

// Must be inlined into its callers: only then is the loop compiled with the AVX2 target of the
// wrapper around it. The sums are 32-bit, so callers have to choose scales that fit.
template <typename S>
[[gnu::always_inline]] inline void mac_body(uint32_t* acc, const S* s, uint32_t c, int32_t n) {
  for (int32_t x = 0; x < n; ++x) acc[x] += c * s[x];
}
[[gnu::target("avx2")]] void mac_avx2(uint32_t* acc, const uint32_t* s, uint32_t c, int32_t n) { mac_body(acc, s, c, n); }
[[gnu::target("avx2")]] void mac16_avx2(uint32_t* acc, const uint16_t* s, uint32_t c, int32_t n) { mac_body(acc, s, c, n); }
void mac_row(uint32_t* acc, const uint32_t* s, uint32_t c, int32_t n) {
  if (use_avx2()) mac_avx2(acc, s, c, n);
  else mac_body(acc, s, c, n);
}
void mac_row16(uint32_t* acc, const uint16_t* s, uint32_t c, int32_t n) {
  if (use_avx2()) mac16_avx2(acc, s, c, n);
  else mac_body(acc, s, c, n);
}

// Row conversions between the 8-bit, 16-bit and accumulator forms. Spans of
// their own (restrict): a byte store may alias anything, so through a
// vector's members the loop reloaded its pointers on every element and
// stayed scalar.
[[gnu::always_inline]] inline void widen_body(const uint8_t* __restrict in, uint16_t* __restrict out, size_t n) {
  // Six fraction bits: 255 becomes 16320, which leaves the pyramid steps precision for rounding
  // and room within 16 bits.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint16_t>(in[i] * 64);
}
[[gnu::always_inline]] inline void narrow16_body(const uint16_t* __restrict in, uint8_t* __restrict out, size_t n) {
  // Adding 32 rounds to nearest, so 16320 returns to 255; from 16352 on the result would be 256,
  // hence the cap.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(std::min((in[i] + 32) >> 6, 255));
}
[[gnu::always_inline]] inline void acc_to8_body(const uint32_t* __restrict acc, uint8_t* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(std::min<uint32_t>(acc[i] >> 24, 255));
}
// The shift removes the scale of the weights: 5 after a shrink, whose taps add up to 32, and 8 or
// 16 after a convolution. The shifted value has to fit 16 bits.
[[gnu::always_inline]] inline void acc_to16_body(const uint32_t* __restrict acc, uint16_t* __restrict out, size_t n,
                                                 int shift) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint16_t>(acc[i] >> shift);
}
[[gnu::target("avx2")]] void widen_avx2(const uint8_t* in, uint16_t* out, size_t n) { widen_body(in, out, n); }
[[gnu::target("avx2")]] void narrow16_avx2(const uint16_t* in, uint8_t* out, size_t n) { narrow16_body(in, out, n); }
[[gnu::target("avx2")]] void acc_to8_avx2(const uint32_t* acc, uint8_t* out, size_t n) { acc_to8_body(acc, out, n); }
[[gnu::target("avx2")]] void acc_to16_avx2(const uint32_t* acc, uint16_t* out, size_t n, int shift) {
  acc_to16_body(acc, out, n, shift);
}
// in * 64
void widen(const uint8_t* in, uint16_t* out, size_t n) { use_avx2() ? widen_avx2(in, out, n) : widen_body(in, out, n); }
// min((in + 32) >> 6, 255)
void narrow16(const uint16_t* in, uint8_t* out, size_t n) {
  use_avx2() ? narrow16_avx2(in, out, n) : narrow16_body(in, out, n);
}
// min(acc >> 24, 255)
void acc_to8(const uint32_t* acc, uint8_t* out, size_t n) {
  use_avx2() ? acc_to8_avx2(acc, out, n) : acc_to8_body(acc, out, n);
}
// acc >> shift
void acc_to16(const uint32_t* acc, uint16_t* out, size_t n, int shift) {
  use_avx2() ? acc_to16_avx2(acc, out, n, shift) : acc_to16_body(acc, out, n, shift);
}

// Leaves new elements unset on resize: every filter step writes each pixel of
// its output, so zeroing them first only doubled the memory traffic.
template <typename T>
struct NoInit : std::allocator<T> {
  // A rebind inherited from the base would name std::allocator and lose the construct below.
  template <typename U>
  struct rebind {
    using other = NoInit<U>;
  };
  // Without arguments the element is default-initialised, which leaves an integer unset; with
  // arguments it gets their value as usual.
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    if constexpr (sizeof...(A) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

struct Image16 {
  std::vector<uint16_t, NoInit<uint16_t>> px;
  int32_t w = 0, h = 0;
  uint16_t* row(int32_t y) { return px.data() + static_cast<size_t>(y) * w; }
  const uint16_t* row(int32_t y) const { return px.data() + static_cast<size_t>(y) * w; }
};

// The working images and rows of one thread, kept at their largest size:
// freshly mapped pages for every blur cost more in page clearing than the
// filters themselves. Steps never overlap, so one set serves them all.
struct Scratch {
  // blur_pyramid alternates between both images, blur_direct needs only the first. q holds a
  // zero-padded copy of a row and acc the sums made from it, so the two are in use at once and
  // cannot be merged.
  Image16 a, b;
  std::vector<uint32_t> q, acc;
  std::vector<uint16_t> zero;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Old pixels are not cleared, and growing may move the buffer: take row pointers after this call
// and write each pixel.
void size_to(Image16& img, int32_t w, int32_t h) {
  img.w = w, img.h = h;
  img.px.resize(static_cast<size_t>(w) * h);
}

// out[m] = (p[2m-4] + 5p[2m-3] + 10p[2m-2] + 10p[2m-1] + 5p[2m] + p[2m+1] + 16) >> 5
[[gnu::always_inline]] inline void shrink_x_body(const Image16& in, Image16& out) {
  // Counts each output whose six taps touch the row: a width of 4 gives 4 outputs, the last
  // reading p[2] to p[7].
  size_to(out, (in.w + 5) >> 1, in.h);
  std::vector<uint32_t>& q = scratch().q;
  // Four zeros in front and eight behind stand for the pixels outside the row. Each row overwrites
  // the same middle part, so the padding is set only once.
  q.assign(static_cast<size_t>(in.w) + 12, 0);
  for (int32_t y = 0; y < in.h; ++y) {
    std::copy_n(in.row(y), in.w, q.begin() + 4);
    uint16_t* o = out.row(y);
    for (int32_t m = 0; m < out.w; ++m) {
      const uint32_t* s = q.data() + 2 * m;
      o[m] = static_cast<uint16_t>((s[0] + 5 * s[1] + 10 * s[2] + 10 * s[3] + 5 * s[4] + s[5] + 16) >> 5);
    }
  }
}

void shrink_y(const Image16& in, Image16& out) {
  size_to(out, in.w, (in.h + 5) >> 1);
  static constexpr uint32_t taps[6] = {1, 5, 10, 10, 5, 1};
  std::vector<uint32_t>& acc = scratch().acc;
  acc.resize(in.w);
  for (int32_t m = 0; m < out.h; ++m) {
    // Starting at 16, half of the divisor 32, makes the final shift round to nearest.
    std::fill(acc.begin(), acc.end(), 16);
    for (int t = 0; t < 6; ++t) {
      const int32_t r = 2 * m - 4 + t;
      // Rows outside the image count as zero, so leaving them out gives the same sum as padding.
      if (r < 0 || r >= in.h) continue;
      mac_row16(acc.data(), in.row(r), taps[t], in.w);
    }
    acc_to16(acc.data(), out.row(m), size_t(in.w), 5);
  }
}

// Approximates the weights 5, 10, 1 (even) and 1, 10, 5 (odd) over 16 with shifts alone. For 0,
// 16, 0: d is 8 and both results are 10; for 16, 0, 0: d is 4 and the results are 5 and 1. Each
// shift truncates, so another order of the operations changes the bits.
[[gnu::always_inline]] inline void expand_pair(uint32_t p0, uint32_t p1, uint32_t p2, uint16_t& even, uint16_t& odd) {
  const uint32_t d = (p1 + ((p0 + p2) >> 1)) >> 1;
  even = static_cast<uint16_t>((((p0 + d) >> 1) + p1 + 1) >> 1);
  odd = static_cast<uint16_t>((p1 + ((p2 + d) >> 1) + 1) >> 1);
}

[[gnu::always_inline]] inline void expand_x_body(const Image16& in, Image16& out) {
  // One pair for each m from 0 to in.w + 1, so that the outermost pixels spread fully; the two
  // zeros on either side of q feed the end pairs.
  size_to(out, 2 * in.w + 4, in.h);
  std::vector<uint32_t>& q = scratch().q;
  q.assign(static_cast<size_t>(in.w) + 4, 0);
  for (int32_t y = 0; y < in.h; ++y) {
    std::copy_n(in.row(y), in.w, q.begin() + 2);
    uint16_t* o = out.row(y);
    for (int32_t m = 0; m <= in.w + 1; ++m) expand_pair(q[m], q[m + 1], q[m + 2], o[2 * m], o[2 * m + 1]);
  }
}

[[gnu::always_inline]] inline void expand_y_body(const Image16& in, Image16& out) {
  size_to(out, in.w, 2 * in.h + 4);
  std::vector<uint16_t>& zero = scratch().zero;
  zero.assign(in.w, 0);
  // A shared blank row stands in for rows outside the image, which keeps the inner loop free of
  // edge cases.
  auto row = [&](int32_t r) { return r < 0 || r >= in.h ? zero.data() : in.row(r); };
  for (int32_t m = 0; m <= in.h + 1; ++m) {
    const uint16_t *p0 = row(m - 2), *p1 = row(m - 1), *p2 = row(m);
    uint16_t *e = out.row(2 * m), *o = out.row(2 * m + 1);
    for (int32_t x = 0; x < in.w; ++x) expand_pair(p0[x], p1[x], p2[x], e[x], o[x]);
  }
}

// The whole step is compiled for AVX2, so the choice falls once per step. shrink_y has no such
// twin because its row helpers choose for themselves.
[[gnu::target("avx2")]] void shrink_x_avx2(const Image16& in, Image16& out) { shrink_x_body(in, out); }
[[gnu::target("avx2")]] void expand_x_avx2(const Image16& in, Image16& out) { expand_x_body(in, out); }
[[gnu::target("avx2")]] void expand_y_avx2(const Image16& in, Image16& out) { expand_y_body(in, out); }
void shrink_x(const Image16& in, Image16& out) { use_avx2() ? shrink_x_avx2(in, out) : shrink_x_body(in, out); }
void expand_x(const Image16& in, Image16& out) { use_avx2() ? expand_x_avx2(in, out) : expand_x_body(in, out); }
void expand_y(const Image16& in, Image16& out) { use_avx2() ? expand_y_avx2(in, out) : expand_y_body(in, out); }

// acc[x] = Σ_d c[|d|] p[x - n + d]; out = (acc + round) >> shift.
template <typename Src>
void convolve_row(const Src* p, int32_t w, const Kernel& k, std::vector<uint32_t>& q, std::vector<uint32_t>& acc,
                  uint32_t round, int shift, uint16_t* out) {
  const int32_t n = static_cast<int32_t>(k.size()) - 1;
  const int32_t ow = w + 2 * n;
  // 2n zeros on each side let every shift of the kernel read a full output width. With w = 3 and n
  // = 2, q has 11 entries and the output 7; d = 2 reads q[4] to q[10].
  q.assign(static_cast<size_t>(w) + 4 * n, 0);
  std::copy_n(p, w, q.begin() + 2 * n);
  acc.assign(ow, round);
  for (int32_t d = -n; d <= n; ++d) {
    mac_row(acc.data(), q.data() + n + d, k[std::abs(d)], ow);
  }
  acc_to16(acc.data(), out, size_t(ow), shift);
}

void convolve_x16(const Image16& in, const Kernel& k, Image16& out) {
  const int32_t n = static_cast<int32_t>(k.size()) - 1;
  size_to(out, in.w + 2 * n, in.h);
  Scratch& s = scratch();
  // 32768 is half of 65536, the sum of the weights, so the result is rounded and keeps its scale.
  // Pixels of at most 16320 keep the sums within 32 bits.
  for (int32_t y = 0; y < in.h; ++y) convolve_row(in.row(y), in.w, k, s.q, s.acc, 32768, 16, out.row(y));
}

// Vertical pass; `store(acc, row, n)` narrows the accumulators into an output row.
template <typename Out, typename Store>
void convolve_y(const Image16& in, const Kernel& k, uint32_t round, Out* out, Store store) {
  const int32_t n = static_cast<int32_t>(k.size()) - 1;
  const int32_t oh = in.h + 2 * n;
  std::vector<uint32_t>& acc = scratch().acc;
  acc.resize(in.w);
  for (int32_t y = 0; y < oh; ++y) {
    std::fill(acc.begin(), acc.end(), round);
    // Output row y is centred on input row y - n, as the image grows by n rows above and below.
    // The caller must have sized out for all oh rows.
    const int32_t j = y - n;
    for (int32_t d = -n; d <= n; ++d) {
      const int32_t r = j + d;
      if (r < 0 || r >= in.h) continue;
      mac_row16(acc.data(), in.row(r), k[std::abs(d)], in.w);
    }
    store(acc.data(), out + static_cast<size_t>(y) * in.w, size_t(in.w));
  }
}

Bitmap blur_direct(const Bitmap& b, double r2x, double r2y) {
  const Kernel kx = gauss_kernel(r2x), ky = gauss_kernel(r2y);
  const int32_t nx = static_cast<int32_t>(kx.size()) - 1, ny = static_cast<int32_t>(ky.size()) - 1;
  Scratch& s = scratch();
  Image16& mid = s.a;
  size_to(mid, b.width + 2 * nx, b.height);
  for (int32_t y = 0; y < b.height; ++y) {
    const uint8_t* p = b.data.data() + static_cast<size_t>(y) * b.width;
    // A blank row would convolve to (0 + 128) >> 8 = 0 anyway. The zeros still have to be written,
    // as the scratch image holds old pixels.
    if (std::all_of(p, p + b.width, [](uint8_t v) { return v == 0; })) {
      std::fill_n(mid.row(y), mid.w, uint16_t{0});
      continue;
    }
    // Keeps 8 fraction bits for the vertical pass: full coverage gives 255 * 65536 >> 8 = 65280,
    // just within 16 bits.
    convolve_row(p, b.width, kx, s.q, s.acc, 128, 8, mid.row(y));
  }
  // The origin moves out by the kernel radius, so the blurred shape stays where it was in the
  // picture.
  Bitmap out{{}, b.left - nx, b.top - ny, mid.w, mid.h + 2 * ny};
  out.data.resize(static_cast<size_t>(out.width) * out.height);
  // 8388608 is half of 1 << 24, the 16 bits of the weights plus the 8 kept before. At full
  // coverage 65280 * 65536 plus this still fits 32 bits and comes out as 255.
  convolve_y(mid, ky, 8388608, out.data.data(), acc_to8);
  return out;
}

Bitmap blur_pyramid(const Bitmap& b, double r2x, double r2y, int lx, int ly) {
  const auto& v = pyramid_variance();
  Scratch& s = scratch();
  // Each step reads *cur and writes *next; the two then trade places.
  Image16 *cur = &s.a, *next = &s.b;
  const auto step = [&](auto&& f) {
    f(*cur, *next);
    std::swap(cur, next);
  };
  size_to(*cur, b.width, b.height);
  widen(b.data.data(), cur->px.data(), b.data.size());
  for (int i = 0; i < lx; ++i) step([](const Image16& in, Image16& out) { shrink_x(in, out); });
  for (int i = 0; i < ly; ++i) step([](const Image16& in, Image16& out) { shrink_y(in, out); });
  // The shrink and expand steps already add v[lx]; the kernel supplies the rest, in coarse pixels
  // 2^lx wide, hence the division by 4^lx. For r2x = 20 at level 1 that is (20 - 2.5) / 4 = 4.375.
  const Kernel kx = gauss_kernel(std::max((r2x - v[lx]) / std::ldexp(1.0, 2 * lx), 0.0));
  const Kernel ky = gauss_kernel(std::max((r2y - v[ly]) / std::ldexp(1.0, 2 * ly), 0.0));
  const int32_t nx = static_cast<int32_t>(kx.size()) - 1, ny = static_cast<int32_t>(ky.size()) - 1;
  step([&](const Image16& in, Image16& out) { convolve_x16(in, kx, out); });
  step([&](const Image16& in, Image16& out) {
    size_to(out, in.w, in.h + 2 * ny);
    convolve_y(in, ky, 32768, out.px.data(),
               [](const uint32_t* acc, uint16_t* o, size_t n) { acc_to16(acc, o, n, 16); });
  });
  // Undoes the y levels while the rows are still narrow, then the x levels. The steps round, so
  // swapping the two loops could change the bits.
  for (int i = 0; i < ly; ++i) step([](const Image16& in, Image16& out) { expand_y(in, out); });
  for (int i = 0; i < lx; ++i) step([](const Image16& in, Image16& out) { expand_x(in, out); });
  const Image16& img = *cur;
  // Each level adds 4 pixels at its own scale, and the kernel radius counts 2^lx pixels. At level
  // 1 with nx = 9 the origin moves by 4 + 18 = 22; a width of 10 goes 7, 25, 54, which is 22 on
  // either side.
  Bitmap out{{}, b.left - (4 * ((1 << lx) - 1) + nx * (1 << lx)), b.top - (4 * ((1 << ly) - 1) + ny * (1 << ly)),
             img.w, img.h};
  out.data.resize(img.px.size());
  narrow16(img.px.data(), out.data.data(), img.px.size());
  return out;
}

}  // namespace

void force_scalar_filters(bool scalar) { g_scalar_only.store(scalar); }
bool avx2_filters() { return use_avx2(); }

Kernel gauss_kernel(double r2) {
  // Written as a negation so that NaN lands here too. The single weight is 1.0 in 16.16: the image
  // passes unchanged and does not grow.
  if (!(r2 > 0.001)) return {65536};
  // The radius is four standard deviations rounded up, so a variance of 4 gives 8. The cap of 1e6
  // comes before the cast, which a huge or infinite value would overflow.
  const int32_t n = std::max(static_cast<int32_t>(std::min(std::ceil(4 * std::sqrt(r2)), 1e6)), 1);
  std::vector<double> g(n + 1);
  double total = 0;
  for (int32_t i = 0; i <= n; ++i) {
    g[i] = std::exp(-double(i) * i / (2 * r2));
    total += i == 0 ? g[i] : 2 * g[i];
  }
  Kernel c(n + 1);
  uint64_t side = 0;
  for (int32_t i = 0; i <= n; ++i) {
    c[i] = static_cast<uint32_t>(std::clamp(std::round(g[i] / total * 65536), 0.0, 4294967295.0));
    if (i > 0) side += c[i];
  }
  // The centre takes up the rounding error, so the weights add up to exactly 65536 and flat areas
  // keep their value. For a variance of 0.25 the sides are 6976 and 17 and the centre 51550, where
  // rounding would give 51549.
  c[0] = static_cast<uint32_t>(65536 - 2 * side);
  return c;
}

const std::array<double, 5>& pyramid_variance() {
  // 5 (4^k - 1) / 6; exact in binary, so the level bounds 6.5, 28.5, ... hold exactly.
  static constexpr std::array<double, 5> table{0.0, 2.5, 12.5, 52.5, 212.5};
  return table;
}

// Goes one level deeper only if at least 1 px² would be left for the kernel there, in that level's
// pixels. For 20, level 1 leaves 4.375 but level 2 only 7.5 / 16, so the answer is 1.
int pyramid_level(double r2) {
  const auto& v = pyramid_variance();
  if ((r2 - v[1]) / 4 < 1) return 0;
  if ((r2 - v[2]) / 16 < 1) return 1;
  if ((r2 - v[3]) / 64 < 1) return 2;
  if ((r2 - v[4]) / 256 < 1) return 3;
  return 4;
}

Bitmap blurred(const Bitmap& b, double r2x, double r2y) {
  if (b.empty()) return b;
  // NaN fails each comparison in pyramid_level and would end up at level 4, so it is turned into
  // no blur first.
  if (std::isnan(r2x)) r2x = 0;
  if (std::isnan(r2y)) r2y = 0;
  const int lx = pyramid_level(r2x), ly = pyramid_level(r2y);
  // One large axis is enough to send both through the pyramid; the other then has level 0 and is
  // only convolved.
  if (lx > 0 || ly > 0) return blur_pyramid(b, r2x, r2y, lx, ly);
  return blur_direct(b, r2x, r2y);
}

void blur(Bitmap& b, double r2x, double r2y) {
  if (b.empty()) return;
  b = blurred(b, r2x, r2y);
}

}  // namespace player::renderers::subtitle::ass::bitmap
