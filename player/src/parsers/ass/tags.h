// ASS override blocks: an event's text as text runs and blocks of tags,
// parsed once when the script is read. Unknown tags and tags whose argument
// count does not fit are dropped; malformed numbers read as zero. Floats are
// 64-bit, integers signed 32-bit; "optional" means written without argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace player::parsers::ass {

enum class FontSizeMode : uint8_t { Absolute = 0, Relative = 1, StyleDefault = 2 };
enum class KaraokeKind : uint8_t { Basic = 0, Fill = 1, OutlineOnly = 2 };

struct ClipRect {
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const ClipRect&) const = default;
};
struct ClipDrawing {
  int32_t scale = 1;  // at least 1
  std::string commands;
  bool operator==(const ClipDrawing&) const = default;
};
using ClipShape = std::variant<ClipRect, ClipDrawing>;

struct Tag;

namespace tag {
using OptF = std::optional<double>;
using OptI = std::optional<int32_t>;
struct Border { OptF value; bool operator==(const Border&) const = default; };
struct BorderX { OptF value; bool operator==(const BorderX&) const = default; };
struct BorderY { OptF value; bool operator==(const BorderY&) const = default; };
struct Shadow { OptF value; bool operator==(const Shadow&) const = default; };
struct ShadowX { OptF value; bool operator==(const ShadowX&) const = default; };
struct ShadowY { OptF value; bool operator==(const ShadowY&) const = default; };
struct ShearX { OptF value; bool operator==(const ShearX&) const = default; };
struct ShearY { OptF value; bool operator==(const ShearY&) const = default; };
struct Clip {
  bool inverse = false;  // \iclip
  ClipShape shape;
  bool operator==(const Clip&) const = default;
};
struct Blur { OptF value; bool operator==(const Blur&) const = default; };
struct BlurEdges { OptF value; bool operator==(const BlurEdges&) const = default; };
struct ScaleX { OptF value; bool operator==(const ScaleX&) const = default; };  // fraction: \fscx50 is 0.5
struct ScaleY { OptF value; bool operator==(const ScaleY&) const = default; };
struct ScaleReset { bool operator==(const ScaleReset&) const = default; };
struct Spacing { OptF value; bool operator==(const Spacing&) const = default; };
struct FontSize {
  FontSizeMode mode = FontSizeMode::Absolute;
  double value = 0.0;  // a signed step when Relative; meaningless when StyleDefault
  bool operator==(const FontSize&) const = default;
};
struct FontName { std::optional<std::string> name; bool operator==(const FontName&) const = default; };
struct RotateX { OptF value; bool operator==(const RotateX&) const = default; };
struct RotateY { OptF value; bool operator==(const RotateY&) const = default; };
struct RotateZ { OptF value; bool operator==(const RotateZ&) const = default; };
struct Alignment { int32_t numpad = 0; bool operator==(const Alignment&) const = default; };          // \an as written
struct LegacyAlignment { int32_t code = 0; bool operator==(const LegacyAlignment&) const = default; };  // \a as written
struct Position { double x = 0, y = 0; bool operator==(const Position&) const = default; };
struct Move {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int32_t t1 = 0, t2 = 0;  // milliseconds, t1 <= t2
  bool operator==(const Move&) const = default;
};
struct Origin { double x = 0, y = 0; bool operator==(const Origin&) const = default; };
// \fade(a1,a2,a3,t1,t2,t3,t4); \fad(in,out) is 255,0,255,-1,in,out,-1.
struct Fade {
  int32_t a1 = 0, a2 = 0, a3 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  bool operator==(const Fade&) const = default;
};
struct Transform {
  int32_t t1 = 0, t2 = 0;  // milliseconds
  double accel = 1.0;
  std::vector<Tag> tags;
  bool operator==(const Transform&) const;
};
// Slots: 0 primary, 1 secondary, 2 outline, 3 back. Colours are packed RGBA
// (red in the high byte, the ASS alpha in the low byte).
struct Colour {
  uint8_t slot = 0;
  std::optional<uint32_t> rgba;
  bool operator==(const Colour&) const = default;
};
struct AlphaAll { OptI value; bool operator==(const AlphaAll&) const = default; };
struct Alpha {
  uint8_t slot = 0;
  OptI value;
  bool operator==(const Alpha&) const = default;
};
struct Reset { std::optional<std::string> style; bool operator==(const Reset&) const = default; };
struct Bold { OptI value; bool operator==(const Bold&) const = default; };
struct Italic { OptI value; bool operator==(const Italic&) const = default; };
struct Underline { OptI value; bool operator==(const Underline&) const = default; };
struct StrikeOut { OptI value; bool operator==(const StrikeOut&) const = default; };
struct Karaoke {
  KaraokeKind kind = KaraokeKind::Basic;
  OptF duration;  // as written (centiseconds)
  bool operator==(const Karaoke&) const = default;
};
struct KaraokeStart { OptF value; bool operator==(const KaraokeStart&) const = default; };
struct DrawMode { int32_t level = 0; bool operator==(const DrawMode&) const = default; };  // never below 0
struct BaselineOffset { double value = 0; bool operator==(const BaselineOffset&) const = default; };
struct WrapStyle { OptI value; bool operator==(const WrapStyle&) const = default; };
struct FontEncoding { OptI value; bool operator==(const FontEncoding&) const = default; };
}  // namespace tag

// The variant index is the tag's number (Border 0 ... FontEncoding 40).
using TagVariant =
    std::variant<tag::Border, tag::BorderX, tag::BorderY, tag::Shadow, tag::ShadowX, tag::ShadowY, tag::ShearX,
                 tag::ShearY, tag::Clip, tag::Blur, tag::BlurEdges, tag::ScaleX, tag::ScaleY, tag::ScaleReset,
                 tag::Spacing, tag::FontSize, tag::FontName, tag::RotateX, tag::RotateY, tag::RotateZ,
                 tag::Alignment, tag::LegacyAlignment, tag::Position, tag::Move, tag::Origin, tag::Fade,
                 tag::Transform, tag::Colour, tag::AlphaAll, tag::Alpha, tag::Reset, tag::Bold, tag::Italic,
                 tag::Underline, tag::StrikeOut, tag::Karaoke, tag::KaraokeStart, tag::DrawMode,
                 tag::BaselineOffset, tag::WrapStyle, tag::FontEncoding>;
static_assert(std::variant_size_v<TagVariant> == 41);

struct Tag {
  TagVariant v;
  bool operator==(const Tag&) const = default;
};

inline bool tag::Transform::operator==(const Transform& o) const {
  return t1 == o.t1 && t2 == o.t2 && accel == o.accel && tags == o.tags;
}

namespace item {
// One block in braces; a block of plain words (a comment) has no tags.
struct Tags {
  std::vector<Tag> tags;
  bool operator==(const Tags&) const = default;
};
// A run outside blocks, exactly as written (\N, \h, \{ ... still escaped).
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
}  // namespace item

// Variant 0 Tags, 1 Text.
struct Item {
  std::variant<item::Tags, item::Text> v;
  bool operator==(const Item&) const = default;
};

namespace tags {

// Nested \t deeper than this keep an empty tag list: hostile nesting stays
// linear in time and bounded in stack.
inline constexpr int kMaxTransformDepth = 16;

std::vector<Item> parse_event_text(std::string_view text);
// Appends the tags of one block (or of a \t argument) to out.
void parse_into(std::string_view block, std::vector<Tag>& out, int depth = 0);
// "&H0000FF&" -> packed RGBA 0xFF000000; a lower-case "&h" reads as 0.
uint32_t parse_color_tag(std::string_view arg);
// "&H80&" -> 128.
int32_t parse_alpha_tag(std::string_view arg);

}  // namespace tags
}  // namespace player::parsers::ass
