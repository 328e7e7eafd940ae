// The video supervisor of one generation: starts the first video pipeline
// run, restarts it after failures (three restarts per series, 1/2/3 s
// apart; a series ends after more than 10 s of good playback), and stops
// it when playback stops. Giving up sends one Error and stops the
// generation.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "decoders/decoder.h"
#include "decoders/ffmpeg_hw.h"
#include "decoders/handoff.h"
#include "net/http_client.h"
#include "player/event_bus.h"
#include "player/pipeline/segment_cache.h"
#include "player/player.h"
#include "player/signals.h"
#include "player/stats.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/runtime.h"

namespace player::supervisor {

struct SupervisorInputs {
  rt::Runtime* runtime = nullptr;
  tracks::VideoRepresenation representation;
  size_t start_index = 0;
  std::optional<rt::Sender<decoders::DecodedVideoFrame>> frames;
  std::shared_ptr<rt::Notify> video_ready;
  std::shared_ptr<player::StopSignal> stop;  // the play stop
  std::shared_ptr<std::atomic<bool>> stop_flag;
  player::DecoderFactory decoder_factory;
  // The play task's: the first run takes the decoder the previous
  // generation left there instead of a new one, and every run that ends
  // cleanly leaves its decoder there. May be null.
  std::shared_ptr<decode::DecoderShelf> decoder_shelf;
  std::shared_ptr<decoders::SharedHwDevice> device;  // may be null
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<net_io::SegmentCache> cache;  // may be null
  std::shared_ptr<player::StatsState> stats;
  std::shared_ptr<player::RepresentationCell> representation_cell;  // may be null
  std::shared_ptr<const std::atomic<uint64_t>> position_ms;
  std::shared_ptr<player::EventBus> bus;
  size_t capacity = 2;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  bool force_8bit = false;
  std::chrono::nanoseconds origin{0};
  // Where the next play starts after giving up.
  std::function<void(std::chrono::nanoseconds)> store_start_position;
  uint64_t generation = 0;
  // Back-off per retry (1, 2, 3 × this); tests shorten it.
  std::chrono::milliseconds backoff_unit{1000};
};

// Sets the flag, then wakes every waiter.
void signal_stop(std::atomic<bool>* flag, player::StopSignal& stop);

// The measured download rate in bytes per second.
double measured_download_bps(const player::StatsState& stats);

// "video pipeline retries exhausted" after the fourth failure of a series.
rt::Task<Status> video_supervisor(SupervisorInputs in);

}  // namespace player::supervisor
