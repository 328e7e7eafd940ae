// One render lane's cache set: its face list, resolved fonts and shaping
// plans, with the byte budget its glyph and bitmap caches may use. Owned by
// exactly one thread while a frame is rendered.
#pragma once

#include <cstddef>

#include "renderers/subtitle/ass/fonts.h"
#include "renderers/subtitle/ass/shape.h"

namespace player::renderers::subtitle::ass {

struct Caches {
  fonts::FontDb db;
  fonts::FontCache fonts;
  shape::PlanCache plans;
  size_t budget_bytes = 0;

  Caches(std::vector<fonts::FaceRef> faces, size_t budget) : db{std::move(faces)}, budget_bytes(budget) {}
};

}  // namespace player::renderers::subtitle::ass
