// The track model of one title: built once by build_tracks (build.h), then
// read-only; copies share the immutable segment lists.
#pragma once

#include <chrono>
#include <vector>

#include "tracks/audio.h"
#include "tracks/text.h"
#include "tracks/video.h"

namespace player::tracks {

using manifest::FontDownload;
using audio::AudioAdaptation;
using audio::AudioRepresentation;
using text::TextAdaptation;
using text::TextRepresenation;
using video::VideoAdaptation;
using video::VideoRepresenation;

struct Tracks {
  std::vector<VideoAdaptation> video_adaptations;
  std::vector<AudioAdaptation> audio_adaptations;
  std::vector<TextAdaptation> text_adaptations;
  std::chrono::nanoseconds duration{0};  // @mediaPresentationDuration
};

}  // namespace player::tracks
