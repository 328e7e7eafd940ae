// The audio decoder task of one pipeline run: segments in, decoded audio
// (already in the output's format) out. Preparation runs on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "decoders/decoder.h"
#include "decoders/prepare.h"
#include "player/signals.h"
#include "player/stats.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/runtime.h"

namespace player::decode {

struct AudioTaskInputs {
  rt::Runtime* runtime = nullptr;
  std::optional<rt::Receiver<DataSegment>> segments;
  std::optional<rt::Sender<decoders::DecodedAudioFrame>> frames;
  std::unique_ptr<decoders::AudioDecoder> decoder;  // configured
  std::vector<uint8_t> init;
  std::shared_ptr<rt::Notify> audio_ready;  // raised after the first frame sent
  std::shared_ptr<player::StatsState> stats;  // optional
  std::shared_ptr<player::StopSignal> stop;   // the run's; optional
  PrepareFn prepare;
};

// Ends with nothing (input over and drained, receiver gone, stop seen) or
// the first error, unchanged. A run whose segments give no decoded audio
// fails with "no audio samples were decoded from N segment(s)", at the end
// of its input or once the bound of output_watch.h is reached.
rt::Task<Status> audio_decoder_task(AudioTaskInputs in);

}  // namespace player::decode
