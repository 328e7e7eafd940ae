// One coloured rectangle of a shared coverage bitmap: what the combining step
// hands to the frame and the frame to the atlas or the CPU compositor.
#pragma once

#include <cstdint>
#include <memory>

#include "renderers/subtitle/ass/bitmap.h"

namespace player::renderers::subtitle::ass::combine {

struct Image {
  std::shared_ptr<const bitmap::Bitmap> bitmap;  // never changed once shared
  int32_t src_x = 0, src_y = 0;  // top-left of the used rectangle inside `bitmap`
  int32_t w = 0, h = 0;          // size of the used rectangle (inside the bitmap)
  int32_t x = 0, y = 0;          // where it lands on the frame
  uint32_t color = 0;            // 0xRRGGBBTT, TT = 0xFF invisible
};

}  // namespace player::renderers::subtitle::ass::combine
