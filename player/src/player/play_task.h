// The play task of one play() call: builds the pipeline in generations
// (supervisor, audio pipeline, output watchdog, sync loops) until a stop
// without a pending seek, the end of the title or a fatal error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "decoders/ffmpeg_hw.h"
#include "player/pipeline/segment_cache.h"
#include "player/player.h"
#include "rt/join_handle.h"

namespace player::player {

// Process-wide generation counter; the first generation is 0.
inline std::atomic<uint64_t> PIPELINE_GEN{0};

struct PlayTaskInputs {
  Player player;
  std::chrono::nanoseconds duration{0};
  DecoderFactory decoder_factory;
  std::shared_ptr<decoders::SharedHwDevice> device;  // may be null
  size_t capacity = 2;  // segments in flight
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  // The seek epoch play() saw: a stop or reset after it ends the task.
  uint64_t epoch = 0;
  // The play task before this one: stopped already, joined first.
  std::optional<rt::JoinHandle<void>> previous;
  // What this playback downloaded, for its later generations (seeks,
  // restarts); a new play starts empty.
  std::shared_ptr<net_io::SegmentCache> cache;
};

rt::Task<void> play_task(PlayTaskInputs in);

// The generation's start, from the two representations' segments.
struct StartPoint {
  std::chrono::nanoseconds origin{0};
  std::chrono::nanoseconds target{0};
  size_t video_index = 0;
  size_t audio_index = 0;
  std::chrono::nanoseconds segment_start{0};
  uint64_t discard_below_us = 0;
};
StartPoint start_point(const tracks::SegmentList& video, const tracks::SegmentList& audio,
                       std::chrono::nanoseconds position);

// A start position inside the title: at most its duration or, when the
// duration is 0 (unknown), the end of the last video segment.
std::chrono::nanoseconds within_title(std::chrono::nanoseconds position, std::chrono::nanoseconds duration,
                                      const tracks::SegmentList& video);

// The end-of-generation report: nothing while stopped, the premature-end
// error more than 10 s before the duration, else EndOfStream.
std::optional<PlayerEvent> end_event(bool stopped, uint64_t position_ms, std::chrono::nanoseconds duration);

}  // namespace player::player
