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
#include "player/signals.h"
#include "player/stats.h"
#include "rt/runtime.h"

namespace player::decode {

using PrepareHandle = rt::JoinHandle<Result<PreparedSegment>>;

// Starts `prepare` for one segment on the runtime's blocking pool; the task
// keeps `init` alive.
PrepareHandle prepare_segment(rt::Runtime& runtime, PrepareFn prepare, SharedBytes init, DataSegment segment);

inline constexpr size_t kNoFeedEnd = SIZE_MAX;

// A run whose feed ends at `feed_end` (the next representation's first
// segment) has nothing more to decode once segment `fed` is in: it drains
// then, without waiting for a segment nobody will play.
inline bool last_before_feed_end(size_t fed, size_t feed_end) {
  return feed_end != kNoFeedEnd && fed + 1 >= feed_end;
}

struct VideoTaskInputs {
  rt::Runtime* runtime = nullptr;  // its blocking pool runs the preparations
  std::unique_ptr<decoders::HwVideoDecoder> decoder;  // configured
  std::shared_ptr<DecoderHandoff> handoff;  // optional
  std::shared_ptr<DecoderShelf> shelf;  // optional: where a clean end leaves the decoder
  std::optional<PrepareHandle> first_prepared;
  std::optional<rt::Receiver<DataSegment>> segments;
  std::optional<rt::Sender<decoders::DecodedVideoFrame>> frames;
  std::shared_ptr<rt::Notify> video_ready;  // raised once, first frame out
  std::shared_ptr<player::StatsState> stats;  // optional
  std::shared_ptr<player::StopSignal> stop;  // the run's
  std::optional<SwitchGate> gate;
  std::shared_ptr<std::atomic<size_t>> feed_end_index;  // kNoFeedEnd = none
  std::vector<uint8_t> init;
  PrepareFn prepare;
};

// Ends with nothing (input over and flushed, stop seen, hand-over at the
// cutoff, receiver gone) or the first error.
rt::Task<Status> video_decoder_task(VideoTaskInputs in);

}  // namespace player::decode
