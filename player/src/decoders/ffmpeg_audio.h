// AAC, AC-3 and E-AC-3 decoding with libavcodec, converted by libswresample
// to interleaved f32 at the output's rate and channel count.
#pragma once

#include <memory>
#include <optional>

#include "decoders/decoder.h"

struct AVCodecContext;
struct SwrContext;

namespace player::decoders {

class FfmpegAudioDecoder final : public AudioDecoder {
 public:
  FfmpegAudioDecoder();
  ~FfmpegAudioDecoder() override;

  bool wants_event_loop() const override { return false; }
  std::shared_ptr<rt::Notify> output_ready() const override { return nullptr; }
  void signal_end_of_stream() override {}
  Status configure(AudioDecoderParams params) override;
  Status submit(std::span<const uint8_t> sample, int64_t pts_us) override;
  Result<std::optional<DecodedAudioFrame>> try_recv() override;
  Status flush() override { return ok_status(); }

 private:
  struct Converter;
  struct CodecFree {
    void operator()(AVCodecContext* c) const;
  };
  std::unique_ptr<AVCodecContext, CodecFree> decoder_;
  std::unique_ptr<Converter> converter_;  // built from the first frame, rebuilt on change
  uint32_t output_rate_ = 48000;
  uint16_t output_channels_ = 2;  // at least 1
};

}  // namespace player::decoders
