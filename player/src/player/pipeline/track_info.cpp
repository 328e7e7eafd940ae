/*
 * Copies a representation's fields into a fresh TrackInfo, one function for each kind of track,
 * and leaves fields that do not apply at their defaults.
 */
#include "player/pipeline/track_info.h"

namespace player::net_io {

player::TrackInfo video_track_info(const tracks::video::VideoRepresenation& rep) {
  player::TrackInfo t;
  t.codec = std::string(rep.codec_short());
  t.label = rep.label();
  t.width = rep.width;
  t.height = rep.height;
  t.bandwidth = rep.bandwidth;
  t.id = rep.id;
  t.hdr10 = rep.hdr;
  t.dolby_vision = rep.dolby_vision;
  return t;
}

player::TrackInfo audio_track_info(const tracks::audio::AudioAdaptation& set,
                                   const tracks::audio::AudioRepresentation& rep) {
  player::TrackInfo t;
  t.codec = std::string(rep.codec_short());
  t.label = rep.label();
  // Language comes from the adaptation set, not from the representation. An empty one is skipped,
  // so t.language stays unassigned.
  if (!set.lang.empty()) t.language = set.lang;
  t.channels = rep.channels;
  t.sample_rate = rep.audio_sampling_rate;
  t.bandwidth = rep.bandwidth;
  t.id = rep.id;
  return t;
}

player::TrackInfo text_track_info(const tracks::text::TextRepresenation& rep) {
  player::TrackInfo t;
  t.codec = std::string(rep.codec_short());
  t.label = rep.label();
  t.bandwidth = rep.bandwidth;
  t.id = rep.id;
  return t;
}

}  // namespace player::net_io
