// The audio sync loop of one generation: decoded frames → aligned, stretched
// chunks for the output, a 120 ms pre-roll before the output starts with the
// first video frame (at most 2 s later), and audio starvation reports.
// Every wait races the generation's StopSignal; ends on stop, the stop flag
// or the end of the frame channel (which also clears its starvation, so the
// video side is never left holding for audio that will not come).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "decoders/decoder.h"
#include "player/event_bus.h"
#include "player/signals.h"
#include "player/stats.h"
#include "player/sync/rate.h"
#include "player/sync/video_at_target.h"
#include "renderers/audio/audio_renderer.h"
#include "rt/channel.h"
#include "rt/task.h"
#include "rt/watch.h"
#include "player/events.h"

namespace player::sync {

// How the generation's audio pipeline ended, written once when it has.
struct AudioResult {
  bool done = false;
  std::optional<player::events::Error> error;  // the failure, already classed
};
using AudioResultCell = rt::Watch<AudioResult>;

struct AudioSyncInputs {
  rt::Receiver<decoders::DecodedAudioFrame> frames;
  std::shared_ptr<renderers::audio::AudioRenderer> audio;
  int64_t target_ms = 0;
  int64_t origin_ms = 0;
  std::shared_ptr<player::StopSignal> stop;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<player::StatsState> stats;
  std::shared_ptr<player::EventBus> events;
  std::shared_ptr<player::HoldCell> paused;
  std::shared_ptr<VideoAtTarget> video_at_target;
  std::shared_ptr<RateMap> rate_map;
  // When set: once the frames end, a failed pipeline is reported here as the
  // generation's one Error, and the generation is stopped.
  std::shared_ptr<AudioResultCell> audio_result;
};

// How the loop ended.
enum class AudioSyncEnd : uint8_t { Stopped, FramesEnded };

rt::Task<AudioSyncEnd> audio_sync_loop(AudioSyncInputs in);

}  // namespace player::sync
