// FFmpeg's software HEVC decoder behind the hardware-decoder seam, so the
// decoder tasks run on real media on machines without a VA-API device.
// Frames are CPU pictures (kind 1, yuv420p or yuv420p10le).
#pragma once

#include <atomic>
#include <memory>

#include "decoders/decoder.h"
#include "decoders/ffmpeg_video.h"

namespace player::testing {

class SoftwareHevcDecoder final : public decoders::HwVideoDecoder {
 public:
  // threads 0: FFmpeg's choice. `opens`, when given, counts the codecs opened.
  explicit SoftwareHevcDecoder(int threads = 1, std::shared_ptr<std::atomic<int>> opens = nullptr)
      : threads_(threads), opens_(std::move(opens)) {}

  std::string_view name() const override { return "Software HEVC (FFmpeg)"; }
  std::string error_context() const override { return {}; }
  Status configure(decoders::VideoDecoderParams params) override;
  bool try_reconfigure(const decoders::VideoDecoderParams&) override { return false; }
  Status submit(std::span<const uint8_t> sample, int64_t pts_us) override;
  Result<std::optional<decoders::DecodedVideoFrame>> try_recv() override;
  Status flush() override { return ok_status(); }
  bool wants_event_loop() const override { return false; }
  void signal_end_of_stream() override {
    if (core_) core_->end_of_stream();
  }
  bool outputs_in_order() const override { return false; }
  void set_stop_signal(decoders::StopFlag) override {}
  std::shared_ptr<rt::Notify> output_ready() const override { return nullptr; }

  size_t pending() const { return core_ ? core_->pending() : 0; }

 private:
  int threads_;
  std::shared_ptr<std::atomic<int>> opens_;
  std::optional<decoders::FfmpegVideoCore> core_;
  decoders::ColourDesc colour_;
};

}  // namespace player::testing
