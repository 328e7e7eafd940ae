// Non-zero fill by signed area accumulated per pixel: every line adds its
// cover and area straight into a dense buffer over the mask (24.8 fixed
// point, exact per cell), so nothing is sorted and no cell is looked up.
// The buffer is cut into 16-slot tiles; each row notes the tiles its lines
// touched. The sweep turns a touched tile's running sums into coverage with
// SIMD and clears it; an untouched tile holds no edge, so it is written
// whole with the coverage carried into it (solid inside, empty outside)
// without reading the buffer. Cell arithmetic, clipping and coordinate
// rounding are the scanline rasteriser's, so the masks are the same byte for
// byte.
#pragma once

#include <agg_rasterizer_sl_clip.h>

#include <algorithm>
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

  static constexpr int kTile = 16;
  // Slots left of the mask: cells two or more columns left land in slot 0
  // (their cover counts, their area does not reach the mask).
  static constexpr int kPad = 2;

 private:
  void hline(int ey, int x1, int y1, int x2, int y2);
  // The row of pixel row ey (rows above and below the mask land in the pad
  // rows) and the slot of pixel column ex (columns far out land in the pads).
  size_t row_of(int ey) const {
    const int64_t r = int64_t(ey) - y0_ + 1;
    return size_t(r < 0 ? 0 : r > h_ + 1 ? h_ + 1 : r);
  }
  int slot_of(int ex) const {
    const int64_t s = int64_t(ex) - x0_ + kPad;
    return int(s < 0 ? 0 : s > last_slot_ ? last_slot_ : s);
  }
  // One cell's cover and area at slot s of row r.
  void add(size_t r, int s, int cover, int area) {
    uint32_t* p = acc_.data() + r * stride_ + size_t(s);
    p[0] += (uint32_t(cover) << 9) - uint32_t(area);
    p[1] += uint32_t(area);
  }
  // Slots [s0, s1] of row r were written (and the area slot past s1); the
  // pads are swept whatever was written.
  void mark(size_t r, int s0, int s1) {
    s0 = std::max(s0 - kPad, 0), s1 = std::min(s1 + 1 - kPad, int(tiles_) * kTile - 1);
    if (s1 < s0) return;
    uint64_t* b = touched_.data() + r * words_;
    const int t0 = s0 / kTile, t1 = s1 / kTile;
    if ((t0 >> 6) == (t1 >> 6)) {
      b[t0 >> 6] |= (~uint64_t{0} >> (63 - (t1 - t0))) << (t0 & 63);
      return;
    }
    for (int t = t0; t <= t1; ++t) b[t >> 6] |= uint64_t{1} << (t & 63);
  }

  // Whether the scanline rasteriser would flush a cell with any cover or
  // area: it merges only consecutive visits to one cell, so sums that cancel
  // in the buffer may still have made cells. Followed only until one does.
  void visit(int x, int y) {
    if (x != cx_ || y != cy_) {
      any_ = any_ || (cover_ | area_) != 0;
      cx_ = x, cy_ = y, cover_ = area_ = 0;
    }
  }
  void note(int x, int y, int cover, int area) {
    if (any_) return;
    visit(x, y);
    cover_ += cover, area_ += area;
  }
  void note_visit(int x, int y) {
    if (!any_) visit(x, y);
  }

  agg::rasterizer_sl_clip<agg::ras_conv_dbl> clipper_;
  bool clip_lines_ = false;
  enum { kInitial, kMoveTo, kLineTo, kClosed } status_ = kInitial;
  double start_x_ = 0, start_y_ = 0;
  // Without clipping: the contour's start and the last point in 24.8.
  int start_ix_ = 0, start_iy_ = 0, last_x_ = 0, last_y_ = 0;

  int32_t x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
  // Per row: kPad slots left of the mask (slot kPad is pixel 0), the mask's
  // tiles and three slots right; rows h + 2, the first and the last for
  // cells above and below the mask. Every slot is 0 between fills.
  size_t stride_ = 0, words_ = 0, tiles_ = 0;
  int last_slot_ = 0;  // the last slot a cell goes to (its area goes one further)
  // Per slot: cover × 512 − area at the cell's slot, + area at the next; the
  // running sum over a row is the rasteriser's cell value.
  std::vector<uint32_t> acc_;
  // Per row: one bit per tile of the mask written since the last sweep.
  std::vector<uint64_t> touched_;
  bool dirty_ = false;
  bool any_ = false;
  int cx_ = 0x7FFFFFFF, cy_ = 0x7FFFFFFF, cover_ = 0, area_ = 0;
};

}  // namespace player::renderers::subtitle::ass::bitmap
