// The one cue type of the subtitle stack and its placement. Plain values,
// copied freely; only the ASS script a cue may point to is shared.
// Times are signed milliseconds of media time; shown while start <= t < end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace player::parsers::ass {
struct AssScript;
}

namespace player::parsers::vtt {

// The codes are stored and compared by the overlay; keep them.
enum class LineAlign : uint8_t { Start = 0, Center = 1, End = 2 };
enum class PositionAlign : uint8_t { LineLeft = 0, Center = 1, LineRight = 2, Auto = 255 };
enum class TextAlign : uint8_t { Start = 0, Center = 1, End = 2, Left = 3, Right = 4 };

struct CueLine {
  enum class Kind : uint8_t { Auto = 0, Percent = 1, Number = 2 };
  Kind kind = Kind::Auto;
  float percent = 0.0f;  // a fraction 0..1, with Percent
  int32_t number = 0;    // with Number

  static CueLine auto_line() { return {}; }
  static CueLine fraction(float f) { return {Kind::Percent, f, 0}; }
  static CueLine line_number(int32_t n) { return {Kind::Number, 0.0f, n}; }
  bool operator==(const CueLine&) const = default;
};

struct CueLayout {
  std::optional<float> position;  // fraction of the frame, 0..1
  CueLine line;
  float size = 1.0f;  // fraction, 0..1
  bool vertical = false;  // "rl" or "lr"; the direction is not kept
  LineAlign line_align = LineAlign::Start;
  PositionAlign position_align = PositionAlign::Auto;
  TextAlign align = TextAlign::Center;

  // WebVTT cue settings; unusable settings are dropped one by one.
  static CueLayout parse(std::string_view settings);
  bool operator==(const CueLayout&) const = default;
};

struct AssRef {
  std::shared_ptr<const ass::AssScript> script;
  size_t event_index = 0;  // into script->events
};

struct VttCue {
  std::string text;      // cleaned lines joined by "\n", NFC
  std::string settings;  // raw cue settings, trimmed; empty for ASS events
  CueLayout layout;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  // Present on cues made from ASS events: the overlay renders the script.
  std::optional<AssRef> ass_source;
};

}  // namespace player::parsers::vtt
