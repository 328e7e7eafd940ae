/*
 * Tests the border stroker in two steps, first its geometry and then the reuse of its results
 * between frames. The first test sends glyph outlines and vector drawings through stroke_polygon
 * and through a pen built from AGG, then compares the contours and points of the two polygons. The
 * second renders two events in turn on one AssRenderer, reads from the glyph store's stroke
 * counter whether the second frame stroked anything new, and compares that frame's digest with one
 * from a renderer with empty caches. Rendering order matters there, because the first frame fills
 * the caches that the second is judged by.
 */
#include <gtest/gtest.h>

#include <agg_conv_curve.h>
#include <agg_conv_stroke.h>
#include <agg_conv_transform.h>
#include <agg_path_storage.h>
#include <agg_trans_affine.h>

#include <cmath>
#include <string>
#include <vector>

#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/bitmap.h"
#include "renderers/subtitle/ass/fonts.h"
#include "renderers/subtitle/ass/glyph_store.h"
#include "renderers/subtitle/ass/outline.h"
#include "renderers/subtitle/ass/renderer.h"

namespace ass = player::renderers::subtitle::ass;
namespace pa = player::parsers::ass;
using ass::outline::Outline;
using ass::outline::Point;
using ass::outline::Polygon;
using ass::outline::Seg;

namespace {

// AGG's general-purpose stroker with the same pen, pre-scale and flattening:
// the reference the border stroker must draw exactly.
Polygon reference_stroke(const Outline& o, double border_x, double border_y) {
  // One border may be zero, as in the 64x0 pen, but not both: past this line the larger one is
  // positive, so the ratios below never divide by zero.
  if (!o.has_drawing_segments() || (border_x <= 0 && border_y <= 0)) return {};
  double rx = 1, ry = 1, w;
  // The larger border becomes the pen radius and the other axis a ratio of it. A 96x40 pen gives w
  // 96, rx 1 and ry 0.4167. The floor of 0.01 keeps the division of the points finite, so the 64x0
  // pen still has a vertical radius of 0.64.
  if (border_x >= border_y) {
    w = border_x;
    ry = std::max(border_y / border_x, 0.01);
  } else {
    w = border_y;
    rx = std::max(border_x / border_y, 0.01);
  }
  // AGG's pen is round, so the outline is stretched first and the finished stroke squeezed back by
  // the same ratios. With the 96x40 pen a y of 40 becomes 96 here, and a vertical radius of 96
  // shrinks to 40 at the end.
  const Outline pre = o.map([&](Point p) { return Point{p.x / rx, p.y / ry}; });
  agg::path_storage path;
  for (const auto& c : pre.to_commands()) {
    const auto& v = c.v;
    switch (c.kind) {
      case ass::outline::PathCmd::MoveTo: path.move_to(v[0], v[1]); break;
      case ass::outline::PathCmd::LineTo: path.line_to(v[0], v[1]); break;
      case ass::outline::PathCmd::QuadTo: path.curve3(v[0], v[1], v[2], v[3]); break;
      case ass::outline::PathCmd::CurveTo: path.curve4(v[0], v[1], v[2], v[3], v[4], v[5]); break;
      case ass::outline::PathCmd::Close: path.close_polygon(); break;
    }
  }
  // Curves must be flattened before the stroker, which takes the vertices it receives as corners
  // of straight segments.
  agg::conv_curve<agg::path_storage> curves(path);
  curves.approximation_scale(4.0);
  agg::conv_stroke<agg::conv_curve<agg::path_storage>> pen(curves);
  // AGG takes the full width, hence the doubled radius. The division by 64 pairs with the
  // multiplication of the vertices below: w 64 gives width 2, a radius of 1, which comes out as 64
  // again.
  pen.width(2 * w / 64);
  pen.line_join(agg::round_join);
  pen.line_cap(agg::round_cap);
  pen.approximation_scale(4.0);
  agg::trans_affine scale = agg::trans_affine_scaling(rx, ry);
  agg::conv_transform<decltype(pen)> back(pen, scale);
  Polygon poly;
  back.rewind(0);
  double x, y;
  bool open = false;
  for (;;) {
    const unsigned cmd = back.vertex(&x, &y);
    if (agg::is_stop(cmd)) break;
    if (agg::is_move_to(cmd)) {
      // Each entry in ends is the index just past a contour's last point, so it is stored before
      // the new point goes in. Contours of 4 and 3 points give 4 and 7.
      if (open) poly.ends.push_back(uint32_t(poly.pts.size()));
      poly.pts.push_back({x * 64, y * 64});
      open = true;
    } else if (agg::is_vertex(cmd)) {
      poly.pts.push_back({x * 64, y * 64});
    } else if (agg::is_end_poly(cmd)) {
      // This command carries no point. Clearing open keeps the next move, or the stop, from
      // recording the same end twice.
      if (open) poly.ends.push_back(uint32_t(poly.pts.size()));
      open = false;
    }
  }
  if (open) poly.ends.push_back(uint32_t(poly.pts.size()));
  return poly;
}

// The parse result is dereferenced unchecked, so the text must be a drawing that parses.
Outline drawing(const std::string& text) { return ass::outline::parse_drawing(text)->first; }

}  // namespace

// Glyphs, drawings with cusps, hairpins, repeated points, open and degenerate
// contours, under round, thin, wide and elliptical pens: the same contours,
// point for point, as the reference stroker.
TEST(Stroke, DrawsWhatTheReferenceStrokerDraws) {
  struct Shape {
    std::string name;
    Outline o;
  };
  std::vector<Shape> shapes;
  const auto faces = ass::fonts::builtin_faces();
  for (const auto& face : faces)
    for (char32_t c : {U'A', U'g', U'@', U'8', U'W', U'&', U's', U'é'})
      for (double size : {18.0, 61.5, 240.0}) {
        const uint32_t id = face.glyph_for(c);
        auto unit = ass::outline::load_unit_glyph(face, id);
        if (!unit) continue;
        ass::outline::GlyphFlags flags;
        flags.synth_bold = c == U'W';
        flags.underline = c == U'g';
        shapes.push_back({"glyph " + std::to_string(uint32_t(c)) + " at " + std::to_string(size),
                          ass::outline::glyph_outline(face, *unit, id, flags, size).first});
      }
  for (const char* d : {"m 0 0 b 6400 0 0 6400 6400 6400", "m 0 0 l 19200 0", "m 0 0 l 32000 0 l 0 640",
                        "m 0 0 l 0 0 l 6400 0 l 6400 6400 l 6400 6400 l 0 0", "m 0 0 l 6400 0 l 12800 0 l 0 0",
                        "m 0 0 l 6400 6400 l 0 6400 l 6400 0", "m 0 0 s 6400 0 6400 6400 0 6400 3200 3200 c",
                        "m 100 100 l 100.000000000001 100 l 100 100.0000000000001", "m 0 0 m 640 640 l 1280 640"})
    shapes.push_back({d, drawing(d)});
  // A point after a close without a move starts a contour from the last start.
  shapes.push_back({"line after close",
                    Outline{{Seg::move({0, 0}), Seg::line({6400, 0}), Seg::line({6400, 6400}), Seg::close(),
                             Seg::line({-6400, 3200}), Seg::line({-3200, 9600})}}});
  // Equal borders leave both ratios at 1, 96x40 squeezes y, 10x300 squeezes x, and 64x0 reaches
  // the 0.01 floor.
  const std::pair<double, double> pens[] = {{64, 64}, {16, 16}, {200, 200}, {96, 40}, {10, 300}, {2000, 2000},
                                            {0.5, 0.5}, {64, 0}};
  for (const auto& shape : shapes)
    for (const auto& [bx, by] : pens) {
      SCOPED_TRACE(shape.name + " pen " + std::to_string(bx) + "x" + std::to_string(by));
      const Polygon want = reference_stroke(shape.o, bx, by);
      const Polygon got = ass::outline::stroke_polygon(shape.o, bx, by);
      // The two counts are asserted, not just expected, because the loop below indexes both point
      // lists by the size of one.
      ASSERT_EQ(got.ends, want.ends);
      ASSERT_EQ(got.pts.size(), want.pts.size());
      double worst = 0;
      for (size_t i = 0; i < got.pts.size(); ++i)
        worst = std::max({worst, std::abs(got.pts[i].x - want.pts[i].x), std::abs(got.pts[i].y - want.pts[i].y)});
      EXPECT_LT(worst, 1e-9);
    }
}

namespace {

// `first` shows in the first second, `second` in the next.
std::shared_ptr<const pa::AssScript> script(const std::string& scaled, const std::string& first,
                                            const std::string& second) {
  // The play resolution equals the 640x360 frame used first, and the style's size 28 and border 2
  // apply wherever a case does not override them. Text is the last field of a Dialogue line, so
  // the commas in a \pos tag stay part of it.
  std::string src = "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\nScaledBorderAndShadow: " +
                    scaled +
                    "\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
                    "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
                    "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                    "Style: Default,DejaVu Sans,28,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,"
                    "1,2,0,5,10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
                    "MarginV, Effect, Text\nDialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,," +
                    first + "\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,," + second + "\n";
  return std::make_shared<const pa::AssScript>(*pa::parse(src));
}

// Covers position, size, colour and visible pixels, in drawing order. The offset into the bitmap
// is left out, so equal pixels cut from another place give an equal digest.
uint64_t digest(const std::vector<ass::combine::Image>& images) {
  uint64_t h = 1469598103934665603ull;
  const auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  for (const auto& img : images) {
    // The inner casts to 32 bits stop a negative y from extending its sign over the half that
    // holds x.
    mix(uint64_t(uint32_t(img.x)) << 32 | uint32_t(img.y)), mix(uint64_t(uint32_t(img.w)) << 32 | uint32_t(img.h));
    mix(img.color);
    for (int32_t y = 0; y < img.h; ++y)
      for (int32_t x = 0; x < img.w; ++x) mix(img.bitmap->at(img.src_x + x, img.src_y + y));
  }
  return h;
}

}  // namespace

// A border's stroke is made in the glyph's own space and kept for the next
// frame: a change that only moves, turns, tilts or spaces the glyphs, or scales
// glyph and border together, must take the kept stroke; one that changes the
// border's width in glyph space (a scale without the border, another border,
// another size) must stroke anew. Either way the frame is the one a fresh
// renderer draws.
TEST(Stroke, KeptStrokeServesOnlyFramesWhoseBorderIsTheSameInGlyphSpace) {
  const ass::RenderParams big{1.0, 1.0, 640, 360, false, 0, 0}, small{1.0, 1.0, 320, 180, false, 0, 0},
      stored{1.0, 1.0, 640, 360, true, 1280, 720};
  struct Case {
    std::string scaled, first, second;
    ass::RenderParams second_frame;
    bool reuse;
  };
  const std::string word = "Sign&g";
  const std::string shape = "{\\p1}m 0 0 l 100 0 100 60 0 60 m 10 10 b 40 0 70 50 90 30{\\p0}";
  // What counts is border divided by scale. Border 2 at 100% and border 4 at 200% both give 2, so
  // the stroke is kept; border 2 at 200% gives 1 and needs a new one. Likewise borders 3 and 1.5
  // at 150% and 50% give 2 and 3, the same as the unscaled pair.
  const Case cases[] = {
      {"yes", "{\\pos(200,100)}" + word, "{\\pos(260,180)}" + word, big, true},
      {"yes", "{\\frz0}" + word, "{\\frz33}" + word, big, true},
      {"yes", "{\\frx0\\fry0}" + word, "{\\frx25\\fry-40}" + word, big, true},
      {"yes", "{\\fax0}" + word, "{\\fax0.3}" + word, big, true},
      {"yes", "{\\fsp0}" + word, "{\\fsp6}" + word, big, true},
      {"yes", "{\\fscx100\\fscy100\\bord2}" + word, "{\\fscx200\\fscy200\\bord4}" + word, big, true},
      {"yes", "{\\fscx100\\fscy100\\xbord2\\ybord3}" + word, "{\\fscx150\\fscy50\\xbord3\\ybord1.5}" + word, big,
       true},
      {"yes", shape, shape, small, true},
      {"yes", word, word, small, true},
      {"yes", shape, shape, stored, true},
      {"yes", "{\\fscx100}" + word, "{\\fscx140}" + word, big, false},
      {"yes", "{\\fscy100}" + word, "{\\fscy90}" + word, big, false},
      {"yes", "{\\fscx100\\fscy100\\bord2}" + word, "{\\fscx200\\fscy200\\bord2}" + word, big, false},
      {"yes", "{\\bord2}" + word, "{\\bord2.5}" + word, big, false},
      {"yes", "{\\xbord2\\ybord2}" + word, "{\\xbord2\\ybord3}" + word, big, false},
      {"yes", "{\\fs28}" + word, "{\\fs30}" + word, big, false},
      {"no", shape, shape, stored, false},
      {"no", word, word, stored, false},
  };
  for (const auto& c : cases)
    for (size_t lanes : {1, 3}) {
      SCOPED_TRACE(c.first + " then " + c.second + " (ScaledBorderAndShadow " + c.scaled + ", " +
                   std::to_string(lanes) + " lanes)");
      const auto sc = script(c.scaled, c.first, c.second);
      const std::vector<size_t> both{0, 1};
      ass::AssRenderer r;
      r.set_lane_override(lanes);
      // Both events are passed each time and the time picks one: 500 falls in the first event's
      // second, 1500 in the second's. The images are dropped, as this call only has to fill the
      // caches.
      r.render(sc, both, 500, big);
      const uint64_t before = r.caches().glyphs->last_stroke_id();
      // Without a stroke in the first frame, a reuse case would pass with nothing kept to reuse.
      ASSERT_GT(before, 0u);
      const uint64_t kept = digest(r.render(sc, both, 1500, c.second_frame));
      // The counter is read only after the second frame is drawn, so the difference covers just
      // the strokes that frame made.
      const uint64_t made = r.caches().glyphs->last_stroke_id() - before;
      if (c.reuse)
        EXPECT_EQ(made, 0u);
      else
        EXPECT_GT(made, 0u);
      ass::AssRenderer fresh;
      // The comparison frame uses one lane even when r uses three, so the digests also show that
      // the lane count leaves the picture unchanged.
      fresh.set_lane_override(1);
      EXPECT_EQ(kept, digest(fresh.render(sc, both, 1500, c.second_frame)));
    }
}
