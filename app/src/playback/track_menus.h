// The audio, quality and subtitle menus of the player page and the forced
// subtitle track that follows the audio language. Pure over a Tracks copy;
// the one side effect (engage_forced_subs) goes through SubtitleControl.
//
// Menu ids: audio rows carry the representation id, quality rows the
// representation id or -1 (automatic), subtitle rows -1 (off), the
// representation id, or for a side-loaded track (negative id) 999999 - id,
// computed in 64 bits. Every comparison of a subtitle row with a
// representation goes through subtitle_menu_id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracks/tracks.h"

namespace tracks {

using Opt = std::pair<int32_t, std::string>;
using Opts = std::vector<Opt>;

// The row id of a subtitle representation: ids read as signed 32-bit; a
// negative one maps to 999999 - id (saturated to the 32-bit range).
int32_t subtitle_menu_id(uint32_t representation_id);

// "{LANG}   ·   {label}" with the language upper-cased, "UND" when empty.
std::string row_label(std::string_view language, std::string_view label);

// One row per audio representation, manifest order.
Opts build_audio_opts(const player::tracks::Tracks& t);
// (-1, "Automatic (ABR)" / "Automaticky (ABR)"), then every video
// representation by height, then bandwidth, highest first (stable):
// "{h}p   ·   {:.1} Mb/s".
Opts build_video_opts(const player::tracks::Tracks& t, bool cs);
// (-1, "Off" / "Vypnuto"), then the representations of every set that is not
// forced; a side-loaded one is labelled `sideloaded_label` when given.
Opts build_subtitle_opts(const player::tracks::Tracks& t, bool cs,
                         const std::optional<std::string>& sideloaded_label);

struct ForcedSub {
  int32_t menu_id = 0;
  std::string language;  // the given language, upper-cased
  friend bool operator==(const ForcedSub&, const ForcedSub&) = default;
};
// The first forced set with representations whose language equals `language`
// ignoring ASCII case (empty never matches).
std::optional<ForcedSub> forced_sub_for_lang(const player::tracks::Tracks& t,
                                             const std::optional<std::string>& language);

// The player's subtitle switch, as the menus drive it.
class SubtitleControl {
 public:
  virtual ~SubtitleControl() = default;
  virtual void clear_subtitle_track() = 0;
  virtual void set_subtitle_track(const player::tracks::TextRepresenation& r) = 0;
};

// Subtitles off, then the forced track of `language` on when `t` has one.
// Returns its upper-cased language, or "" (also without tracks).
std::string engage_forced_subs(SubtitleControl& player, const player::tracks::Tracks* t,
                               const std::optional<std::string>& language);

}  // namespace tracks
