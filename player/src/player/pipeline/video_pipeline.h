// The video half of a pipeline run, in two steps the supervisor also uses
// apart: video_prefetch prepares one representation (init segment, codec
// and colour description, its download task) and run_decode turns a
// prefetch plus a decoder into a running decode until both tasks end.
// video_play is the two in sequence.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "decoders/decoder.h"
#include "decoders/handoff.h"
#include "decoders/reorder.h"
#include "player/pipeline/download.h"
#include "player/pipeline/segment_cache.h"
#include "decoders/video_task.h"
#include "net/http_client.h"
#include "parsers/hevc_sps.h"
#include "player/signals.h"
#include "player/stats.h"
#include "rt/channel.h"
#include "rt/join_handle.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "tracks/video.h"

namespace player::decoders {
class SharedHwDevice;
}

namespace player::pipeline {

struct VideoPrefetchInputs {
  rt::Runtime* runtime = nullptr;
  const tracks::video::VideoRepresenation* representation = nullptr;  // read, not kept
  size_t start_index = 0;
  size_t capacity = 1;  // segments in flight, at least 1
  size_t prime_target = SIZE_MAX;  // SIZE_MAX: feeds playback, gauge active at once
  std::shared_ptr<player::StopSignal> stop;
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<net_io::SegmentCache> cache;  // optional
  std::shared_ptr<player::StatsState> stats;
  std::shared_ptr<std::atomic<size_t>> download_stop_index;  // null: none
  std::shared_ptr<std::atomic<size_t>> feed_end_index;  // null: none
  std::shared_ptr<net_io::DownloadProgress> progress;   // optional, the download's
  net_io::BehindFn behind;                               // optional, the download's
};

// One prepared representation. Dropping it drops the segment receiver, so its
// download task ends at its next check.
struct VideoPrefetch {
  rt::Runtime* runtime = nullptr;
  std::vector<uint8_t> init;
  std::vector<std::vector<uint8_t>> parameter_sets;  // VPS, SPS, PPS arrays of hvcC
  std::vector<uint8_t> hvcc_record;  // empty when it cannot be located
  std::optional<rt::Receiver<DataSegment>> segments;
  std::optional<rt::JoinHandle<Status>> download;
  std::shared_ptr<rt::Notify> primed;  // one permit once the prime target is handed over
  std::shared_ptr<std::atomic<int64_t>> high_water;  // largest handed-over end, ms
  std::shared_ptr<std::atomic<bool>> gauge_taken_over;
  std::shared_ptr<std::atomic<size_t>> feed_end_index;
  std::optional<decode::PrepareHandle> first_prepared;
  decoders::ColourDesc colour;
  uint32_t width = 0;
  uint32_t height = 0;
  bool dolby_vision = false;
  uint8_t dolby_vision_profile = 0;
  decode::PrepareFn prepare = decode::prepare_shared;

  // Starts preparing the first queued segment on the blocking pool, once;
  // without a queued segment it does nothing and a later call may.
  void start_first_prepare();
  // Stores the high-water (when above 0) into video_buffered_to_ms, then sets
  // the flag: from the next segment on, downloads raise the statistics.
  void take_over_buffer_gauge(player::StatsState& stats);
};

// The colour of a stream from its SPS VUI, else the hvcC bit depth (8 when
// none), SDR, limited range.
decoders::ColourDesc video_colour(const std::optional<parsers::hevc::SpsColorInfo>& sps,
                                  std::optional<uint8_t> hvcc_bit_depth);

// Ends with "init download: {}", "no hvcC in init segment" or the
// unsupported Dolby Vision profile text; nothing is spawned then.
rt::Task<Result<VideoPrefetch>> video_prefetch(VideoPrefetchInputs in);

// Per dimension, the larger of the representation's size and the maximum.
decoders::VideoDecoderParams video_decoder_params(const VideoPrefetch& prefetch, const decoders::SharedHwDevice* device,
                                                  bool force_8bit, uint32_t max_width, uint32_t max_height);

// A decoder to configure, or one handed over already configured.
struct FreshDecoder {
  std::unique_ptr<decoders::HwVideoDecoder> decoder;
};
struct HandedOverDecoder {
  std::unique_ptr<decoders::HwVideoDecoder> decoder;
};
using DecoderSource = std::variant<FreshDecoder, HandedOverDecoder>;

struct RunDecodeInputs {
  DecoderSource source;
  VideoPrefetch prefetch;
  std::optional<rt::Sender<decoders::DecodedVideoFrame>> frames;
  std::shared_ptr<rt::Notify> video_ready;
  std::shared_ptr<player::StatsState> stats;
  std::shared_ptr<player::StopSignal> stop;
  decoders::StopFlag stop_flag;  // given to the decoder; made when null
  bool force_8bit = false;
  const decoders::SharedHwDevice* device = nullptr;  // not owned
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  std::shared_ptr<decode::DecoderHandoff> handoff;  // optional
  std::shared_ptr<decode::DecoderShelf> shelf;  // optional
  std::optional<decode::SwitchGate> gate;
};

// The run's result from its two task results: both failed gives
// "{download} (decoder also failed: {decoder})".
Status combine_run_results(Status download, Status decoder);

// Waits for both tasks. Both failed: "{download} (decoder also failed:
// {decoder})"; one failed: its error. A refused configure ends at once with
// "decoder configure ..." and drops the prefetch (its download stops).
rt::Task<Status> run_decode(RunDecodeInputs in);

// video_prefetch (feeding playback) then run_decode with a fresh decoder.
struct VideoPlayInputs {
  VideoPrefetchInputs prefetch;
  std::optional<rt::Sender<decoders::DecodedVideoFrame>> frames;
  std::shared_ptr<rt::Notify> video_ready;
  std::unique_ptr<decoders::HwVideoDecoder> decoder;
  bool force_8bit = false;
  const decoders::SharedHwDevice* device = nullptr;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  std::shared_ptr<decode::DecoderHandoff> handoff;
  // Optional: where the decoder goes when the run ends cleanly, or unused
  // when the prefetch fails.
  std::shared_ptr<decode::DecoderShelf> shelf;
};
rt::Task<Status> video_play(VideoPlayInputs in);

}  // namespace player::pipeline
