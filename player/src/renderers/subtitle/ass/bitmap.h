// 8-bit coverage bitmaps: the fill of outlines and the image operations of
// the combining step (shadow shift, border/fill separation, \be and \blur).
// All operations are pure or work in place on a bitmap not yet shared; every
// result equals the integer formulas exactly (the blur filters included).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "renderers/subtitle/ass/outline.h"

namespace player::renderers::subtitle::ass::bitmap {

// Leaves new elements uninitialised unless given a value.
template <typename T>
struct DefaultInit : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInit<U>;
  };
  DefaultInit() = default;
  template <typename U>
  DefaultInit(const DefaultInit<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// Coverage bytes. resize() does not zero them: every producer writes each
// byte, and zeroing a new bitmap first cost as much as a small fill.
struct Bytes : std::vector<uint8_t, DefaultInit<uint8_t>> {
  using Base = std::vector<uint8_t, DefaultInit<uint8_t>>;
  using Base::Base;
  Bytes() = default;
  Bytes(const std::vector<uint8_t>& v) : Base(v.begin(), v.end()) {}
  friend bool operator==(const Bytes& a, const std::vector<uint8_t>& b) { return std::ranges::equal(a, b); }
};

struct Bitmap {
  Bytes data;  // rows of `width` bytes, no padding
  int32_t left = 0, top = 0;  // picture position of the first column / row
  int32_t width = 0, height = 0;

  bool empty() const { return width < 1 || height < 1; }
  uint8_t at(int32_t x, int32_t y) const { return data[static_cast<size_t>(y) * width + x]; }
  bool operator==(const Bitmap&) const = default;
};

// A pixel rectangle [x0, x1) × [y0, y1) that a fill never allocates outside.
struct Window {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The window of a frame: the frame grown by `padding` pixels on every side,
// the padding capped at max(frame_w, frame_h).
Window frame_window(int32_t frame_w, int32_t frame_h, double padding);

// Thrown by fill for an outline with so many lines over one pixel row that
// the rasteriser's cell sums could overflow; the event is dropped.
struct TooComplex : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Non-zero fill with 8-bit area coverage, cut to `clip`. No bitmap for an
// outline without drawing segments, with a point that is not finite or
// beyond ±2^22 px, or whose coverage misses the window. Throws TooComplex.
std::optional<Bitmap> fill(const outline::Outline& o, const Window& clip);
// fill(outline::transform_3d(o, m, dx, dy), clip), and the same of a border
// polygon's outline(), in one pass over the points without the mapped outline.
std::optional<Bitmap> fill(const outline::Outline& o, const outline::Matrix3& m, double dx, double dy,
                           const Window& clip);
std::optional<Bitmap> fill(const outline::Polygon& p, const outline::Matrix3& m, double dx, double dy,
                           const Window& clip);

// Moves the image right by dx/64 and down by dy/64 (0..63); grows by 1 × 1.
void shift(Bitmap& b, int32_t dx, int32_t dy);
Bitmap shifted(const Bitmap& b, int32_t dx, int32_t dy);
// border -= fill / 2 where the fill is below the border, else 0.
void fix_outline(const Bitmap& fill, Bitmap& border);
// One 3 × 3 binomial pass, edges treated as empty; the size is kept.
void be_blur_pass(Bitmap& b);

using Kernel = std::vector<uint32_t>;  // c[0..n], 16.16, c[0] + 2 Σ c[i] = 65536
Kernel gauss_kernel(double r2);
// V[k] = 5 (4^k - 1) / 6: what k shrink and k expand steps add (px²).
const std::array<double, 5>& pyramid_variance();
int pyramid_level(double r2);

// Gaussian blur with variances r2x, r2y (px²); the bitmap grows.
void blur(Bitmap& b, double r2x, double r2y);
Bitmap blurred(const Bitmap& b, double r2x, double r2y);
// \blur (variances) then \be passes.
void synth_blur(Bitmap& b, int32_t be, double r2x, double r2y);
// The same on a new bitmap, for a source that is shared.
Bitmap synth_blurred(const Bitmap& src, int32_t be, double r2x, double r2y);

// Tests and fuzzing: run the baseline filter code even where AVX2 is there.
void force_scalar_filters(bool scalar);
// Tests and benches, process-wide: fill with the exact area accumulator
// instead of the tile fill (same coverage to within one level).
void force_area_fill(bool area);
// Tests: fill every mask with the cell-sorting rasteriser (the one for masks
// too large for the area buffer), on the calling thread.
void force_sorted_cells(bool sorted);

// σ per axis is capped at max(frame_w, frame_h) / 4 frame pixels: returns the
// capped variance.
double cap_variance(double r2, int32_t frame_w, int32_t frame_h);
// Cuts the bitmap to the window (nothing when they do not meet).
void crop(Bitmap& b, const Window& w);

}  // namespace player::renderers::subtitle::ass::bitmap
