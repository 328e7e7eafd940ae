// Per-event combining: glyph parts are transformed, snapped to the 1/8-pixel
// grid, rasterised (glyph bitmaps cached per sub-pixel phase), grouped into
// runs of equal effects, merged into fill, border and shadow bitmaps, blurred
// and cut into images by the rectangular clip, the karaoke split and the
// vector clip. Runs on one lane with that lane's caches.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "renderers/subtitle/ass/caches.h"
#include "renderers/subtitle/ass/context.h"
#include "renderers/subtitle/ass/image.h"
#include "renderers/subtitle/ass/records.h"

namespace player::renderers::subtitle::ass::combine {

inline constexpr uint32_t kBoxBorder = 1, kHasBorder = 2, kHasShadow = 4, kShadowKeepsFill = 8,
                          kBorderKeepsFill = 16;
inline constexpr double kBlurK = 0.8493218002880191;

struct Piece {
  std::optional<Caches::BitmapKey> key;  // none for pieces that are not cached
  std::shared_ptr<const bitmap::Bitmap> bitmap;  // left/top relative to (x, y)
  int32_t x = 0, y = 0;
};

struct PlacedBitmap {
  std::shared_ptr<const bitmap::Bitmap> bitmap;
  int32_t dx = 0, dy = 0;
};

// Run flags of a glyph (its first part opens the run).
uint32_t run_flags(const layout::Glyph& g);
// Transparency byte with the fade applied.
uint32_t apply_fade(uint32_t color, int32_t fade_alpha);

// Merges pieces into one bitmap grown by `pad` pixels on every side.
std::optional<bitmap::Bitmap> combine(std::span<const Piece> pieces, int32_t pad);
// Per-pixel maximum over the union rectangle.
std::optional<bitmap::Bitmap> union_of(const std::optional<bitmap::Bitmap>& a, const std::optional<bitmap::Bitmap>& b);
// Adds src moved by (dx, dy) into dst, saturating.
void add_into(bitmap::Bitmap& dst, const bitmap::Bitmap& src, int32_t dx, int32_t dy);

// The visible rectangles of `placed`, coloured left and right of split_x.
void clip_image(const context::State& state, const PlacedBitmap& placed, uint32_t color_left, uint32_t color_right,
                int32_t split_x, std::vector<Image>& out);

// The BorderStyle 4 box around (x, y, w, h).
std::optional<Image> background(const context::State& state, int32_t x, int32_t y, int32_t w, int32_t h);

// All images of one laid-out event in drawing order; positions in `text`
// become absolute.
std::vector<Image> render(layout::Text& text, const context::State& state, Caches& caches);

}  // namespace player::renderers::subtitle::ass::combine
