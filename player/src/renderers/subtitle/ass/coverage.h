// The coverage a frame may make, and the border that covers the frame.
//
// Contract:
// - One `FrameCoverage` serves every lane of a renderer. The renderer calls
//   begin_frame() before a frame's events are laid out, on its own thread
//   while no lane runs; during the frame every method may be called from any
//   lane at once.
// - charge() is called with a bitmap's largest size before the bitmap is
//   made; once the frame's total passes kMaxFrameCoverage it answers false
//   (warning once per script) and the caller makes nothing. release() gives
//   back what a made bitmap did not use. over() tells the renderer afterwards
//   that the frame dropped something, so its events must not be kept.
// - full() is the one bitmap of full coverage of the frame [0, w) x [0, h),
//   made when first asked and kept while the frame size stays; it is charged
//   to a frame once, whatever number of events, lines, runs and axes ask for
//   it. Null when the frame cannot afford it.
// - A border or box that covers the whole window a glyph is made in
//   (border_covers, square_covers) is that full bitmap: the caller makes
//   nothing else for it, blurs and shifts nothing (everything that can show
//   of it lies on the frame); drawn opaque it hides what is drawn before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "renderers/subtitle/ass/bitmap.h"
#include "renderers/subtitle/ass/image.h"
#include "renderers/subtitle/ass/outline.h"

namespace player::renderers::subtitle::ass::coverage {

inline constexpr uint64_t kMaxFrameCoverage = 256ull << 20;

class FrameCoverage {
 public:
  void begin_frame();
  bool charge(uint64_t bytes);
  void release(uint64_t bytes);
  bool over() const { return bytes_.load() > kMaxFrameCoverage; }
  uint64_t bytes() const { return bytes_.load(); }
  // A new script: the warning may be given again.
  void new_script() { warned_ = false; }

  std::shared_ptr<const bitmap::Bitmap> full(int32_t frame_w, int32_t frame_h);
  // Whether b is the frame's full bitmap (counted once where bitmaps are summed).
  bool is_full(const bitmap::Bitmap* b) const;
  // Full bitmaps made so far (tests: one per frame size, not per event).
  uint64_t full_made() const { return full_made_.load(); }

 private:
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> warned_{false};
  mutable std::mutex mutex_;  // guards the two below; held for no call out
  std::shared_ptr<const bitmap::Bitmap> full_;
  bool full_charged_ = false;
  std::atomic<uint64_t> full_made_{0};
};

// Drops the images a later opaque image of the full bitmap, covering the
// whole frame, hides (images are in drawing order).
void drop_hidden(std::vector<combine::Image>& images, const FrameCoverage& coverage, int32_t frame_w, int32_t frame_h);

bool affine(const outline::Matrix3& m);

uint64_t window_bytes(const bitmap::Window& w);

// The most bytes a fill of outlines with these control boxes (none: unknown)
// can take under m: their mapped box, with a pixel of antialiasing on each
// side, inside the window; the whole window when m is not affine.
uint64_t bound(const std::optional<outline::Rect>& first, const std::optional<outline::Rect>* second,
               const outline::Matrix3& m, double dx, double dy, const bitmap::Window& win);

// Whether the pen ellipse of radii (bx, by) (outline units) around the
// outline point q, mapped by the affine m and moved by off, holds the whole
// window with two pixels to spare: the border of that glyph is then the
// window, full.
bool border_covers(const outline::Matrix3& m, std::pair<double, double> off, outline::Point q, double bx, double by,
                   const bitmap::Window& win);

// Whether the unit square [0, 64]², mapped by the affine m and moved by off,
// holds the whole window with two pixels to spare.
bool square_covers(const outline::Matrix3& m, std::pair<double, double> off, const bitmap::Window& win);

}  // namespace player::renderers::subtitle::ass::coverage
