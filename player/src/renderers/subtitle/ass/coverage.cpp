/*
 * Keeps the running total of bitmap bytes a frame asks for, owns the shared bitmap of full
 * coverage, and holds the geometry that lets a caller do without a bitmap of its own. The total is
 * an atomic that charge() raises and release() lowers, while the full bitmap and its charged flag
 * sit behind a mutex. bound() gives a size to charge before a bitmap exists; border_covers() and
 * square_covers() tell when full() can stand in for it. drop_hidden() recognises that bitmap by
 * its pointer, so a copy with the same content would not count.
 */
#include "renderers/subtitle/ass/coverage.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/log.h"

namespace player::renderers::subtitle::ass::coverage {
namespace {

// Converting an out-of-range double to int32_t is undefined, so values are clamped first; NaN,
// which fails both comparisons, becomes 0.
int32_t sat32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

}  // namespace

void FrameCoverage::begin_frame() {
  bytes_ = 0;
  std::lock_guard lock(mutex_);
  // full_ itself survives into the new frame; clearing the flag makes the first full() of the
  // frame pay for it again.
  full_charged_ = false;
}

bool FrameCoverage::charge(uint64_t bytes) {
  // fetch_add returns the total before the addition. A refused amount stays in the total, which is
  // how over() can report the drop afterwards.
  const uint64_t total = bytes_.fetch_add(bytes) + bytes;
  if (total <= kMaxFrameCoverage) return true;
  if (!warned_.exchange(true))
    QM_WARN("player::renderers::subtitle::ass", "[subs/ass] frame coverage over {} MiB: dropping further runs",
            kMaxFrameCoverage >> 20);
  return false;
}

void FrameCoverage::release(uint64_t bytes) { bytes_.fetch_sub(bytes); }

std::shared_ptr<const bitmap::Bitmap> FrameCoverage::full(int32_t frame_w, int32_t frame_h) {
  if (frame_w <= 0 || frame_h <= 0) return nullptr;
  const uint64_t size = uint64_t(frame_w) * uint64_t(frame_h);
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !full_charged_;
    // Claimed before the charge is made, so a second lane arriving meanwhile does not pay for the
    // same bitmap again.
    full_charged_ = true;
  }
  // Charged outside the lock: a refusal logs.
  if (first && !charge(size)) {
    std::lock_guard lock(mutex_);
    // Undoes the claim, so a later call must charge again instead of getting the bitmap unpaid.
    full_charged_ = false;
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  // After a size change the old bitmap lives on with whoever still holds it, but is_full() no
  // longer matches it.
  if (!full_ || full_->width != frame_w || full_->height != frame_h) {
    bitmap::Bitmap b;
    b.width = frame_w, b.height = frame_h;
    b.data.assign(size, 255);
    full_ = std::make_shared<const bitmap::Bitmap>(std::move(b));
    ++full_made_;
  }
  return full_;
}

bool FrameCoverage::is_full(const bitmap::Bitmap* b) const {
  std::lock_guard lock(mutex_);
  return b && b == full_.get();
}

void drop_hidden(std::vector<combine::Image>& images, const FrameCoverage& coverage, int32_t frame_w, int32_t frame_h) {
  // Going from the end finds the last covering image first, so one pass is enough: with five
  // images and the cover at index 3, images 0 to 2 go and 3 and 4 stay.
  for (size_t k = images.size(); k-- > 0;) {
    const auto& img = images[k];
    if ((img.color & 0xFF) == 0 && img.x == 0 && img.y == 0 && img.w == frame_w && img.h == frame_h &&
        img.src_x == 0 && img.src_y == 0 && coverage.is_full(img.bitmap.get())) {
      images.erase(images.begin(), images.begin() + std::ptrdiff_t(k));
      return;
    }
  }
}

bool affine(const outline::Matrix3& m) { return m[6] == 0 && m[7] == 0 && m[8] > 0; }

uint64_t window_bytes(const bitmap::Window& w) {
  // Widened before subtracting, since the difference of two int32_t edges can overflow; an
  // inverted window counts as 0 bytes.
  return uint64_t(std::max<int64_t>(int64_t(w.x1) - w.x0, 0)) * uint64_t(std::max<int64_t>(int64_t(w.y1) - w.y0, 0));
}

uint64_t bound(const std::optional<outline::Rect>& first, const std::optional<outline::Rect>* second,
               const outline::Matrix3& m, double dx, double dy, const bitmap::Window& win) {
  if (!affine(m)) return window_bytes(win);
  double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
  for (const auto* box : {&first, second}) {
    if (!box) continue;
    // A null pointer means there is no second outline, but an empty box means an outline of
    // unknown extent, which can be charged no less than the window.
    if (!*box) return window_bytes(win);
    for (double x : {(*box)->min_x, (*box)->max_x})
      for (double y : {(*box)->min_y, (*box)->max_y}) {
        const double X = ((m[0] * x + m[1] * y + m[2]) / m[8] + dx) / 64;
        const double Y = ((m[3] * x + m[4] * y + m[5]) / m[8] + dy) / 64;
        x0 = std::min(x0, X), x1 = std::max(x1, X), y0 = std::min(y0, Y), y1 = std::max(y1, Y);
      }
  }
  // min and max pass over NaN corners, so if all of them are NaN the ranges stay inverted and the
  // whole window is charged.
  if (!(x0 <= x1 && y0 <= y1)) return window_bytes(win);
  // A box from 10.4 to 20.2 becomes 8 to 23 before it is cut to the window.
  const bitmap::Window b{std::max(win.x0, sat32(std::floor(x0) - 2)), std::max(win.y0, sat32(std::floor(y0) - 2)),
                         std::min(win.x1, sat32(std::ceil(x1) + 2)), std::min(win.y1, sat32(std::ceil(y1) + 2))};
  return window_bytes(b);
}

bool border_covers(const outline::Matrix3& m, std::pair<double, double> off, outline::Point q, double bx, double by,
                   const bitmap::Window& win) {
  if (!affine(m) || !(bx > 0) || !(by > 0)) return false;
  // K maps the unit disc onto the ellipse, in pixels.
  const double k00 = m[0] / m[8] * bx / 64, k01 = m[1] / m[8] * by / 64;
  const double k10 = m[3] / m[8] * bx / 64, k11 = m[4] / m[8] * by / 64;
  const double det = k00 * k11 - k01 * k10;
  if (!std::isfinite(det) || det == 0) return false;
  // The singular values of K, which are the ellipse's half axes in pixels. For a diagonal of 3 and
  // 2, S is 13 and det 6, so s_max is sqrt((13 + 5) / 2) = 3 and s_min is 6 / 3 = 2.
  const double S = k00 * k00 + k01 * k01 + k10 * k10 + k11 * k11;
  const double s_max = std::sqrt((S + std::sqrt(std::max(S * S - 4 * det * det, 0.0))) / 2);
  const double s_min = std::abs(det) / s_max;
  const double qx = ((m[0] * q.x + m[1] * q.y + m[2]) / m[8] + off.first) / 64;
  const double qy = ((m[3] * q.x + m[4] * q.y + m[5]) / m[8] + off.second) / 64;
  for (double cx : {double(win.x0), double(win.x1)})
    for (double cy : {double(win.y0), double(win.y1)}) {
      const double dx = cx - qx, dy = cy - qy;
      // The inverse of K takes the corner into the unit disc's space, where v below 1 means
      // inside. Four corners suffice because the window and the ellipse are both convex.
      const double vx = (k11 * dx - k01 * dy) / det, vy = (k00 * dy - k10 * dx) / det;
      const double v = std::hypot(vx, vy);
      // (1 - v) * s_min is a lower bound on the pixels left to the edge: v = 0.9 passes with s_min
      // 30 (3 pixels) and fails with 15 (1.5). The negated form also rejects NaN.
      if (!(v <= 0.98 && (1 - v) * s_min >= 2)) return false;
    }
  return true;
}

bool square_covers(const outline::Matrix3& m, std::pair<double, double> off, const bitmap::Window& win) {
  if (!affine(m)) return false;
  const double a = m[0] / m[8], b = m[1] / m[8], c = m[3] / m[8], d = m[4] / m[8];
  const double det = a * d - b * c;
  if (!std::isfinite(det) || det == 0) return false;
  const double tx = m[2] / m[8] + off.first, ty = m[5] / m[8] + off.second;
  // Two pixels in square units along each of its sides.
  const double mu = 2 * 64 * 64 / std::max(std::hypot(a, c), 1e-300), mv = 2 * 64 * 64 / std::max(std::hypot(b, d), 1e-300);
  for (double cx : {double(win.x0), double(win.x1)})
    for (double cy : {double(win.y0), double(win.y1)}) {
      const double X = cx * 64 - tx, Y = cy * 64 - ty;
      // The corner taken back into the square's own coordinates, where both axes run from 0 to 64.
      const double u = (d * X - b * Y) / det, v = (a * Y - c * X) / det;
      if (!(u >= mu && u <= 64 - mu && v >= mv && v <= 64 - mv)) return false;
    }
  return true;
}

}  // namespace player::renderers::subtitle::ass::coverage
