// The video sync loop of one generation: paces decoded frames to the media
// clock, drops what must not be shown, reports video starvation and holds
// its timeline while paused or while audio starves. Every wait races the
// generation's StopSignal; the pause wait is the hold cell's wait-until-clear.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "decoders/decoder.h"
#include "player/event_bus.h"
#include "player/signals.h"
#include "player/sinks.h"
#include "player/stats.h"
#include "player/sync/rate.h"
#include "player/sync/video_at_target.h"
#include "rt/channel.h"
#include "rt/task.h"

namespace player::sync {

enum class DrawResult : uint8_t { Drawn, Failed, FailingPersistently };

struct VideoSyncInputs {
  uint64_t generation = 0;
  std::chrono::steady_clock::time_point clock_origin;
  std::chrono::nanoseconds start_position{0};
  int64_t origin_us = 0;
  int64_t discard_below_us = 0;
  rt::Receiver<decoders::DecodedVideoFrame> frames;
  std::shared_ptr<player::VideoSink> video;
  // Draws one frame (the renderer's render path); takes the frame.
  std::function<DrawResult(decoders::DecodedVideoFrame&&)> draw;
  std::shared_ptr<player::AudioSink> audio;
  std::shared_ptr<std::atomic<uint64_t>> position_ms;
  std::shared_ptr<player::StopSignal> stop;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<player::EventBus> events;
  std::chrono::nanoseconds duration{0};
  std::shared_ptr<player::HoldCell> hold;
  std::shared_ptr<player::StatsState> stats;
  std::shared_ptr<VideoAtTarget> video_at_target;
  std::shared_ptr<RateMap> rate_map;
};

rt::Task<void> video_sync_loop(VideoSyncInputs in);

}  // namespace player::sync
