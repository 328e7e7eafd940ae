// Non-zero fill by signed area accumulated per pixel: every line adds its
// cover and area to the cells it crosses (24.8 fixed point, exact per cell),
// straight into a dense buffer over the mask, so nothing is sorted; one sweep
// per row turns the running sums into 8-bit coverage and clears the buffer
// for the next fill. Cell arithmetic, clipping and coordinate rounding are
// the scanline rasteriser's, so the masks are the same byte for byte.
#pragma once

#include <agg_rasterizer_sl_clip.h>

#include <cstdint>
#include <vector>

namespace player::renderers::subtitle::ass::bitmap {

// Whether the AVX2 builds of the filters and the fill's row sweep run
// (force_scalar_filters turns them off).
bool avx2_filters();

class AreaRaster {
 public:
  // The largest mask (in buffer cells) filled here; larger ones go to the
  // cell-sorting rasteriser, whose memory follows the edges, not the area.
  static constexpr size_t kMaxCells = size_t{1} << 21;
  static bool fits(int32_t w, int32_t h) { return size_t(w + 2) * size_t(h) <= kMaxCells; }

  // Starts a fill whose mask is the pixels [x0, x1) × [y0, y1); lines are cut
  // to `clip` (pixels) unless `clip_lines` is false.
  void begin(int32_t x0, int32_t y0, int32_t x1, int32_t y1, bool clip_lines, double cx0, double cy0, double cx1,
             double cy1);
  void move_to_d(double x, double y);
  void line_to_d(double x, double y);
  void close_polygon();
  // Closes the last contour and writes the mask (w × h bytes, every byte);
  // false when no cell got any cover or area (the rasteriser's empty path).
  bool finish(uint8_t* out);

  // Called by the clipper: one line in 24.8 fixed point.
  void line(int x1, int y1, int x2, int y2);

 private:
  void set_cell(int x, int y) {
    if (x != cx_ || y != cy_) {
      flush();
      cx_ = x, cy_ = y, cover_ = 0, area_ = 0;
    }
  }
  void flush();
  void hline(int ey, int x1, int y1, int x2, int y2);

  agg::rasterizer_sl_clip<agg::ras_conv_dbl> clipper_;
  bool clip_lines_ = false;
  enum { kInitial, kMoveTo, kLineTo, kClosed } status_ = kInitial;
  double start_x_ = 0, start_y_ = 0;
  // Without clipping: the contour's start and the last point in 24.8.
  int start_ix_ = 0, start_iy_ = 0, last_x_ = 0, last_y_ = 0;

  int32_t x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
  size_t stride_ = 0;
  // Per row: cover × 512 − area at the cell's slot, + area at the next slot;
  // slot 0 gathers the cover of cells left of the mask. The running sum over
  // a row is the rasteriser's cell value.
  std::vector<uint32_t> acc_;
  // Per row: the first and last slot written, for the sweep.
  std::vector<int32_t> lo_, hi_;
  // Per row: whether a cell lies right of the mask (the row's running value
  // then holds up to the mask's right edge; otherwise it ends at the last cell).
  std::vector<uint8_t> right_;
  bool any_ = false, dirty_ = false;

  int cx_ = 0x7FFFFFFF, cy_ = 0x7FFFFFFF, cover_ = 0, area_ = 0;
};

}  // namespace player::renderers::subtitle::ass::bitmap
