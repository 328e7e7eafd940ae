// ASS events as plain cues: each visible event becomes a VttCue with its
// text reduced to lines and a CueLayout from its alignment, margins and
// \pos or \move. Every cue carries the script and the event's index, so the
// overlay can render the whole script instead.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parsers/ass/ass.h"
#include "parsers/vtt/cue.h"

namespace player::parsers::ass::plain {

struct PlainEvent {
  std::string text;                               // lines joined by "\n", NFC
  std::optional<std::pair<double, double>> point;  // script coordinates, first \pos or \move
  std::optional<int32_t> alignment;                // legacy code, first \an or \a
};

// Events with a duration above 0, stably sorted by start.
std::vector<vtt::VttCue> to_cues(const std::shared_ptr<const AssScript>& script);
PlainEvent evaluate(const AssScript& script, const AssEvent& event);
vtt::CueLayout layout(const AssScript& script, const AssEvent& event, const PlainEvent& plain);
// Trims U+0020 from every line and drops empty lines at both ends.
std::string tidy(std::string_view text);

}  // namespace player::parsers::ass::plain
