// The plain-cue rasteriser: one premultiplied RGBA8 bitmap per cue text,
// laid out in lines that fit the cue's width and drawn glyph by glyph with a
// one-pixel drop shadow, on FreeType. The faces are the program's built-in
// Roboto Regular and DejaVu Sans (the same bytes the ASS renderer embeds).
//
// A FontSet's faces are used under the set's lock (FreeType faces keep their
// size state); rasterize_cue takes it for the whole cue, so calls from
// several threads serialise per set.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/vtt/cue.h"
#include "subtitle_style.h"

namespace player::renderers::subtitle::rasterizer {

class FaceLib;

// One parsed face (the first of its file). Use under the owning set's lock.
class Face {
 public:
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // The face over `bytes`, which must outlive it; the rasteriser's message on failure.
  static std::shared_ptr<Face> parse(std::shared_ptr<FaceLib> lib, std::span<const uint8_t> bytes,
                                     std::string* error);

  uint32_t glyph_for(char32_t ch) const;  // 0: no glyph
  float advance(uint32_t glyph, float px) const;

  struct Mask {
    std::vector<uint8_t> coverage;  // width × height, rows top to bottom
    int32_t width = 0, height = 0;
    int32_t left = 0;    // from the pen
    int32_t bottom = 0;  // above the baseline
    float advance = 0;
  };
  // Cached per (glyph, size); the reference lives until the next render call.
  const Mask& render(uint32_t glyph, float px) const;

  struct LineMetrics {
    int32_t ascent, descent, line_gap;  // font units; descent negative
    uint32_t units_per_em;
  };
  std::optional<LineMetrics> line_metrics() const;

 private:
  struct Impl;
  explicit Face(std::unique_ptr<Impl> impl);
  float advance_uncached(uint32_t glyph, float px) const;
  Mask render_uncached(uint32_t glyph, float px) const;
  std::unique_ptr<Impl> impl_;
};

struct FontSet {
  std::shared_ptr<Face> default_face;
  std::shared_ptr<Face> fallback_face;  // may be null
  std::shared_ptr<std::mutex> lock;     // guards both faces

  // The built-in pair, parsed once per call; nothing (after an error line)
  // when the default face cannot be parsed.
  static std::optional<FontSet> load_builtin();

  struct Pick {
    const Face* face;
    uint32_t glyph;
  };
  // Default face when it maps ch, else the fallback when it does, else glyph
  // 0 of the default face.
  static Pick for_char(const Face& default_face, const Face* fallback, char32_t ch);
};

struct CueImage {
  std::vector<uint8_t> rgba;  // premultiplied, width × height × 4
  uint32_t width = 0, height = 0;
  uint32_t line_height = 0;
};

// Sum of the characters' advances at px (no kerning). Under the set's lock.
float measure_width(const Face& default_face, const Face* fallback, std::u32string_view text, float px);

// Bitmaps never exceed this in either side: lines wrap before it and lines
// past it are not added.
inline constexpr uint32_t kMaxCueSide = 8192;

// Nothing for an empty text or when no line results. Lines stop before the
// height would pass max(cue_height, one pitch + 4).
std::optional<CueImage> rasterize_cue(const FontSet& fonts, std::string_view text, const parsers::vtt::CueLayout& layout,
                                      uint32_t target_width, uint32_t cue_height, const SubtitleStyle& style);

// Source-over of `color` (straight RGBA) scaled by coverage into premultiplied
// `dst`; pixels outside dst are skipped, integer arithmetic only.
void blit_coverage(std::span<const uint8_t> mask, int32_t mask_w, int32_t mask_h, int32_t left, int32_t top,
                   std::array<uint8_t, 4> color, std::span<uint8_t> dst, uint32_t dst_w, uint32_t dst_h);

// UTF-8 to code points; invalid sequences become U+FFFD.
std::u32string decode_utf8(std::string_view s);

// The layout numbers of one cue, for tests: pixel size, side margin, line width.
struct Metrics {
  float px;
  int32_t side;
  int32_t max_line;
};
Metrics cue_metrics(const parsers::vtt::CueLayout& layout, uint32_t target_width, uint32_t cue_height,
                    float size_scale);

// The lines of `text` at px within max_line (split and wrapped, not capped).
std::vector<std::u32string> layout_lines(const FontSet& fonts, std::u32string_view text, float px, float max_line,
                                         size_t max_lines = SIZE_MAX);

}  // namespace player::renderers::subtitle::rasterizer
