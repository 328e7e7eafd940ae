// WebVTT in its three shapes (whole file, text segment, ISO-BMFF "wvtt"
// samples) and SubRip, which shares the block shape. None of these fails:
// malformed blocks, boxes and samples are skipped. Cues come out in input
// order, unsorted. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/vtt/cue.h"

namespace player::parsers::vtt {

// "WEBVTT" starting at byte 0..63: the text form, decoded as UTF-8 with
// replacements; anything else is read as ISO-BMFF (only its first track).
// fallback_start_ms times samples of a track whose timescale is 0.
std::vector<VttCue> parse_segment(std::span<const uint8_t> bytes, int64_t fallback_start_ms);

// A WebVTT or SubRip document.
std::vector<VttCue> parse_cue_blocks(std::string_view text);

// "[h:]m:s[.,]fff"; nothing for malformed text or a value past 64 bits.
std::optional<int64_t> parse_timestamp(std::string_view text);

// Tags removed, character references decoded, bidi controls dropped.
std::string clean_cue_line(std::string_view line);
std::string strip_bidi_controls(std::string_view text);

}  // namespace player::parsers::vtt
