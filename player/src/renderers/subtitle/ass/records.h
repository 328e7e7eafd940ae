// Records the stages of the ASS renderer hand to one another: the render
// parameters of a frame, the laid-out event and the sized glyph map's entry.
// Plain data: the layout fills them, the combining step reads them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "renderers/subtitle/ass/outline.h"

namespace player::renderers::subtitle::ass {

// Made once per frame by the raster worker and copied by value.
struct RenderParams {
  double aspect = 1.0;      // horizontal correction factor
  double user_scale = 1.0;  // user subtitle size factor
  int32_t frame_w = 0, frame_h = 0;  // frame pixels
  bool storage_set = false;
  int32_t storage_w = 0, storage_h = 0;
  bool operator==(const RenderParams&) const = default;
};

// The glyph outline at the layout's em size with the glyph flags applied.
struct SizedGlyph {
  std::shared_ptr<const outline::Outline> outline;
  std::optional<outline::Rect> cbox;
};

namespace layout {

// Layout pixels: vertical unit a frame pixel, horizontal a frame pixel / aspect.
// Integer positions, advances and boxes are 26.6 (1/64); y grows downwards.

// One shaped glyph, or one drawing.
struct Part {
  std::optional<std::array<double, 4>> outline_box;  // x0, y0, x1, y1, outline units
  size_t face = 0;  // index in the lane's face list
  int32_t offset_x = 0, offset_y = 0;    // shaping offset
  int32_t advance_x = 0, advance_y = 0;  // shaping advance
  int32_t pos_x = 0, pos_y = 0;          // pen position; final after line placement
  std::shared_ptr<const outline::Outline> outline;
  double out_scale_x = 0, out_scale_y = 0;  // outline units to 26.6 layout units
  double shift_x = 0, shift_y = 0;          // added after scaling
  int32_t box_x0 = 0, box_y0 = 0, box_x1 = 0, box_y1 = 0;  // scaled box relative to the pen
  int32_t origin_dx = 0, origin_dy = 0;  // position + shadow relative to the rotation origin
  uint32_t glyph_id = 0;
  int32_t ascender = 0, descender = 0;  // both positive for normal fonts
};

// One character of a text item, or one drawing item.
struct Glyph {
  std::optional<size_t> font;  // lane font cache index
  std::vector<Part> parts = std::vector<Part>(1);
  std::optional<std::string> drawing;
  int32_t drawing_scale = 0;
  int32_t baseline_offset = 0;
  size_t face_slot = 0;  // slot in the font's fallback faces
  double size = 0;       // em size for outlines and shaping
  std::array<uint32_t, 4> colors{};  // primary, secondary, outline, back (0xRRGGBBAA)
  double blur = 0;
  double shadow_x = 0, shadow_y = 0;
  double rot_x = 0, rot_y = 0, rot_z = 0;
  double shear_x = 0, shear_y = 0;
  double border_x = 0, border_y = 0;
  double spacing = 0;
  int32_t be = 0;
  int32_t border_style = 0;
  int32_t bold = 0, italic = 0;
  int32_t fade_alpha = 0;
  double scale_x = 1, scale_y = 1;
  double size_ratio = 1;
  int32_t letter_spacing = 0;  // 26.6
  size_t run_id = 0;
  int32_t advance_x = 0, advance_y = 0;  // 26.6, letter spacing included
  uint32_t code_point = 0;  // U+FFFC for a drawing
  uint32_t cmap_glyph = 0;
  int32_t karaoke_value = 0;  // ms, then the split position (26.6) after karaoke timing
  int32_t karaoke_start_ms = 0;
  bool karaoke_start_set = false;
  uint8_t karaoke_kind = 0;
  uint32_t script = 0;  // ISO 15924 tag
  bool skip = false;
  bool trimmed = false;
  bool segment_start = false;
  uint8_t line_break = 0;  // 0 none, 1 soft, 2 hard
  uint8_t decoration = 0;  // bit 0 underline, 1 strikeout, 2 vertical
  uint8_t bidi_level = 0;
};

inline constexpr uint32_t kDrawingCodePoint = 0xFFFC;
inline constexpr uint8_t kDecorUnderline = 1, kDecorStrikeout = 2, kDecorVertical = 4;

struct LineMetrics {
  double ascender = 0, descender = 0;  // layout pixels
};

// The laid-out event handed to the combining step.
struct Text {
  std::vector<Glyph> glyphs;  // logical order
  std::vector<LineMetrics> lines;
  std::vector<size_t> order;  // glyph indices in visual order
  double height = 0;
  double text_left = 0, text_top = 0, text_right = 0, text_bottom = 0;
  double place_x = 0, place_y = 0;
  int32_t first_border = 0, last_border = 0;  // frame pixels
  int32_t border_x = 0;
};

}  // namespace layout
}  // namespace player::renderers::subtitle::ass
