// The video decoder task of one pipeline run: segments in, presentation-
// ordered pictures out, with the next segment prepared on the blocking pool
// while the current one is decoded. Cooperates with a bitrate switch through
// the feed end index (end input there and drain) and the hand-over object
// (stop at a cutoff and leave the decoder to the next representation).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decoders/decoder.h"
#include "decoders/handoff.h"
#include "decoders/prepare.h"
#include "decoders/reorder.h"
#include "rt/channel.h"
#include "rt/join_handle.h"
#include "rt/notify.h"
#include "rt/runtime.h"

namespace player::decode {

// What the decoder tasks write into the player's statistics; the engine
// implements it over its shared statistics. Called from the task only.
class DecodeStats {
 public:
  virtual ~DecodeStats() = default;
  // Signed atomic maximum.
  virtual void raise_video_buffered_to_ms(int64_t ms) = 0;
  virtual void raise_audio_buffered_to_ms(int64_t ms) = 0;
  // Seek target in µs; 0 or less = none.
  virtual int64_t discard_below_us() const = 0;
  virtual void set_last_prepare_ms(uint64_t ms) = 0;
  // boundary_stalls + 1, boundary_stall_last_ms = ms.
  virtual void boundary_stall(uint64_t ms) = 0;
  // video_segments_consumed + 1, video_last_segment = index.
  virtual void video_segment_consumed(size_t index) = 0;
  virtual void audio_segment_consumed() = 0;
  virtual void audio_frame_sent() = 0;
  // An entry of the debug log ring.
  virtual void ring(std::string_view kind, std::string text) = 0;
};

using PrepareHandle = rt::JoinHandle<Result<PreparedSegment>>;

// Starts `prepare` for one segment on the runtime's blocking pool; the task
// keeps `init` alive.
PrepareHandle prepare_segment(rt::Runtime& runtime, PrepareFn prepare, SharedBytes init, DataSegment segment);

inline constexpr size_t kNoFeedEnd = SIZE_MAX;

struct VideoTaskInputs {
  rt::Runtime* runtime = nullptr;  // its blocking pool runs the preparations
  std::unique_ptr<decoders::HwVideoDecoder> decoder;  // configured
  std::shared_ptr<DecoderHandoff> handoff;  // optional
  std::optional<PrepareHandle> first_prepared;
  std::optional<rt::Receiver<DataSegment>> segments;
  std::optional<rt::Sender<decoders::DecodedVideoFrame>> frames;
  std::shared_ptr<rt::Notify> video_ready;  // raised once, first frame out
  std::shared_ptr<DecodeStats> stats;       // optional
  decoders::StopFlag stop;                  // the run's
  std::optional<SwitchGate> gate;
  std::shared_ptr<std::atomic<size_t>> feed_end_index;  // kNoFeedEnd = none
  std::vector<uint8_t> init;
  PrepareFn prepare;
};

// Ends with nothing (input over and flushed, stop seen, hand-over at the
// cutoff, receiver gone) or the first error.
rt::Task<Status> video_decoder_task(VideoTaskInputs in);

}  // namespace player::decode
