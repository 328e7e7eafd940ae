// HEVC decoding with libavcodec on a VA-API device; pictures stay on the GPU
// as VA-API surfaces (frame kind 2) for the renderer to import.
#pragma once

#include <memory>
#include <optional>

#include "decoders/decoder.h"
#include "decoders/ffmpeg_video.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVBufferRef;
struct AVCodecContext;

namespace player::decoders {

// Sets FFmpeg's log level to verbose, installs the log forwarder once, and
// opens the default VA-API device. "av_hwdevice_ctx_create failed: {code}".
// The caller owns the returned reference (av_buffer_unref).
Result<AVBufferRef*> create_hwdevice_ctx();

// One VA-API device context shared by every decoder of a play call.
class SharedHwDevice {
 public:
  static Result<std::shared_ptr<SharedHwDevice>> create();
  explicit SharedHwDevice(AVBufferRef* device) : device_(device) {}
  ~SharedHwDevice();
  SharedHwDevice(const SharedHwDevice&) = delete;
  SharedHwDevice& operator=(const SharedHwDevice&) = delete;
  AVBufferRef* device() const { return device_; }

 private:
  AVBufferRef* device_;  // owned reference
};

// The get-format callback: AV_PIX_FMT_VAAPI when offered, else "none" so that
// decoding fails instead of falling back to software. Called on FFmpeg's
// threads; never throws.
AVPixelFormat select_hw_format(AVCodecContext* ctx, const AVPixelFormat* offered) noexcept;

class FfmpegHwDecoder final : public HwVideoDecoder {
 public:
  // `shared` may be null: the first configure then opens an own device.
  explicit FfmpegHwDecoder(std::shared_ptr<SharedHwDevice> shared = nullptr);
  ~FfmpegHwDecoder() override;

  std::string_view name() const override { return "VAAPI (FFmpeg)"; }
  std::string error_context() const override { return {}; }
  Status configure(VideoDecoderParams params) override;
  bool try_reconfigure(const VideoDecoderParams&) override { return false; }
  Status submit(std::span<const uint8_t> sample, int64_t pts_us) override;
  Result<std::optional<DecodedVideoFrame>> try_recv() override;
  Status flush() override { return ok_status(); }
  bool wants_event_loop() const override { return false; }
  void signal_end_of_stream() override;
  bool outputs_in_order() const override { return false; }
  void set_stop_signal(StopFlag) override {}
  std::shared_ptr<rt::Notify> output_ready() const override { return nullptr; }

 private:
  std::optional<FfmpegVideoCore> core_;
  AVBufferRef* own_device_ = nullptr;  // owned reference
  std::shared_ptr<SharedHwDevice> shared_device_;
  ColourDesc colour_;
  bool pool_logged_ = false;
};

}  // namespace player::decoders
