// Audio records of the track model. Plain values; immutable once published.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracks/segment_list.h"

namespace player::tracks::audio {

struct AudioRepresentation {
  uint32_t id = 0;
  std::string base_url;
  std::string media_url;
  Segment initialization;
  Segment index;
  SegmentList segments;
  uint64_t bandwidth = 0;  // bits per second
  std::string codecs;      // "ec+3" is stored as "ec-3"
  std::string mime_type;   // always "audio/mp4"
  uint32_t audio_sampling_rate = 0;  // Hz
  std::optional<uint32_t> channels;
  bool atmos = false;

  // "AAC", "AAC-HE", "DDP", "DD", "Opus", or codecs itself.
  std::string_view codec_short() const;
  // "5.1 · DDP Atmos · 768 kbps"
  std::string label() const;
};

struct AudioAdaptation {
  uint32_t id = 0;
  std::string lang;  // "" when absent
  bool subsegment_alignment = false;
  std::vector<std::string> roles;
  std::vector<AudioRepresentation> representations;  // manifest order, never re-sorted
};

}  // namespace player::tracks::audio
