// The user's look of subtitles: text and drop-shadow colours, a size
// multiplier and where cues are placed. A plain value, copied freely.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace player::renderers {

struct SubtitleStyle {
  using Rgba = std::array<uint8_t, 4>;  // straight (not premultiplied) R, G, B, A

  Rgba fill{255, 255, 255, 255};
  Rgba shadow{0, 0, 0, 255};  // drawn one pixel right and one down of the text
  // Plain cues multiply their font size by it; ASS frames use it as the
  // renderer's user scale. Callers sanitise; the overlay stores what it gets.
  float size_scale = 1.0f;
  // 0: cues placed in the whole output surface; anything else: in the
  // letterboxed picture.
  uint8_t placement = 0;

  // size_scale clamped to 0.5…3.0, 1.0 when not finite.
  SubtitleStyle sanitised() const {
    SubtitleStyle s = *this;
    s.size_scale = std::isfinite(size_scale) ? std::clamp(size_scale, 0.5f, 3.0f) : 1.0f;
    return s;
  }

  // The application's colour setting: "yellow", "green", anything else white
  // (case matters).
  static SubtitleStyle from_colour_setting(std::string_view colour) {
    SubtitleStyle s;
    if (colour == "yellow")
      s.fill = {255, 204, 0, 255};
    else if (colour == "green")
      s.fill = {64, 255, 64, 255};
    return s;
  }

  friend bool operator==(const SubtitleStyle&, const SubtitleStyle&) = default;
};

}  // namespace player::renderers
