// Video records of the track model. Plain values; immutable once published.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracks/segment_list.h"

namespace player::tracks::video {

struct VideoRepresenation {
  uint32_t id = 0;        // the manifest's numeric id
  std::string base_url;   // same in every representation of a presentation
  std::string media_url;  // BaseURL text
  Segment initialization;
  Segment index;
  SegmentList segments;  // from the segment index, in index order
  uint64_t bandwidth = 0;  // bits per second
  std::string codecs;
  std::string mime_type;  // always "video/mp4"
  uint32_t width = 0;     // 0 when absent
  uint32_t height = 0;
  std::string sar = "1:1";
  bool hdr = false;           // HDR signalled or a 10-bit codec
  bool dolby_vision = false;

  // "HEVC", "H.264", "AV1", "VP9", "Dolby Vision", or codecs itself.
  std::string_view codec_short() const;
  // "4K HEVC 10-bit · 15.6 Mbps · HDR10"
  std::string label() const;
  // The profile field of a dvh1/dvhe/dvav codecs text.
  std::optional<uint8_t> dv_profile() const;
};

struct VideoAdaptation {
  uint32_t id = 0;
  std::string frame_rate;  // set's, else highest-bandwidth representation's, else ""
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  bool subsegment_alignment = false;
  std::vector<std::string> roles;
  // Manifest order; bandwidth order (stable) for a merged group of sets.
  std::vector<VideoRepresenation> representations;
};

}  // namespace player::tracks::video
