// Non-zero fill by tiles: every line is cut at the mask's edges and at the
// borders of 16 × 16 pixel tiles and kept with its tile; a tile's coverage is
// accumulated from its own pieces into a small buffer and swept row by row
// with SIMD. A tile no piece reaches holds no edge, so it takes the winding
// carried into it from the left (solid inside, empty outside) without any
// per-pixel sums. A mask of a few tiles' size skips the binning: its lines
// go straight into one buffer over the mask. Signed area per pixel in
// floating point, from the lines rounded to 1/256 px as the area accumulator
// rounds them: the true area to within one level, where the accumulator,
// whose cells round their cover down, reads a few levels higher in pixels
// that many lines cross.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace player::renderers::subtitle::ass::bitmap {

class TileRaster {
 public:
  static constexpr int kTile = 16;

  // Starts a fill whose mask is the pixels [x0, x1) × [y0, y1). Lines are cut
  // to the mask itself: what lies left of it adds its winding to every pixel
  // right of it, what lies right of, above or below it adds nothing.
  void begin(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  void move_to_d(double x, double y);
  void line_to_d(double x, double y);
  void close_polygon();
  // Closes the last contour and writes the mask (w × h bytes, every byte once);
  // false when every byte is 0.
  bool finish(uint8_t* out);

  // Tests: the baseline sweep even where SIMD is there.
  static void force_scalar(bool scalar);

 private:
  // One line within one tile, in the tile's pixels ([0, 16] both ways).
  struct Piece {
    float x0, y0, x1, y1;
    int32_t next;  // the tile's piece before it, or -1
  };
  // A line in 1/256 mask pixels: one within a tile goes straight to it.
  void line(int64_t xa, int64_t ya, int64_t xb, int64_t yb);
  // The same in mask pixels, cut to the mask.
  void clipped(double xa, double ya, double xb, double yb);
  // The part of a line within the mask's columns, cut into tiles.
  void inside(double xa, double ya, double xb, double yb);
  void strip(int s, double xa, double ya, double xb, double yb);
  void piece(int tx, int s, double xa, double ya, double xb, double yb);
  void push(int tx, int s, float xa, float ya, float xb, float yb) {
    if (direct_) {
      const float bx = float(tx * kTile), by = float(s * kTile);
      return accumulate<false>(plane_.data(), stride_, h_, {xa + bx, ya + by, xb + bx, yb + by, -1});
    }
    int32_t& last = last_[size_t(s) * size_t(tiles_x_) + size_t(tx)];
    pieces_.push_back({xa, ya, xb, yb, last});
    last = int32_t(pieces_.size() - 1);
  }
  // Adds a piece's signed area to a buffer of `rows` rows; with kRows notes
  // the rows it reached (a tile's; the whole mask's buffer is swept whole).
  template <bool kRows>
  void accumulate(float* acc, size_t stride, int rows, const Piece& p);
  template <bool kSimd>
  bool sweep(uint8_t* out);
  template <bool kSimd>
  bool sweep_plane(uint8_t* out);

  int32_t x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
  int tiles_x_ = 0, tiles_y_ = 0;
  enum { kInitial, kMoveTo, kLineTo } status_ = kInitial;
  // Points in 1/256 px from the mask's corner, as the area accumulator rounds them.
  int64_t start_x_ = 0, start_y_ = 0, last_x_ = 0, last_y_ = 0;

  std::vector<Piece> pieces_;
  std::vector<int32_t> last_;  // per tile, its last piece, or -1
  // The tile buffer: 16 rows of 18 slots (a piece at the tile's right edge
  // spills into two more), zero between tiles.
  alignas(16) float acc_[kTile * 18] = {};
  int row_lo_ = kTile, row_hi_ = -1;
  // Small masks skip the tiles: their lines go straight into one buffer over
  // the whole mask (rows of stride_ slots, zero between fills), as small as
  // a few tiles' buffers.
  static constexpr size_t kDirectSlots = 16384;
  bool direct_ = false, dirty_ = false;
  size_t stride_ = 0;
  std::vector<float> plane_;
};

}  // namespace player::renderers::subtitle::ass::bitmap
