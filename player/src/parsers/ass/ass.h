// ASS (V4+) and SSA (V4) scripts: header values, styles, Dialogue events with
// their override blocks, and embedded fonts. One forward pass that never
// fails on malformed content; made once, then shared read-only.
//
// Colours are packed RGBA (red in bits 24-31, the ASS alpha in bits 0-7,
// 0 opaque). Alignments are legacy SSA codes: bits 0-1 give 1 left, 2 centre,
// 3 right; +4 top row, +8 middle row. Integer fields hold the written value
// modulo 2^32, read back as signed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parsers/ass/tags.h"

namespace player::parsers::ass {

enum class ScriptType : uint8_t { V4 = 0, V4Plus = 1 };

enum class YCbCrMatrix : uint8_t {
  Default = 0,
  None,
  Bt601Tv,
  Bt601Pc,
  Bt709Tv,
  Bt709Pc,
  Smpte240mTv,
  Smpte240mPc,
  FccTv,
  FccPc,
  Unknown,
};

// Defaults are those of a parsed Style line that lacks the field; the
// built-in style (element 0 of every script) is AssStyle::builtin().
struct AssStyle {
  std::string name = "Default";
  std::string font_name = "Arial";
  double font_size = 0.0;
  double scale_x = 1.0, scale_y = 1.0;  // fractions: 100 % is 1.0
  double spacing = 0.0;                 // not below 0
  double angle = 0.0;                   // degrees
  double outline = 0.0, shadow = 0.0;   // not below 0
  uint32_t primary_colour = 0, secondary_colour = 0, outline_colour = 0, back_colour = 0;
  int32_t border_style = 0;
  int32_t alignment = 0;  // legacy code
  int32_t margin_l = 0, margin_r = 0, margin_v = 0;
  int32_t encoding = 0;
  bool bold = false, italic = false, underline = false, strike_out = false;

  static AssStyle builtin();
};

struct AssEvent {
  size_t index = 0;  // position in AssScript::events
  int32_t layer = 0;
  int64_t start_ms = 0;
  int64_t duration_ms = 0;  // End - Start with wrap-around; zero or negative when End is not after Start
  size_t style = 0;         // index into AssScript::styles
  std::string name;
  int32_t margin_l = 0, margin_r = 0, margin_v = 0;  // 0: the style's margin
  std::string effect;
  std::string text;  // as written, less trailing CR, tabs and spaces
  std::vector<Item> items;
};

struct EmbeddedFont {
  std::string name;
  std::vector<uint8_t> data;
};

struct AssSource {
  std::shared_ptr<const std::string> text;  // the whole script text
  int64_t offset_ms = 0;                    // the shift applied to the events
};

struct AssScript {
  std::vector<AssStyle> styles;  // [0] is the built-in style; file order, duplicates kept
  std::vector<AssEvent> events;
  std::vector<EmbeddedFont> fonts;
  std::optional<std::string> language;  // first two characters of "Language:"
  double timer = 0.0;
  size_t default_style = 0;  // the last style named exactly "Default", else 0
  // Exact name -> the last style of that name (the built-in one included).
  std::unordered_map<std::string, size_t> style_names;
  std::optional<AssSource> source;  // filled by the file reader, never by parse()
  int32_t play_res_x = 384, play_res_y = 288;  // never below 1
  int32_t layout_res_x = 0, layout_res_y = 0;
  int32_t wrap_style = 0;
  ScriptType script_type = ScriptType::V4Plus;
  bool scaled_border_and_shadow = false;
  bool kerning = false;
  YCbCrMatrix ycbcr_matrix = YCbCrMatrix::Default;

  // Leading "*" dropped, "default" in any case means "Default"; the last
  // style of that exact name, else default_style.
  size_t lookup_style(std::string_view name) const;
};

// The whole script as UTF-8 text; nothing when it never declared its style
// version (no "[V4 Styles]"/"[V4+ Styles]" header, no usable "ScriptType:").
std::optional<AssScript> parse(std::string_view text);

// The next comma-separated field of rest, leading blanks skipped (trailing
// ones too with trim_end); nothing when only blanks remain. Advances rest.
std::optional<std::string_view> next_token(std::string_view& rest, bool trim_end);
// "h:mm:ss.ff" in milliseconds; the fraction counts hundredths whatever its
// length ("0:00:01.500" is 6000). Malformed gives 0; the sum saturates.
int64_t parse_timecode(std::string_view text);
YCbCrMatrix parse_ycbcr_matrix(std::string_view value);

namespace fonts {
// The uuencode variant of embedded fonts; nothing for a length of 4k + 1.
std::optional<std::vector<uint8_t>> decode(std::string_view text);
}  // namespace fonts

}  // namespace player::parsers::ass
