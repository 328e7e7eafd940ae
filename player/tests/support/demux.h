// Reads every packet of a media file's first stream with libavformat, as the
// reference the player's own readers and decoders are checked against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.h"

namespace player::testing {

struct DemuxedPacket {
  std::vector<uint8_t> data;
  int64_t pts_us = 0;
  int64_t pos = -1;  // byte offset in the file
};

struct Demuxed {
  std::vector<DemuxedPacket> packets;  // file order
  std::vector<uint8_t> extradata;      // codec configuration (hvcC record, DSI)
  int sample_rate = 0;
  int channels = 0;
  double duration_s = 0;
};

Result<Demuxed> demux_file(const std::string& path);

}  // namespace player::testing

#include "decoders/prepare.h"

namespace player::testing {

// A fragmented MP4 split as a player downloads it: the initialisation
// segment (up to the end of moov) and one media segment per moof, with
// libavformat's packets of the whole file as the reference.
struct SegmentedFile {
  std::vector<uint8_t> init;
  std::vector<DataSegment> segments;
  Demuxed demuxed;
};

Result<SegmentedFile> segment_file(const std::string& path);

}  // namespace player::testing
