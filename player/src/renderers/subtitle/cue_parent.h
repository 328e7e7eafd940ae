// Where cues go on one output frame: the rectangle cues are placed in, the
// letterboxed picture, and the placement of one bitmap inside them. Pure
// functions in output pixels, origin top-left.
#pragma once

#include <array>
#include <cstdint>

#include "renderers/subtitle/overlay_state.h"

namespace player::renderers::subtitle {

struct CueParent {
  uint32_t surface_width = 0, surface_height = 0;
  float left = 0, top = 0, right = 0, bottom = 0;
  float cue_height = 1;  // picture height less the bottom reserve, ≥ 1
  float picture_left = 0, picture_top = 0;
  float picture_width = 1, picture_height = 1;

  // in_picture: cues placed in the letterboxed picture, else the whole surface.
  // The reserve is cut to 0.45 × the surface height.
  static CueParent fit(uint32_t surface_w, uint32_t surface_h, uint32_t video_w, uint32_t video_h,
                       uint32_t bottom_reserve, bool in_picture);

  // The sizes the overlay state is told: target width/height, cue height,
  // picture width/height.
  struct Sizes {
    uint32_t target_width, target_height, cue_height, picture_width, picture_height;
  };
  Sizes sizes() const;
};

// Top-left of a bitmap's box: ASS frames at their origin in the picture,
// plain bitmaps by their layout inside the parent (clamped into it).
std::array<float, 2> place_bitmap(const CueParent& parent, const SubtitleBitmap& bitmap);

// The uniform of one quad: centre x, y (NDC, up positive), half width,
// half height, u scale, v scale, 0, 0.
using QuadUniform = std::array<float, 8>;
QuadUniform quad_uniform(const CueParent& parent, const SubtitleBitmap& bitmap, std::array<float, 2> top_left,
                         float u_scale, float v_scale);

}  // namespace player::renderers::subtitle
