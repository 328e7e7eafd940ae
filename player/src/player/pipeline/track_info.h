// The TrackInfo of a representation, as carried by TrackSwitched events and
// shown by the application's track menus.
#pragma once

#include "player/events.h"
#include "tracks/audio.h"
#include "tracks/text.h"
#include "tracks/video.h"

namespace player::net_io {

// Size, HDR10 and Dolby Vision flags; no language, channels or rate.
player::TrackInfo video_track_info(const tracks::video::VideoRepresenation& rep);
// The set's language when not empty, the channel count when the manifest
// gives one, the sampling rate.
player::TrackInfo audio_track_info(const tracks::audio::AudioAdaptation& set,
                                   const tracks::audio::AudioRepresentation& rep);
// Codec, label, bandwidth and id only.
player::TrackInfo text_track_info(const tracks::text::TextRepresenation& rep);

}  // namespace player::net_io
