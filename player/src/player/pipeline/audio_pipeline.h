// The audio half of a generation: one audio pipeline run. Downloads the
// initialisation segment, configures the decoder from the codecs text (and
// for AAC the esds), then runs the download task and the audio decoder task
// joined by a bounded channel until both have ended.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "decoders/decoder.h"
#include "net/http_client.h"
#include "player/pipeline/segment_cache.h"
#include "player/signals.h"
#include "player/stats.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "tracks/audio.h"

namespace player::pipeline {

struct AudioPlayInputs {
  rt::Runtime* runtime = nullptr;
  tracks::audio::AudioRepresentation representation;
  size_t start_index = 0;
  size_t capacity = 1;  // segments in flight, at least 1
  std::shared_ptr<player::StopSignal> stop;
  std::shared_ptr<rt::Notify> audio_ready;
  std::optional<rt::Sender<decoders::DecodedAudioFrame>> frames;
  std::unique_ptr<decoders::AudioDecoder> decoder;
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<net_io::SegmentCache> cache;  // optional
  std::shared_ptr<player::StatsState> stats;
  uint32_t output_rate = 48000;
  uint16_t output_channels = 2;
};

// The decoder configuration for a representation and its initialisation
// segment: "Unsupported audio codec: {}", "Audio codec not supported (no AAC
// config in init segment)". AAC gets the esds DecoderSpecificInfo whole.
Result<decoders::AudioDecoderParams> audio_decoder_params(const tracks::audio::AudioRepresentation& rep,
                                                          std::span<const uint8_t> init, uint32_t output_rate,
                                                          uint16_t output_channels);

// MPEG-4 sampling frequency of an index; 44100 above 12.
uint32_t aac_sampling_rate(uint8_t index);

// Raises audio_buffered_to_ms; holds its own reference to the statistics.
std::function<void(int64_t)> audio_buffer_gauge(std::shared_ptr<player::StatsState> stats);

// Ends with the download task's error if any, else the decoder task's.
rt::Task<Status> audio_play(AudioPlayInputs in);

}  // namespace player::pipeline
