/*
 * Turns the laid-out glyphs of an event into coloured, positioned images. render groups glyph
 * parts into runs, has each part's fill and border rasterised or fetched from the caches, then
 * merges, blurs and shadows each run before clipping it and listing all shadows, then all borders,
 * then all fills. Part positions are rewritten to frame positions on the way, so a Text can go
 * through render only once. Bitmaps are charged to the frame's coverage, and one that is refused
 * is left out rather than failing the event. Positions inside the matrices are in 1/64 pixel,
 * those of bitmaps and images in whole pixels.
 */
#include "renderers/subtitle/ass/combine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace player::renderers::subtitle::ass::combine {
namespace {

using outline::Matrix3;
using coverage::affine;

// Converting a double outside the target range to an integer is undefined, so NaN becomes 0 and
// larger values stop at the limits before the cast.
int32_t sat32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}
// Under the default rounding mode halves go to the even neighbour here, 2.5 to 2, while round32
// takes them away from zero, 2.5 to 3. The two are not interchangeable where a result ends up in a
// cache key.
int32_t rint32(double v) { return sat32(std::nearbyint(v)); }
int32_t round32(double v) { return sat32(std::round(v)); }
// The sum is made in 64 bits, and for operands of 32-bit size it is exact as a double, so only the
// final saturation can change it.
int32_t add_sat(int64_t a, int64_t b) { return sat32(double(a + b)); }

// State of one run from open_run to the final images. part_pieces adds to it part by part,
// finish_borders settles the deferred borders, and run_bitmaps turns the pieces into the three
// placed bitmaps. Of the colours, 0 and 1 are for the fill, 2 is the border's and 3 the shadow's;
// the low byte is transparency, with 0 opaque.
struct Run {
  bool padded = true;
  double pad_x = 0, pad_y = 0;
  bool has_ref = false;
  double ref_x = 0, ref_y = 0;
  std::vector<Piece> fill, border;
  int32_t shadow_dx = 0, shadow_dy = 0;
  std::array<uint32_t, 4> colors{};
  // The smallest mapped x of the run's outlines, in 1/64 pixel; the maximum value means that no
  // part has set it.
  double kf_min_x = std::numeric_limits<double>::max();
  PlacedBitmap fill_b, border_b, shadow_b;
  PlacedBitmap border_patch, shadow_patch;  // drawn instead of that rectangle of a full border or shadow
  uint32_t flags = 0;
  int32_t be = 0, be_pad = 0;
  // Blur on a logarithmic scale, as whole numbers, so that nearly equal blurs share one composite
  // key. blur_sigma turns it back.
  int32_t blur_qx = 0, blur_qy = 0;
  bool shadow_off_frame = false;  // so far off that nothing of it can show
  int32_t karaoke_value = 0;
  uint8_t karaoke_kind = 0;
  // Borders that reach far past the window are made when the run is
  // complete, and not at all once one of them covers the whole window.
  struct Pending {
    // Points into the Text being rendered, whose glyph and part vectors must not be resized before
    // finish_borders has run.
    const layout::Glyph* g;
    const layout::Part* p;
    outline::Matrix3 m;
    std::pair<double, double> off;
    std::optional<outline::Rect> box;
    bitmap::Window win;
    // An index and not a pointer, since `fill` keeps growing and may move its elements.
    std::optional<size_t> fill;  // the part's piece in `fill`
  };
  std::vector<Pending> pending;
  bool border_full = false;  // one border covers the whole window
  // What blur and \be bring onto the frame from past it: an opaque border
  // that covers the frame this far covers all that can show (its shadow is
  // under it), wherever the shadow would bring pixels from.
  double cover_pad = 0;
  // Under an opaque border that covers the frame: not made, not cached.
  bool border_hidden = false, shadow_hidden = false;
};

// Undoes the scale of open_run, where q = 256 * ln(1 + v): v = 1 is stored as 177 and comes back
// as about 31.9 instead of 32. The step grows with the blur, so the relative error stays small.
double blur_sigma(int32_t q) { return 32 * (std::exp(q / 256.0) - 1); }

// Takes everything the run shares from its first glyph: colours with the fade applied, flags,
// blur, shadow offset and padding. Later glyphs of the run add only pieces, so a glyph that
// differs in one of these has to start a new run.
Run open_run(const layout::Glyph& g, const context::State& s) {
  Run r;
  for (size_t i = 0; i < 4; ++i) r.colors[i] = apply_fade(g.colors[i], g.fade_alpha);
  r.flags = run_flags(g);
  uint32_t mask[2];
  for (int axis = 0; axis < 2; ++axis) {
    const double v = g.blur * s.layout_scale[axis] * kBlurK / 32;
    const int32_t q = rint32(256 * std::log1p(v));
    (axis ? r.blur_qy : r.blur_qx) = q;
    int e = 0;
    // Picks the step for the shadow offset from the blur, coarser as the blur grows. Without blur
    // x is 4, frexp gives e = 3, and offsets fall on multiples of 8, an eighth of a pixel; v = 1
    // gives x = 8, e = 4 and multiples of 16. The clamp below keeps the shift under 32, past which
    // it would be undefined.
    const double x = 4 * (v + 1);
    if (std::isfinite(x) && x != 0) std::frexp(x, &e);
    e = std::clamp(e, 0, 31);
    mask[axis] = ~0u << e;
  }
  if (r.flags & kHasShadow) {
    // Rounded in 64 bits: a saturated offset must stay the largest step below
    // 2^31, not wrap to a negative one.
    const auto round_to = [](int32_t v, uint32_t m) {
      const int64_t step_mask = int64_t(int32_t(m));
      // Adds just under half a step and then drops the low bits. With a step of 8, 13 becomes 16 &
      // ~7 = 16, and the halfway value 12 becomes 15 & ~7 = 8.
      const int64_t r = (int64_t(v) + int64_t(~m >> 1)) & step_mask;
      return int32_t(std::min<int64_t>(r, std::numeric_limits<int32_t>::max() & step_mask));
    };
    r.shadow_dx = round_to(rint32(g.shadow_x * s.border_scale[0] * 64), mask[0]);
    r.shadow_dy = round_to(rint32(g.shadow_y * s.border_scale[1] * 64), mask[1]);
    const double off = 64 * context::shadow_off_frame(s.params.frame_w, s.params.frame_h);
    // The test uses the rounded offset, the same one that would move the shadow's bitmap.
    r.shadow_off_frame = std::abs(double(r.shadow_dx)) >= off || std::abs(double(r.shadow_dy)) >= off;
  }
  r.be = g.be;
  r.be_pad = g.be < 4 ? g.be : g.be < 8 ? 4 : 5;
  // Border style 3 gets no padding, and without it part_pieces does not drop parts that lie off
  // the frame.
  r.padded = g.border_style != 3;
  if (r.padded) {
    // Whole pixels that the effects may reach past a glyph. For a shadow of 96 (1.5 pixels), be =
    // 2 and no blur, extra is 2 + 2 + 1 = 5 and pad_x is 2 + 5 = 7. Blur adds four times its
    // sigma.
    const double extra = r.be_pad + std::max(g.be, 0) + 1;
    // A shadow that cannot show needs no bitmap past the frame.
    const int32_t sx = r.shadow_off_frame ? 0 : r.shadow_dx, sy = r.shadow_off_frame ? 0 : r.shadow_dy;
    r.pad_x = std::ceil(std::abs(double(sx)) / 64.0) + extra + 4 * std::abs(blur_sigma(r.blur_qx));
    r.pad_y = std::ceil(std::abs(double(sy)) / 64.0) + extra + 4 * std::abs(blur_sigma(r.blur_qy));
    r.cover_pad = extra + 4 * std::max(std::abs(blur_sigma(r.blur_qx)), std::abs(blur_sigma(r.blur_qy)));
  }
  r.karaoke_value = g.karaoke_value;
  r.karaoke_kind = g.karaoke_kind;
  return r;
}

// Builds the map from outline units to the frame as a 3x3 homogeneous matrix. Each V holds the
// factors of x and y and the constant of one coordinate, so every step works on whole linear
// expressions. The order is shear, then rotation about z, x and y, then perspective, and changing
// it changes the picture. A point maps to row 0 and row 1, each divided by row 2.
Matrix3 glyph_matrix(const layout::Glyph& g, const layout::Part& p, const context::State& s, double psx, double psy,
                     double pox, double poy) {
  using V = std::array<double, 3>;
  const auto add = [](V a, V b, double k = 1) { return V{a[0] + k * b[0], a[1] + k * b[1], a[2] + k * b[2]}; };
  const auto mul = [](V a, double k) { return V{a[0] * k, a[1] * k, a[2] * k}; };
  const double S = s.params.aspect;
  const double fx = g.shear_x * g.scale_x / g.scale_y, fy = g.shear_y * g.scale_y / g.scale_x;
  const double ox = p.origin_dx, oy = p.origin_dy;
  const V u{psx, 0, pox}, v{0, psy, poy};
  // Coordinates are taken relative to the rotation origin by adding ox and oy here. The last rows
  // take them off again together with the position, so an unrotated glyph lands at pos_x + S *
  // (psx * x + pox), wherever its origin is.
  const V xs = add(add(u, v, fx), V{0, 0, ox + fx * p.ascender});
  const V ys = add(add(v, u, fy), V{0, 0, oy});
  const double rz = g.rot_z * M_PI / 180, rx = g.rot_x * M_PI / 180, ry = g.rot_y * M_PI / 180;
  const V x1 = add(mul(xs, std::cos(rz)), ys, std::sin(rz));
  const V y1 = add(mul(ys, std::cos(rz)), xs, -std::sin(rz));
  const V y2 = mul(y1, std::cos(rx));
  const V z2 = mul(y1, -std::sin(rx));
  const V x3 = add(mul(x1, std::cos(ry)), z2, -std::sin(ry));
  const V z3 = add(mul(z2, std::cos(ry)), x1, std::sin(ry));
  const double D = 20000 * s.layout_scale[1];
  // Depth plus the viewing distance. Without rotation about x or y the depth is 0, so w is the
  // constant D and the map is affine, which is what allows raster to use the cache.
  const V w = add(z3, V{0, 0, D});
  const V r0 = add(mul(w, double(p.pos_x) - S * ox), x3, S * D);
  const V r1 = add(mul(w, double(p.pos_y) - oy), y2, D);
  return {r0[0], r0[1], r0[2], r1[0], r1[1], r1[2], w[0], w[1], w[2]};
}

// Sub-pixel offset (1/64 px) putting the box centre on the run's 1/8 grid.
std::optional<std::pair<double, double>> snap(Run& r, const Matrix3& m, const std::optional<outline::Rect>& box,
                                              bool set_ref) {
  // With no box the outline's own zero point is snapped instead.
  const double cx = box ? (box->min_x + box->max_x) / 2 : 0, cy = box ? (box->min_y + box->max_y) / 2 : 0;
  const double w = m[6] * cx + m[7] * cy + m[8];
  // At zero, negative or NaN depth the centre has no place on the frame; part_pieces then skips
  // the part, and border callers fall back to the fill's offset.
  if (!(w > 0)) return std::nullopt;
  const double px = (m[0] * cx + m[1] * cy + m[2]) / w, py = (m[3] * cx + m[4] * cy + m[5]) / w;
  const double qx = px / 8, qy = py / 8;
  // The first part of a run keeps its rounding error as the run's reference, and later ones are
  // rounded relative to it. At px = 645, qx is 80.625, the reference -0.375 and the offset 648 -
  // 645 = 3. A part at 709 then also gets 712 - 709 = 3, so the distance between them stays one
  // pixel. Borders pass set_ref false and only follow the reference.
  if (set_ref && !r.has_ref) {
    r.ref_x = qx - std::nearbyint(qx), r.ref_y = qy - std::nearbyint(qy);
    r.has_ref = true;
    return std::pair{std::nearbyint(qx) * 8 - px, std::nearbyint(qy) * 8 - py};
  }
  return std::pair{std::nearbyint(qx - r.ref_x) * 8 - px, std::nearbyint(qy - r.ref_y) * 8 - py};
}

outline::Outline placed(const outline::Outline& o, const Matrix3& m, double dx, double dy) {
  return outline::transform_3d(o, m, dx, dy);
}

// The fill of `o`, joined with that of `second`. `known`, when set, is the
// fill of `o` under this very map, offset and window (null: none), made
// already for the glyph's own piece.
using KnownFill = std::optional<const bitmap::Bitmap*>;
std::optional<bitmap::Bitmap> fill_pair(const outline::Outline& o, const outline::Polygon* second, const Matrix3& m,
                                        double dx, double dy, const bitmap::Window& win, KnownFill known = {}) {
  if (!known) {
    auto a = bitmap::fill(o, m, dx, dy, win);
    if (!second) return a;
    return union_of(a, bitmap::fill(*second, m, dx, dy, win));
  }
  auto b = second ? bitmap::fill(*second, m, dx, dy, win) : std::nullopt;
  // If the glyph's own fill is blank, the second polygon alone decides the result, which may be
  // none.
  if (!*known || (*known)->empty()) return b;
  if (!b || b->empty()) return **known;
  return union_of(**known, b);
}

// Blank and absent bitmaps both become null, so later code needs to test only the pointer.
std::shared_ptr<const bitmap::Bitmap> share(std::optional<bitmap::Bitmap> b) {
  if (!b || b->empty()) return nullptr;
  return std::make_shared<const bitmap::Bitmap>(std::move(*b));
}

// Whether the affinely mapped box stays inside the window (pixels).
bool inside(const std::optional<outline::Rect>& box, const Matrix3& m, double dx, double dy,
            const bitmap::Window& win) {
  if (!box) return true;
  for (double x : {box->min_x, box->max_x})
    for (double y : {box->min_y, box->max_y}) {
      const double X = ((m[0] * x + m[1] * y + m[2]) / m[8] + dx) / 64;
      const double Y = ((m[3] * x + m[4] * y + m[5]) / m[8] + dy) / 64;
      // Written as a negated conjunction so that a NaN coordinate counts as outside, and the piece
      // is then not cached.
      if (!(X >= win.x0 && X <= win.x1 && Y >= win.y0 && Y <= win.y1)) return false;
    }
  return true;
}

// Charges the frame's coverage with `bound` before a bitmap is made, and
// gives back what the made one did not use.
template <class Make>
std::shared_ptr<const bitmap::Bitmap> within_budget(Caches& caches, uint64_t bound, bool& refused, Make&& make) {
  // Charging comes before make() so that a refused bitmap is never allocated. With a bound of
  // 10000 and 6400 bytes made, 3600 are given back. `refused` lets the caller tell a refusal from
  // a glyph that is simply blank, since both return null.
  refused = !caches.charge_coverage(bound);
  if (refused) return nullptr;
  std::shared_ptr<const bitmap::Bitmap> bm = make();
  const uint64_t used = bm ? bm->data.size() : 0;
  if (used < bound) caches.release_coverage(bound - used);
  else if (used > bound) caches.charge_coverage(used - bound);
  return bm;
}

// A first point of a contour that draws: the stroke covers the pen around it.
std::optional<outline::Point> drawn_point(const outline::Outline& o) {
  // A Move directly followed by another Move, or at the very end, draws nothing and gets no
  // stroke, so its point proves no coverage.
  for (size_t i = 0; i + 1 < o.segs.size(); ++i)
    if (o.segs[i].kind == outline::Seg::Move && o.segs[i + 1].kind != outline::Seg::Move) return o.segs[i].pts[0];
  return std::nullopt;
}

// `box` and `second_box` are the control boxes of `o` and `second`;
// `second_id` names `second` in the bitmap key.
std::optional<Piece> raster(Caches& caches, const std::shared_ptr<const outline::Outline>& o,
                            const std::shared_ptr<const outline::Polygon>& second, uint64_t second_id,
                            const std::optional<outline::Rect>& box, const std::optional<outline::Rect>& second_box,
                            const Matrix3& m,
                            std::pair<double, double> off, const bitmap::Window& win, KnownFill known = {}) {
  bool refused = false;
  // A perspective map has no fixed 2x2 part to key on, so such a piece is made straight in frame
  // coordinates, with offset 0 and no key. A missing key also keeps the whole run out of the
  // composite cache.
  if (!affine(m) || m[8] < 0.1) {
    auto bm = within_budget(caches, coverage::bound(box, second ? &second_box : nullptr, m, off.first, off.second, win),
                            refused,
                            [&] { return share(fill_pair(*o, second.get(), m, off.first, off.second, win, known)); });
    if (!bm) return std::nullopt;
    return Piece{std::nullopt, std::move(bm), 0, 0};
  }
  const double s = 1 / m[8];
  const double a = m[0] * s, b = m[1] * s, c = m[3] * s, d = m[4] * s;
  const double X = off.first + m[2] * s, Y = off.second + m[5] * s;
  // Splits the position into whole pixels, which only move the finished bitmap, and a remainder
  // that belongs to the key. X = 645.25 gives ix = 10 and a remainder of 5.25, kept as 5.25 * 16 =
  // 84. The same glyph ten pixels further on therefore finds the same bitmap.
  const double ixf = std::floor(X / 64), iyf = std::floor(Y / 64);
  const int32_t ix = sat32(ixf), iy = sat32(iyf);
  Caches::BitmapKey key{uintptr_t(o.get()), uintptr_t(second_id),
                        {std::bit_cast<uint64_t>(a), std::bit_cast<uint64_t>(b), std::bit_cast<uint64_t>(c),
                         std::bit_cast<uint64_t>(d)},
                        round32((X - 64 * ixf) * 16), round32((Y - 64 * iyf) * 16)};
  if (const auto* hit = caches.bitmap(key)) {
    // A cached entry without a bitmap says that this glyph is known to draw nothing.
    if (!hit->bitmap) return std::nullopt;
    return Piece{key, hit->bitmap, ix, iy};
  }
  // Drawn from the rounded fraction in the key, not from the exact position, so that the bitmap
  // depends on nothing but its key.
  const Matrix3 local{a, b, key.frac_x / 16.0, c, d, key.frac_y / 16.0, 0, 0, 1};
  // The bitmap is drawn near the origin, so the window moves back by the same whole pixels.
  const bitmap::Window rel{add_sat(win.x0, -int64_t(ix)), add_sat(win.y0, -int64_t(iy)), add_sat(win.x1, -int64_t(ix)),
                           add_sat(win.y1, -int64_t(iy))};
  auto bm = within_budget(caches, coverage::bound(box, second ? &second_box : nullptr, m, off.first, off.second, win),
                          refused,
                          [&] { return share(fill_pair(*o, second.get(), local, 0, 0, rel, known)); });
  // A piece cut by the window is only part of its mask: never reuse it.
  const bool whole = inside(box, m, off.first, off.second, win) && inside(second_box, m, off.first, off.second, win);
  // A refused bitmap is not stored either, for it would read as a blank glyph in every later
  // frame. The piece can still be drawn this once, without a key.
  if (!whole || refused) {
    if (!bm) return std::nullopt;
    return Piece{std::nullopt, std::move(bm), ix, iy};
  }
  // Blank results are stored too, which saves rasterising them again.
  caches.put_bitmap(key, {o, bm});
  if (!bm) return std::nullopt;
  return Piece{key, std::move(bm), ix, iy};
}

// Makes the part's background box by stretching a 64 x 64 square through the glyph's own matrix,
// so that the box shears and rotates with the text. It has no key, and neither does a run that
// contains it.
std::optional<Piece> box_piece(const layout::Glyph& g, const layout::Part& p, const context::State& s, Run& r,
                               const std::pair<double, double>& fill_off, const bitmap::Window& win, Caches& caches) {
  if (r.border_full) return std::nullopt;
  const double S = s.params.aspect, F = g.size_ratio;
  // The margin is never below 64 units, even with no border set. With BX = 128, an advance of 640
  // and all scales 1, the width is 2 * 128 + 640 = 896, and the box runs from -128 to 768.
  const double BX = std::max(64 * g.border_x * s.border_scale[0] / S * F * g.scale_x, 64.0);
  const double BY = std::max(64 * g.border_y * s.border_scale[1] * F * g.scale_y, 64.0);
  const double width = 2 * BX + F * g.scale_x * (double(p.advance_x) + g.letter_spacing);
  const double height = 2 * BY + F * g.scale_y * (double(p.ascender) + p.descender);
  outline::Outline sq;
  sq.add_rect(true, 0, 0, 64, 64);
  const Matrix3 m = glyph_matrix(g, p, s, width / 64, height / 64, -BX, -BY - p.ascender);
  const auto off = snap(r, m, sq.cbox(), false).value_or(fill_off);
  // A box that covers the window needs no bitmap of its own; the frame's shared full one stands in
  // for it.
  if (coverage::square_covers(m, off, win)) {
    r.border_full = true;
    return std::nullopt;
  }
  bool refused = false;
  auto bm = within_budget(caches, coverage::bound(sq.cbox(), nullptr, m, off.first, off.second, win), refused,
                          [&] { return share(bitmap::fill(placed(sq, m, off.first, off.second), win)); });
  if (!bm) return std::nullopt;
  return Piece{std::nullopt, std::move(bm), 0, 0};
}

// Stroke widths in outline units, and the most the stroker draws: a round
// join costs points in proportion to the width, so no border past what can show.
std::pair<double, double> border_width(const layout::Glyph& g, const layout::Part& p, const context::State& s) {
  // Dividing by the output scale gives widths in outline units, because the stroke goes through
  // the same matrix as the outline afterwards. Negative widths become 0.
  return {std::max(g.border_x * s.border_scale[0] * 64 / p.out_scale_x / s.params.aspect, 0.0),
          std::max(g.border_y * s.border_scale[1] * 64 / p.out_scale_y, 0.0)};
}
double max_border(const layout::Part& p, const context::State& s) {
  // The smaller of the two scales gives the larger limit, so neither axis is cut short; the floor
  // of 1e-9 prevents a division by zero.
  return context::max_visible_border(s.params.frame_w, s.params.frame_h) * 64 /
         std::max(std::min(std::abs(p.out_scale_x) * s.params.aspect, std::abs(p.out_scale_y)), 1e-9);
}

// Below this many pixels per outline unit a glyph is drawn at a tiny fraction
// of the size it was sized at (hostile sizes and PlayRes): its border is
// stroked at the frame's precision instead, and not kept.
constexpr double kTinyScale = 1.0 / 1024;

std::optional<Piece> border_piece(Caches& caches, const context::State& s, Run& r, const Run::Pending& b) {
  const auto [bx, by] = border_width(*b.g, *b.p, s);
  const auto& outline = b.p->outline;
  // The stroker flattens joins to a fraction of an outline unit: at a tiny
  // scale that is millions of points for a border of a few pixels.
  if (const double k = std::max(std::abs(b.p->out_scale_x) * s.params.aspect, std::abs(b.p->out_scale_y));
      k > 0 && k < kTinyScale) {
    // The outline is shrunk by k and stroked with widths shrunk alike, and the points are then
    // divided by k, so that the unchanged matrix b.m still fits them. The join precision then
    // applies to the small size, which keeps the number of points low.
    const auto scaled = outline->map([k](outline::Point q) { return outline::Point{q.x * k, q.y * k}; });
    auto poly = outline::stroke_polygon(scaled, bx * k, by * k, max_border(*b.p, s) * k);
    for (auto& q : poly.pts) q = {q.x / k, q.y / k};
    const auto box = poly.cbox();
    const auto boff = snap(r, b.m, box, false).value_or(b.off);
    bool refused = false;
    auto bm = within_budget(caches, coverage::bound(b.box, &box, b.m, boff.first, boff.second, b.win), refused,
                            [&] { return share(fill_pair(*outline, &poly, b.m, boff.first, boff.second, b.win)); });
    if (!bm) return std::nullopt;
    return Piece{std::nullopt, std::move(bm), 0, 0};
  }
  const auto st = caches.stroke(outline, bx, by, max_border(*b.p, s));
  // The stroke's box may have another centre than the fill's and so snap to another offset. Only
  // if both offsets are exactly equal can the fill already made serve as the glyph's part of the
  // border.
  const auto boff = snap(r, b.m, st.cbox, false).value_or(b.off);
  // At the fill's own offset the glyph part of the border is that fill.
  const KnownFill known = boff == b.off ? KnownFill{b.fill ? r.fill[*b.fill].bitmap.get() : nullptr} : KnownFill{};
  return raster(caches, outline, st.stroked, st.id, b.box, st.cbox, b.m, boff, b.win, known);
}

// The run's deferred borders, each glyph's own, unless one of them covers
// the window (the run's border is then the window).
void finish_borders(Run& r, const context::State& s, Caches& caches) {
  // Border pieces made before the run was found to be covered may stay in r.border; run_bitmaps
  // does not use them then.
  if (r.border_full) return r.pending.clear();
  for (const auto& b : r.pending)
    if (auto piece = border_piece(caches, s, r, b)) r.border.push_back(std::move(*piece));
  r.pending.clear();
}

// Places one part and adds its fill and border pieces to the run. The fill has to be pushed before
// the border, since a deferred border refers to it by index.
void part_pieces(const layout::Text& t, layout::Glyph& g, layout::Part& p, const context::State& s, Run& r,
                 Caches& caches) {
  const double S = s.params.aspect;
  // Goes from 1/64 units to pixels, adds the text's place, applies the aspect and returns to 1/64.
  // This overwrites the part's position, and it happens before the early returns, so undrawn parts
  // are placed as well.
  p.pos_x = rint32((p.pos_x / 64.0 + t.place_x) * S * 64);
  p.pos_y = add_sat(p.pos_y, rint32(t.place_y * 64));
  if (!p.outline || g.code_point == 0 || g.code_point == '\n') return;
  const double psx = p.out_scale_x, psy = p.out_scale_y;
  const Matrix3 m = glyph_matrix(g, p, s, psx, psy, p.shift_x, p.shift_y);
  // A text part's box is its sized glyph's control box.
  const auto box = !g.drawing && p.outline_box
                       ? std::optional<outline::Rect>{{(*p.outline_box)[0], (*p.outline_box)[1], (*p.outline_box)[2],
                                                       (*p.outline_box)[3]}}
                       : p.outline->cbox();
  // The box centre decides the snapping, and the first part of the run that gets here sets the
  // reference for the rest.
  const auto off = snap(r, m, box, true);
  if (!off) return;
  const bool has_border = r.flags & kHasBorder;
  const double ex = has_border ? std::abs(g.border_x * s.border_scale[0] * 64 / psx / S) : 0;
  const double ey = has_border ? std::abs(g.border_y * s.border_scale[1] * 64 / psy) : 0;
  // The four corners bound the mapped box only under an affine map, so parts in perspective are
  // never dropped here.
  if (r.padded && affine(m) && box) {
    double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
    for (double x : {box->min_x, box->max_x})
      for (double y : {box->min_y, box->max_y}) {
        const double X = (m[0] * x + m[1] * y + m[2]) / m[8] + off->first;
        const double Y = (m[3] * x + m[4] * y + m[5]) / m[8] + off->second;
        x0 = std::min(x0, X), x1 = std::max(x1, X), y0 = std::min(y0, Y), y1 = std::max(y1, Y);
      }
    // The border's reach in outline units goes through the absolute matrix factors to give pixels.
    // With m[0] = 1, m[1] = 0, m[8] = 1, ex = 128 and pad_x = 5, mx is 5 + 2 + 2 = 9. A box whose
    // right edge is at -640, ten pixels left of the frame, then ends at -1 and is dropped, and it
    // does not count towards kf_min_x either.
    const double mx = r.pad_x + (std::abs(m[0]) * ex + std::abs(m[1]) * ey) / m[8] / 64 + 2;
    const double my = r.pad_y + (std::abs(m[3]) * ex + std::abs(m[4]) * ey) / m[8] / 64 + 2;
    if (x1 / 64 + mx < 0 || x0 / 64 - mx > s.params.frame_w || y1 / 64 + my < 0 || y0 / 64 - my > s.params.frame_h)
      return;
  }
  if (g.karaoke_kind == 2)
    if (auto mx = outline::min_transformed_x(*p.outline, m)) r.kf_min_x = std::min(r.kf_min_x, *mx);
  // Every fill is bounded by the frame plus what blur, border and shadow can
  // reach. Only blur and shadow bring pixels from past the frame onto it: a
  // border counts up to an eighth of the frame, so a frame-wide one is not
  // filled over nine frames.
  const double M = std::max(s.params.frame_w, s.params.frame_h);
  // On a frame 1920 wide a border of 500 pixels adds only 240 to the reach.
  const double reach =
      std::max(r.pad_x, r.pad_y) +
      std::min(std::max(std::abs(g.border_x * s.border_scale[0]), std::abs(g.border_y * s.border_scale[1])), M / 8);
  const auto win = bitmap::frame_window(s.params.frame_w, s.params.frame_h, reach + 2);
  auto fill = raster(caches, p.outline, nullptr, 0, box, std::nullopt, m, *off, win);
  if (fill) r.fill.push_back(*fill);
  if (r.flags & kBoxBorder) {
    // A box is made also when only a shadow asks for it; run_bitmaps then uses it as the shadow's
    // shape and does not draw it as a border.
    if (r.flags & (kHasBorder | kHasShadow))
      if (auto b = box_piece(g, p, s, r, *off, win, caches)) r.border.push_back(std::move(*b));
    return;
  }
  if (!has_border) return;
  // Under 1/128 pixel both ways a stroke would look like the fill, so the border shares the fill's
  // bitmap and its key.
  if (g.border_x * s.border_scale[0] < 1.0 / 128 && g.border_y * s.border_scale[1] < 1.0 / 128) {
    if (fill) r.border.push_back(*fill);
    return;
  }
  // Nothing adds to a border that is the whole window already.
  if (r.border_full) return;
  const Run::Pending border{&g, &p, m, *off, box, win, fill ? std::optional<size_t>(r.fill.size() - 1) : std::nullopt};
  const double border_px = std::max(std::abs(g.border_x * s.border_scale[0]), std::abs(g.border_y * s.border_scale[1]));
  // Borders below an eighth of the frame's larger side are made at once. Wider ones are first
  // tested for covering everything, and otherwise wait, because a later part of the run may still
  // cover the window and make them needless.
  if (!(border_px >= M / 8)) {
    if (auto b = border_piece(caches, s, r, border)) r.border.push_back(std::move(*b));
    return;
  }
  const auto [bx, by] = border_width(g, p, s);
  const double cap = max_border(p, s);
  // An opaque border hides the run's shadow, so it has to cover only the frame and what blur can
  // bring in. A transparent one shows what is below and must fill the whole window.
  const auto cover_win = (r.colors[2] & 0xFF) == 0
                             ? bitmap::frame_window(s.params.frame_w, s.params.frame_h, r.cover_pad + 2)
                             : win;
  if (const auto q = drawn_point(*p.outline);
      q && coverage::border_covers(m, *off, *q, std::min(bx, cap), std::min(by, cap), cover_win)) {
    // From here on the run's border is the window itself, so the waiting borders are dropped
    // unmade.
    r.border_full = true;
    r.pending.clear();
    return;
  }
  r.pending.push_back(border);
}

void blur_into(std::shared_ptr<const bitmap::Bitmap>& b, const Run& r, const context::State& s, Caches& caches) {
  if (!b) return;
  const double vx = bitmap::cap_variance(std::pow(blur_sigma(r.blur_qx), 2), s.params.frame_w, s.params.frame_h);
  const double vy = bitmap::cap_variance(std::pow(blur_sigma(r.blur_qy), 2), s.params.frame_w, s.params.frame_h);
  if (vx == 0 && vy == 0 && r.be == 0) return;
  // Blurring goes into a new bitmap, because the old one may be shared with the caches or with
  // other pieces.
  bitmap::Bitmap copy = bitmap::synth_blurred(*b, r.be, vx, vy);
  // If the charge is refused the bitmap is dropped, not shown unblurred.
  if (!caches.charge_coverage(copy.data.size())) {
    b.reset();
    return;
  }
  b = share(std::move(copy));
}

void fix(const std::shared_ptr<const bitmap::Bitmap>& fill, std::shared_ptr<const bitmap::Bitmap>& border) {
  if (!fill || !border) return;
  // Border and shadow may point to the same bitmap at this moment. Working on a copy lets one of
  // them lose the fill while the other keeps it.
  bitmap::Bitmap copy = *border;
  bitmap::fix_outline(*fill, copy);
  border = share(std::move(copy));
}

// The frame's full bitmap with `fill` taken out of it as fix_outline takes a
// fill out of a border: only the fill's rectangle differs from full coverage,
// so that rectangle is drawn instead and the full bitmap stays the frame's one.
std::shared_ptr<const bitmap::Bitmap> full_patch(const std::shared_ptr<const bitmap::Bitmap>& fill, Caches& caches) {
  if (!fill || fill->empty()) return nullptr;
  // Charged with the fill's own size, which the patch will have exactly. Null means no patch, and
  // the full bitmap is then drawn unbroken.
  if (!caches.charge_coverage(fill->data.size())) return nullptr;
  bitmap::Bitmap b;
  b.left = fill->left, b.top = fill->top, b.width = fill->width, b.height = fill->height;
  b.data.assign(fill->data.size(), 255);
  bitmap::fix_outline(*fill, b);
  return share(std::move(b));
}

// A run whose border covers the window: its border (and a shadow made of it)
// is the frame's full bitmap, never blurred, shifted or copied; a fill taken
// out of it is a patch over the fill's rectangle.
void full_border_bitmaps(Run& r, const context::State& s, Caches& caches, std::shared_ptr<const bitmap::Bitmap> fill) {
  if ((r.flags & 3) != kHasBorder) blur_into(fill, r, s, caches);
  auto border = caches.full_bitmap(s.params.frame_w, s.params.frame_h);
  std::shared_ptr<const bitmap::Bitmap> border_patch, shadow, shadow_patch;
  // The order of these steps decides who gets the hole. With neither keep flag set the border's
  // patch is made first, and the shadow inherits it. If only the border keeps its fill, the shadow
  // gets its own patch; if only the shadow does, the border's patch is made after the shadow has
  // been taken.
  const bool fix_first = !(r.flags & (kShadowKeepsFill | kBorderKeepsFill));
  if (border && fix_first) border_patch = full_patch(fill, caches);
  if (border && (r.flags & kHasShadow) && !r.shadow_off_frame) {
    if (r.flags & kHasBorder) {
      shadow = border, shadow_patch = border_patch;
      if ((r.flags & kBorderKeepsFill) && !(r.flags & kShadowKeepsFill)) shadow_patch = full_patch(fill, caches);
    } else if (r.flags & kBoxBorder) {
      shadow = border, shadow_patch = border_patch;
    }
  }
  // A box without a border serves only as the shadow's shape, so it goes once the shadow has taken
  // it.
  if ((r.flags & kBoxBorder) && (r.flags & kHasShadow) && !(r.flags & kHasBorder)) border.reset(), border_patch.reset();
  if (border && (r.flags & kShadowKeepsFill) && !(r.flags & kBorderKeepsFill)) border_patch = full_patch(fill, caches);
  r.fill_b = {fill, 0, 0};
  r.border_b = {border, 0, 0};
  r.border_patch = {border_patch, 0, 0};
  r.shadow_b = {shadow, 0, 0};
  // The full shadow lies where the full border does; its patch moves, by
  // whole pixels.
  r.shadow_patch = {shadow_patch, int32_t((int64_t(r.shadow_dx) + 32) >> 6), int32_t((int64_t(r.shadow_dy) + 32) >> 6)};
}

// Merges the run's pieces into fill, border and shadow bitmaps, or takes all three from the
// composite cache. Needs finish_borders to have run, because the pieces form the cache key.
void run_bitmaps(Run& r, const context::State& s, Caches& caches) {
  const double S = s.params.aspect;
  // Turns the sweep value into the frame column at which clip_image changes colour. With a value
  // of 640, S = 1 and a leftmost outline at 1280, that is 10 + 20 = 30. It happens before the
  // cache lookup since the column is not part of the cached bitmaps.
  if (r.karaoke_kind == 2) {
    const double m = r.kf_min_x < std::numeric_limits<double>::max() ? rint32(r.kf_min_x) / 64.0 : 0;
    r.karaoke_value = round32(r.karaoke_value * S / 64 + m);
  }
  // The run origin: the first fill piece's frame position (else the first border piece's).
  const Piece* first = !r.fill.empty() ? &r.fill.front() : !r.border.empty() ? &r.border.front() : nullptr;
  const int32_t ox = first ? add_sat(first->bitmap->left, first->x) : 0;
  const int32_t oy = first ? add_sat(first->bitmap->top, first->y) : 0;
  std::optional<Caches::CompositeKey> key;
  const auto keyed = [](const Piece& p) { return p.key.has_value(); };
  // A single piece without a key, cut by the window, in perspective or a box, makes the whole run
  // uncacheable. Runs with a covering or hidden border are kept out too, since their bitmaps are
  // not what the pieces alone would give.
  if (!r.border_full && !r.border_hidden && !r.shadow_hidden && std::all_of(r.fill.begin(), r.fill.end(), keyed) &&
      std::all_of(r.border.begin(), r.border.end(), keyed)) {
    key.emplace();
    // Positions are stored relative to the run origin. Pieces at 100 and 130 become 0 and 30, and
    // do so again when the line has moved by whole pixels.
    for (auto [pieces, list] : {std::pair{&r.fill, &key->fill}, std::pair{&r.border, &key->border}})
      for (const auto& p : *pieces)
        list->emplace_back(*p.key, add_sat(int64_t(p.bitmap->left) + p.x, -int64_t(ox)),
                           add_sat(int64_t(p.bitmap->top) + p.y, -int64_t(oy)));
    key->blur_qx = r.blur_qx, key->blur_qy = r.blur_qy, key->shadow_dx = r.shadow_dx, key->shadow_dy = r.shadow_dy;
    key->be = r.be, key->flags = r.flags;
    if (const auto* hit = caches.composite(*key)) {
      // The stored bitmaps still lie where the run was first made. Stored at origin 100 and found
      // again at 105, they are drawn with dx = 5.
      const int32_t dx = add_sat(ox, -int64_t(hit->origin_x)), dy = add_sat(oy, -int64_t(hit->origin_y));
      r.fill_b = {hit->fill, dx, dy};
      r.border_b = {hit->border, dx, dy};
      r.shadow_b = {hit->shadow, dx, dy};
      return;
    }
  }
  const auto win = bitmap::frame_window(s.params.frame_w, s.params.frame_h, std::max(r.pad_x, r.pad_y) + 2);
  // Past the frame's coverage cap the run is dropped: hostile scripts can ask
  // for any number of frame-sized blurred layers.
  if (!caches.charge_coverage(0)) return;
  const auto merged = [&](const std::vector<Piece>& pieces) {
    // The union of the pieces' rectangles, as combine makes it.
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    for (const auto& p : pieces)
      if (p.bitmap && !p.bitmap->empty()) {
        const int64_t l = int64_t(p.bitmap->left) + p.x, t = int64_t(p.bitmap->top) + p.y;
        x0 = std::min(x0, l - r.be_pad), y0 = std::min(y0, t - r.be_pad);
        x1 = std::max(x1, l + p.bitmap->width + r.be_pad), y1 = std::max(y1, t + p.bitmap->height + r.be_pad);
      }
    // With no drawable piece the limits are still at their extremes; testing them first avoids an
    // overflowing subtraction and gives a bound of 0.
    const uint64_t bound = x1 > x0 && y1 > y0 ? uint64_t(x1 - x0) * uint64_t(y1 - y0) : 0;
    bool refused = false;
    return within_budget(caches, bound, refused, [&] {
      auto b = combine(pieces, r.be_pad);
      // Cached pieces lie inside the window already; cropping them would make
      // the stored run depend on where it was first seen.
      if (b && !key) bitmap::crop(*b, win);
      return share(std::move(b));
    });
  };
  // A border that covers the window is the frame, whatever else the run's
  // border pieces hold: all of them lie inside it.
  if (r.border_full) return full_border_bitmaps(r, s, caches, merged(r.fill));
  auto fill = merged(r.fill), border = merged(r.border);
  std::shared_ptr<const bitmap::Bitmap> shadow;
  if ((r.flags & 3) != kHasBorder) blur_into(fill, r, s, caches);
  // Blur comes before the fill is taken out, so the hole is cut into the softened border and its
  // edge is not smeared afterwards.
  blur_into(border, r, s, caches);
  // With neither keep flag set the border loses the fill before the shadow is copied from it, so
  // the shadow has the same hole. The two later calls handle the cases where just one of them
  // keeps the fill.
  if (!(r.flags & (kShadowKeepsFill | kBorderKeepsFill))) fix(fill, border);
  if (r.flags & kHasShadow) {
    if (r.flags & kHasBorder) {
      // Only the pointer is shared here; the fix that may follow makes its own copy and leaves the
      // border as it is.
      shadow = border;
      if ((r.flags & kBorderKeepsFill) && !(r.flags & kShadowKeepsFill)) fix(fill, shadow);
    } else if (r.flags & kBoxBorder) {
      shadow = border;
      border.reset();
    } else {
      shadow = fill;
    }
    if (r.shadow_off_frame) shadow.reset();
    if (shadow) {
      // The offset is in 1/64 pixel and splits into a part below one pixel, which resamples the
      // bitmap, and whole pixels, which only move it. For -10 that is 54 and -1, since -64 + 54 =
      // -10.
      bitmap::Bitmap copy = bitmap::shifted(*shadow, r.shadow_dx & 63, r.shadow_dy & 63);
      copy.left = add_sat(copy.left, r.shadow_dx >> 6);
      copy.top = add_sat(copy.top, r.shadow_dy >> 6);
      shadow = share(std::move(copy));
    }
  }
  if ((r.flags & kShadowKeepsFill) && !(r.flags & kBorderKeepsFill)) fix(fill, border);
  r.fill_b = {fill, 0, 0};
  r.border_b = {border, 0, 0};
  r.shadow_b = {shadow, 0, 0};
  // Stored with the run origin, from which a later hit works out how far to move the bitmaps.
  if (key) caches.put_composite(std::move(*key), {ox, oy, fill, border, shadow});
}

// Takes the rectangle [x0, x1) x [y0, y1) out of the images from `from` on:
// each becomes the parts of it above, below, left and right of the hole.
void cut_out(std::vector<Image>& images, size_t from, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  std::vector<Image> parts;
  for (size_t k = from; k < images.size(); ++k) {
    const Image& img = images[k];
    const int64_t l = img.x, t = img.y, r = int64_t(img.x) + img.w, b = int64_t(img.y) + img.h;
    // Clamping the hole to the image makes an empty range mean that they do not meet, and the
    // image is then kept whole.
    const int64_t hx0 = std::clamp(x0, l, r), hx1 = std::clamp(x1, l, r), hy0 = std::clamp(y0, t, b),
                  hy1 = std::clamp(y1, t, b);
    if (hx0 >= hx1 || hy0 >= hy1) {
      parts.push_back(img);
      continue;
    }
    const auto part = [&](int64_t px0, int64_t py0, int64_t px1, int64_t py1) {
      if (px0 >= px1 || py0 >= py1) return;
      Image p = img;
      // The source position moves along with the target, so each part still shows its own pixels
      // of the shared bitmap. An image of 100 x 40 with a hole from (20, 10) to (50, 30) leaves
      // 100 x 10 above, 20 x 20 left, 50 x 20 right and 100 x 10 below.
      p.src_x = int32_t(img.src_x + (px0 - l)), p.src_y = int32_t(img.src_y + (py0 - t));
      p.x = int32_t(px0), p.y = int32_t(py0), p.w = int32_t(px1 - px0), p.h = int32_t(py1 - py0);
      parts.push_back(std::move(p));
    };
    part(l, t, r, hy0);
    part(l, hy0, hx0, hy1);
    part(hx1, hy0, r, hy1);
    part(l, hy1, r, b);
  }
  images.resize(from);
  std::move(parts.begin(), parts.end(), std::back_inserter(images));
}

void blend_vector_clip(const context::State& s, Caches& caches, std::vector<Image>& images) {
  if (!s.vclip_drawing) return;
  const auto& d = caches.drawing(*s.vclip_drawing);
  // A drawing that cannot be parsed clips nothing.
  if (!d) return;
  // Coordinates are divided by a power of two: scale 1 gives n = 0 and a factor of 1, scale 4
  // gives n = 3 and 1/8. For n = 31 the factor is 0.
  const uint32_t n = uint32_t(s.vclip_scale - 1) & 31;
  const double k = n == 31 ? 0 : 1.0 / double(1u << n);
  const double kx = k * s.play_scale[0], ky = k * s.play_scale[1];
  const auto mask = bitmap::fill(d->first->map([&](outline::Point p) { return outline::Point{p.x * kx, p.y * ky}; }),
                                 bitmap::frame_window(s.params.frame_w, s.params.frame_h, 0));
  // An empty mask hides everything under a normal clip and nothing under an inverse one.
  if (!mask || mask->empty()) {
    if (!s.vclip_inverse) images.clear();
    return;
  }
  std::vector<Image> out;
  for (auto& img : images) {
    const int32_t x0 = std::max(img.x, mask->left), y0 = std::max(img.y, mask->top);
    const int32_t x1 = std::min(add_sat(img.x, img.w), add_sat(mask->left, mask->width));
    const int32_t y1 = std::min(add_sat(img.y, img.h), add_sat(mask->top, mask->height));
    // An image that does not meet the mask lies wholly outside it, so only the inverse clip keeps
    // it, with its bitmap still shared.
    if (x1 - x0 < 1 || y1 - y0 < 1) {
      if (s.vclip_inverse) out.push_back(std::move(img));
      continue;
    }
    const auto cov = [&](int32_t x, int32_t y) { return uint32_t(img.bitmap->at(img.src_x + x - img.x, img.src_y + y - img.y)); };
    const auto mk = [&](int32_t x, int32_t y) { return uint32_t(mask->at(x - mask->left, y - mask->top)); };
    bitmap::Bitmap b;
    if (!s.vclip_inverse) {
      b.left = x0, b.top = y0, b.width = x1 - x0, b.height = y1 - y0;
      b.data.resize(size_t(b.width) * b.height);
      // Adding 255 before the shift keeps both ends exact: 255 * 255 + 255 = 65280 gives 255, and
      // 0 stays 0.
      for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) b.data[size_t(y - y0) * b.width + (x - x0)] = uint8_t((mk(x, y) * cov(x, y) + 255) >> 8);
      out.push_back({share(std::move(b)), 0, 0, x1 - x0, y1 - y0, x0, y0, img.color});
    } else {
      // The inverse clip keeps the image's full size, since pixels outside the mask's rectangle
      // pass through unchanged.
      b.left = img.x, b.top = img.y, b.width = img.w, b.height = img.h;
      b.data.resize(size_t(b.width) * b.height);
      for (int32_t y = img.y; y < img.y + img.h; ++y)
        for (int32_t x = img.x; x < img.x + img.w; ++x) {
          uint32_t c = cov(x, y);
          if (x >= x0 && x < x1 && y >= y0 && y < y1) c = ((255 - mk(x, y)) * c + 255) >> 8;
          b.data[size_t(y - img.y) * b.width + (x - img.x)] = uint8_t(c);
        }
      const int32_t w = img.w, h = img.h, x = img.x, y = img.y;
      out.push_back({share(std::move(b)), 0, 0, w, h, x, y, img.color});
    }
  }
  images = std::move(out);
}

}  // namespace

// Fades the low byte, which is transparency, towards 255 and leaves the colour bytes alone. For a
// = 128 and f = 128 the result is 128 - 64 + 128 = 192; f = 255 gives 255 for any start.
uint32_t apply_fade(uint32_t color, int32_t f) {
  if (f <= 0) return color;
  const int64_t a = color & 0xFF;
  const int64_t na = std::clamp<int64_t>(a - (a * f + 127) / 255 + f, 0, 255);
  return (color & ~0xFFu) | uint32_t(na);
}

// Derives the run's flags from a glyph. The order matters, as the later tests read bits that the
// earlier ones have set.
uint32_t run_flags(const layout::Glyph& g) {
  uint32_t f = 0;
  if (g.border_style == 3) f |= kBoxBorder;
  if (g.border_x != 0 || g.border_y != 0) f |= kHasBorder;
  if (g.shadow_x != 0 || g.shadow_y != 0) f |= kHasShadow;
  // The shadow keeps the area under the fill for karaoke kinds 2 and 3, for a box, and whenever
  // the main fill is not fully transparent.
  if ((f & kHasShadow) &&
      (g.karaoke_kind == 2 || g.karaoke_kind == 3 || (f & kBoxBorder) || (g.colors[0] & 0xFF) != 0xFF))
    f |= kShadowKeepsFill;
  // With no border and a fully transparent fill the shadow would have no visible shape to follow,
  // so its flag is dropped and at most the box bit remains.
  if (!(f & kHasBorder) && !(f & kShadowKeepsFill)) f &= kBoxBorder;
  // An opaque, unfaded fill in both colours hides the border below it, so cutting a hole would be
  // wasted work. Any transparency would let the border show through, and then the hole is needed.
  if ((f & kBoxBorder) ||
      ((f & kHasBorder) && (g.colors[0] & 0xFF) == 0 && (g.colors[1] & 0xFF) == 0 && g.fade_alpha == 0))
    f |= kBorderKeepsFill;
  return f;
}

void add_into(bitmap::Bitmap& dst, const bitmap::Bitmap& src, int32_t dx, int32_t dy) {
  // a and o are the target column and row of the source's first pixel, and the ranges below cut
  // the source to the target. With dst.left = 10, src.left = 5, a source 20 wide and dx = 0, a is
  // -5 and only source columns 5 to 19 are added.
  const int64_t a = int64_t(dx) + src.left - dst.left, o = int64_t(dy) + src.top - dst.top;
  const int64_t c0 = std::max<int64_t>(-a, 0), c1 = std::min<int64_t>(dst.width - a, src.width);
  const int64_t r0 = std::max<int64_t>(-o, 0), r1 = std::min<int64_t>(dst.height - o, src.height);
  if (c1 <= c0) return;
  for (int64_t row = r0; row < r1; ++row) {
    uint8_t* d = dst.data.data() + size_t(o + row) * dst.width + size_t(a + c0);
    const uint8_t* p = src.data.data() + size_t(row) * src.width + size_t(c0);
    for (int64_t c = 0; c < c1 - c0; ++c) {
      const uint32_t v = uint32_t(d[c]) + p[c];
      d[c] = uint8_t(v > 255 ? 255 : v);
    }
  }
}

std::optional<bitmap::Bitmap> combine(std::span<const Piece> pieces, int32_t pad) {
  std::vector<const Piece*> use;
  for (const auto& p : pieces)
    if (p.bitmap && !p.bitmap->empty()) use.push_back(&p);
  if (use.empty()) return std::nullopt;
  // One piece without padding needs no summing: it is copied and given its frame position.
  if (use.size() == 1 && pad == 0) {
    bitmap::Bitmap b = *use[0]->bitmap;
    b.left = add_sat(b.left, use[0]->x), b.top = add_sat(b.top, use[0]->y);
    return b;
  }
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (const auto* p : use) {
    const int64_t l = int64_t(p->bitmap->left) + p->x, t = int64_t(p->bitmap->top) + p->y;
    x0 = std::min(x0, l), y0 = std::min(y0, t);
    x1 = std::max(x1, l + p->bitmap->width), y1 = std::max(y1, t + p->bitmap->height);
  }
  x0 -= pad, y0 -= pad, x1 += pad, y1 += pad;
  // Pieces are bounded by the frame window, so the union is too.
  if (x1 - x0 > (1 << 15) * 4 || y1 - y0 > (1 << 15) * 4) return std::nullopt;
  bitmap::Bitmap out;
  out.left = int32_t(x0), out.top = int32_t(y0), out.width = int32_t(x1 - x0), out.height = int32_t(y1 - y0);
  out.data.assign(size_t(out.width) * out.height, 0);
  // Coverage of different glyphs is added and stops at 255, so two half-covered edges that meet in
  // one pixel fill it.
  for (const auto* p : use) add_into(out, *p->bitmap, p->x, p->y);
  return out;
}

// Takes the larger coverage per pixel, not the sum as combine does. Fill and stroke of one glyph
// overlap, and adding them would darken their shared edge pixels.
std::optional<bitmap::Bitmap> union_of(const std::optional<bitmap::Bitmap>& a, const std::optional<bitmap::Bitmap>& b) {
  if (!a || a->empty()) return b;
  if (!b || b->empty()) return a;
  bitmap::Bitmap out;
  out.left = std::min(a->left, b->left), out.top = std::min(a->top, b->top);
  out.width = std::max(a->left + a->width, b->left + b->width) - out.left;
  out.height = std::max(a->top + a->height, b->top + b->height) - out.top;
  out.data.assign(size_t(out.width) * out.height, 0);
  for (const auto* src : {&*a, &*b})
    for (int32_t y = 0; y < src->height; ++y) {
      uint8_t* d = out.data.data() + size_t(y + src->top - out.top) * out.width + size_t(src->left - out.left);
      const uint8_t* p = src->data.data() + size_t(y) * src->width;
      for (int32_t x = 0; x < src->width; ++x) d[x] = std::max(d[x], p[x]);
    }
  return out;
}

// Emits the visible rectangles of a placed bitmap without copying pixels: each Image refers to the
// shared bitmap with a source offset. Columns left of split_x get color_left, the others
// color_right.
void clip_image(const context::State& s, const PlacedBitmap& pb, uint32_t color_left, uint32_t color_right,
                int32_t split_x, std::vector<Image>& out) {
  if (!pb.bitmap || pb.bitmap->empty()) return;
  const auto& b = *pb.bitmap;
  const int64_t bx = int64_t(b.left) + pb.dx, by = int64_t(b.top) + pb.dy;
  const int64_t W = s.params.frame_w, H = s.params.frame_h, width = b.width, height = b.height;
  const int64_t sp = int64_t(split_x) - bx;
  const auto& c = s.clip_rect;
  struct R {
    int64_t x0, x1, y0, y1;
  };
  std::vector<R> rects;
  if (!s.clip_rect_inverse) {
    // Clamping the clip to the frame first means that a normal clip also cuts off whatever lies
    // outside the frame.
    const int64_t x1 = std::clamp<int64_t>(c[0], 0, W), y1 = std::clamp<int64_t>(c[1], 0, H);
    const int64_t x2 = std::clamp<int64_t>(c[2], 0, W), y2 = std::clamp<int64_t>(c[3], 0, H);
    rects.push_back({std::max<int64_t>(x1 - bx, 0), std::min(x2 - bx, width), std::max<int64_t>(y1 - by, 0),
                     std::min(y2 - by, height)});
  } else {
    // An inverse clip leaves up to four rectangles: full-height strips left and right of the hole,
    // and the parts above and below it between them. They do not overlap, so no pixel is blended
    // twice. All are in bitmap coordinates, and lo, top0, fw and fh keep them on the frame.
    const int64_t cx1 = c[0] - bx, cy1 = c[1] - by, cx2 = c[2] - bx, cy2 = c[3] - by;
    const int64_t fw = W - bx, fh = H - by, lo = std::max<int64_t>(-bx, 0), top0 = std::max<int64_t>(-by, 0);
    if (height > 0 && std::min(cx1, width) > 0) rects.push_back({lo, std::min({cx1, width, fw}), top0, std::min(height, fh)});
    const bool mid = std::max<int64_t>(cx1, 0) < std::min(cx2, width);
    if (std::min(cy1, height) > 0 && mid)
      rects.push_back({std::max(std::max<int64_t>(cx1, 0), -bx), std::min({cx2, width, fw}), top0, std::min({cy1, height, fh})});
    if (mid && std::max<int64_t>(cy2, 0) < height)
      rects.push_back({std::max(std::max<int64_t>(cx1, 0), -bx), std::min({cx2, width, fw}),
                       std::max(std::max<int64_t>(cy2, 0), -by), std::min(height, fh)});
    if (height > 0 && std::max<int64_t>(cx2, 0) < width)
      rects.push_back({std::max(std::max<int64_t>(cx2, 0), -bx), std::min(width, fw), top0, std::min(height, fh)});
  }
  for (const auto& r : rects) {
    if (!(r.x0 < r.x1 && r.y0 < r.y1)) continue;
    // Clamped into the rectangle, the split yields one or two images. For columns 0 to 100 and a
    // split at 30 they are 0 to 30 and 30 to 100; a split at or beyond either edge leaves a single
    // image in one colour.
    const int64_t xs = std::clamp(sp, r.x0, r.x1);
    const auto emit = [&](int64_t a, int64_t e, uint32_t color) {
      out.push_back({pb.bitmap, int32_t(a), int32_t(r.y0), int32_t(e - a), int32_t(r.y1 - r.y0), sat32(double(a + bx)),
                     sat32(double(r.y0 + by)), color});
    };
    if (r.x0 < sp && xs > r.x0) emit(r.x0, xs, color_left);
    if (sp < r.x1 && r.x1 > xs) emit(xs, r.x1, color_right);
  }
}

std::optional<Image> background(const context::State& s, int32_t x, int32_t y, int32_t w, int32_t h) {
  const int64_t W = s.params.frame_w, H = s.params.frame_h;
  // Only positive shadow values widen the rectangle, and by the same amount on both sides: x =
  // 100, w = 200 and 3 pixels give 97 to 303 before the clamp to the frame.
  const int64_t px = s.shadow_x > 0 ? round32(s.shadow_x * s.border_scale[0]) : 0;
  const int64_t py = s.shadow_y > 0 ? round32(s.shadow_y * s.border_scale[1]) : 0;
  const int64_t l = std::clamp<int64_t>(x - px, 0, W), t = std::clamp<int64_t>(y - py, 0, H);
  const int64_t r = std::clamp<int64_t>(int64_t(x) + w + px, 0, W), b = std::clamp<int64_t>(int64_t(y) + h + py, 0, H);
  if (r - l < 1 || b - t < 1) return std::nullopt;
  bitmap::Bitmap bm;
  bm.left = int32_t(l), bm.top = int32_t(t), bm.width = int32_t(r - l), bm.height = int32_t(b - t);
  bm.data.assign(size_t(bm.width) * bm.height, 255);
  return Image{share(std::move(bm)), 0, 0, int32_t(r - l), int32_t(b - t), int32_t(l), int32_t(t),
               apply_fade(s.colors[3], s.fade_alpha)};
}

// Works in passes over all runs: collect the pieces, decide what a covering border hides, make the
// bitmaps, then emit images from the bottom layer to the top. The hiding pass must come before the
// bitmaps are made, or it would save nothing.
std::vector<Image> render(layout::Text& text, const context::State& s, Caches& caches) {
  std::vector<Run> runs;
  bool new_run = true;
  for (auto& g : text.glyphs) {
    // A segment start on a skipped or partless glyph is remembered until the next part that opens
    // a run.
    new_run = new_run || g.segment_start;
    if (g.skip || g.parts.empty()) continue;
    for (auto& p : g.parts) {
      if (new_run) runs.push_back(open_run(g, s));
      part_pieces(text, g, p, s, runs.back(), caches);
      new_run = false;
    }
  }
  // An opaque border that covers the frame hides every shadow of the event
  // (they are drawn before the borders), the borders drawn before it and
  // those after it of its colour: none of them is made.
  const auto hides = [](const Run& r) {
    // The border covers what is under it only if it is opaque, is drawn at all (kind 3 waits for a
    // value above 0) and has no hole where the fill was taken out.
    return r.border_full && !(r.flags & kBoxBorder) && (r.colors[2] & 0xFF) == 0 &&
           (r.karaoke_kind != 3 || r.karaoke_value > 0) && ((r.flags & kBorderKeepsFill) || r.fill.empty());
  };
  std::optional<size_t> cover;
  // A vector clip leaves the cover partly transparent at its edges.
  for (size_t i = 0; i < runs.size() && !s.vclip_drawing; ++i)
    if (hides(runs[i])) cover = i;
  if (cover)
    for (size_t i = 0; i < runs.size(); ++i) {
      Run& r = runs[i];
      r.shadow_hidden = true;
      // A later border of another colour is drawn on top of the cover and stays visible, so it is
      // kept.
      if (i == *cover || (i > *cover && r.colors[2] != runs[*cover].colors[2])) continue;
      r.border_hidden = true;
      // Cleared so that finish_borders and run_bitmaps treat the run as one without any border.
      r.border_full = false;
      r.border.clear();
      r.pending.clear();
    }
  for (auto& r : runs) {
    finish_borders(r, s, caches);
    if (!r.fill.empty() || !r.border.empty() || r.border_full) run_bitmaps(r, s, caches);
    if (r.border_hidden) r.border_b = {};
    if (r.shadow_hidden) r.shadow_b = r.shadow_patch = {};
  }
  std::vector<Image> out;
  // A split column far to the right, so that the whole bitmap takes the left colour and the right
  // one, passed as 0, goes unused.
  constexpr int32_t kNoSplit = 1000000;
  const auto patched = [&](const PlacedBitmap& b, const PlacedBitmap& patch, uint32_t color) {
    const size_t from = out.size();
    clip_image(s, b, color, 0, kNoSplit, out);
    if (!patch.bitmap) return;
    const auto& p = *patch.bitmap;
    // The patch's rectangle is cut out before the patch is drawn there, otherwise those pixels
    // would be blended twice.
    cut_out(out, from, int64_t(p.left) + patch.dx, int64_t(p.top) + patch.dy, int64_t(p.left) + patch.dx + p.width,
            int64_t(p.top) + patch.dy + p.height);
    clip_image(s, patch, color, 0, kNoSplit, out);
  };
  // Each layer is finished for all runs before the next begins, so one run's shadow or border
  // never lies over another's fill.
  if (s.border_style != 4)
    for (const auto& r : runs) patched(r.shadow_b, r.shadow_patch, r.colors[3]);
  for (const auto& r : runs)
    if (r.karaoke_kind != 3 || r.karaoke_value > 0) patched(r.border_b, r.border_patch, r.colors[2]);
  for (const auto& r : runs) {
    // Kind 2 changes colour at a column inside the run. The remaining kinds switch the whole fill
    // at once, from colour 1 to colour 0, when the value rises above 0.
    if (r.karaoke_kind == 0) clip_image(s, r.fill_b, r.colors[0], 0, kNoSplit, out);
    else if (r.karaoke_kind == 2) clip_image(s, r.fill_b, r.colors[0], r.colors[1], r.karaoke_value, out);
    else clip_image(s, r.fill_b, r.karaoke_value <= 0 ? r.colors[1] : r.colors[0], 0, kNoSplit, out);
  }
  // Comes last so that it masks every layer alike.
  blend_vector_clip(s, caches, out);
  return out;
}

}  // namespace player::renderers::subtitle::ass::combine
