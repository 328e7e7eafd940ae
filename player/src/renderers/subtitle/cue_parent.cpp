/*
 * Fits the video picture and the cue rectangle into an output surface, then places one subtitle
 * bitmap there and turns the result into quad numbers. CueParent::fit comes first. From its
 * rectangles sizes() derives whole-pixel sizes and place_bitmap finds a top-left corner, which
 * quad_uniform takes together with the same parent and bitmap. Nothing is kept between calls.
 */
#include "renderers/subtitle/cue_parent.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace player::renderers::subtitle {

namespace {

bool usable(double f) { return f > 0 && std::isfinite(f); }

uint32_t sat_u32(double v) {
  // The range is checked before the cast, since converting NaN or an out-of-range double to
  // uint32_t is undefined.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// round(min(f, 1) × n) when f is usable, else n.
double share(double f, uint32_t n) { return usable(f) ? std::round(std::min(f, 1.0) * double(n)) : double(n); }

}  // namespace

CueParent CueParent::fit(uint32_t W, uint32_t H, uint32_t vw, uint32_t vh, uint32_t reserve_px, bool in_picture) {
  double fh = 1, fw = 1;
  if (W && H && vw && vh) {
    double as = double(W) / double(H), av = double(vw) / double(vh);
    // One side fills the surface and the other shrinks: a 1920 × 800 video on 1920 × 1080 gives
    // hpic = 800 and picture_top = 140. With a zero size both shares stay 1.
    if (av > as)
      fh = as / av;
    else
      fw = av / as;
  }
  double hpic = share(fh, H), wpic = share(fw, W);
  double ph = in_picture ? hpic : double(H), pw = in_picture ? wpic : double(W);
  CueParent p;
  p.surface_width = W;
  p.surface_height = H;
  p.left = float(std::floor((double(W) - pw) * 0.5));
  p.top = float(std::floor((double(H) - ph) * 0.5));
  double reserve = std::min(double(reserve_px), 0.45 * double(H));
  p.right = float(double(p.left) + pw);
  // The reserve is measured from the surface's bottom here, but comes off the picture's height in
  // cue_height. For that video with in_picture and a reserve of 100, bottom is min(940, 980) = 940
  // while cue_height is 700.
  p.bottom = float(std::max(std::min(double(p.top) + ph, double(H) - reserve), double(p.top) + 1));
  p.cue_height = float(std::max(hpic - reserve, 1.0));
  p.picture_left = float(std::floor((double(W) - wpic) * 0.5));
  p.picture_top = float(std::floor((double(H) - hpic) * 0.5));
  p.picture_width = float(std::max(wpic, 1.0));
  p.picture_height = float(std::max(hpic, 1.0));
  return p;
}

CueParent::Sizes CueParent::sizes() const {
  return {std::max<uint32_t>(sat_u32(std::round(double(right) - double(left))), 1),
          std::max<uint32_t>(sat_u32(std::round(double(bottom) - double(top))), 1),
          std::max<uint32_t>(sat_u32(std::round(double(cue_height))), 1), sat_u32(std::trunc(picture_width)),
          sat_u32(std::trunc(picture_height))};
}

std::array<float, 2> place_bitmap(const CueParent& p, const SubtitleBitmap& b) {
  const float bw = float(b.width), bh = float(b.height);
  if (b.is_ass_image) return {p.picture_left + b.origin[0], p.picture_top + b.origin[1]};
  using parsers::vtt::CueLine;
  using parsers::vtt::LineAlign;
  using parsers::vtt::PositionAlign;
  using parsers::vtt::TextAlign;
  const CueLayout& l = b.layout;
  const float pw = p.right - p.left, ph = p.bottom - p.top;
  float def = l.align == TextAlign::Left ? 0.0f : l.align == TextAlign::Right ? 1.0f : 0.5f;
  float x = p.left + std::round(pw * l.position.value_or(def));
  switch (l.position_align) {
    case PositionAlign::LineLeft:
      break;
    case PositionAlign::Center:
      x -= 0.5f * bw;
      break;
    case PositionAlign::LineRight:
      x -= bw;
      break;
    case PositionAlign::Auto:
      if (l.align == TextAlign::Center)
        x -= 0.5f * bw;
      else if (l.align == TextAlign::End || l.align == TextAlign::Right)
        x -= bw;
      break;
  }
  float y;
  const float lh = float(b.line_height);
  switch (l.line.kind) {
    case CueLine::Kind::Number:
      y = l.line.number >= 0 ? p.top + std::round(lh * float(l.line.number))
                             : p.bottom - bh + std::round(lh * (float(l.line.number) + 1.0f));
      break;
    case CueLine::Kind::Percent:
      y = p.top + std::round(ph * l.line.percent);
      if (l.line_align == LineAlign::Center)
        y -= 0.5f * bh;
      else if (l.line_align == LineAlign::End)
        y -= bh;
      break;
    default: {
      float cue_h = float(p.sizes().cue_height);
      y = p.bottom - bh - std::floor(cue_h * 0.08f);
    }
  }
  // The top clamp runs last, so a bitmap taller than the parent keeps its top edge inside and
  // overflows below; x favours the left edge likewise.
  if (y + bh > p.bottom) y = p.bottom - bh;
  y = std::max(p.top, y);
  x = std::max(p.left, std::min(x, p.right - bw));
  return {x, y};
}

QuadUniform quad_uniform(const CueParent& p, const SubtitleBitmap& b, std::array<float, 2> tl, float us, float vs) {
  const float W = float(p.surface_width), H = float(p.surface_height);
  const float dw = b.inv_scale * float(b.width), dh = b.inv_scale * float(b.height);
  // NDC is 2 wide, so dw / W is already the half width: 960 px from x = 480 on a 1920 surface
  // gives centre 0 and half width 0.5.
  return {2.0f * (tl[0] + dw / 2) / W - 1.0f, 1.0f - 2.0f * (tl[1] + dh / 2) / H, dw / W, dh / H, us, vs, 0, 0};
}

}  // namespace player::renderers::subtitle
