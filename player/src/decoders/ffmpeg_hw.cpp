/*
 * Runs H.264 or HEVC through libavcodec with a VA-API device attached, and hands out pictures that
 * stay on the GPU. The device is either shared between decoders or opened by the first configure
 * that needs one. Configure keeps the open codec when the stream is unchanged and otherwise builds
 * a new core. Submit, receive and end of stream then go to that core, and received frames gain the
 * configured colour.
 */
#include "decoders/ffmpeg_hw.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include "decoders/ffmpeg_log.h"
#include "utils/log.h"

namespace player::decoders {

namespace {
constexpr std::string_view kTarget = "player::decoders::ffmpeg_hw";
}

Result<AVBufferRef*> create_hwdevice_ctx() {
  av_log_set_level(AV_LOG_VERBOSE);
  // Installed before the device is opened so that messages from the opening itself reach the
  // logger.
  ffmpeg_log::linux_forwarder::install_once();
  AVBufferRef* device = nullptr;
  const int r = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
  if (r < 0) return Err(Error(fmt::format("av_hwdevice_ctx_create failed: {}", r)));
  return device;
}

Result<std::shared_ptr<SharedHwDevice>> SharedHwDevice::create() {
  QM_TRY(AVBufferRef * device, create_hwdevice_ctx());
  return std::make_shared<SharedHwDevice>(device);
}

SharedHwDevice::~SharedHwDevice() { av_buffer_unref(&device_); }

// The offered list ends with AV_PIX_FMT_NONE. The whole list is walked even after a match, because
// the names also go into the log line.
AVPixelFormat select_hw_format(AVCodecContext*, const AVPixelFormat* offered) noexcept {
  bool found = false;
  try {
    std::string names;
    for (const AVPixelFormat* p = offered; p && *p != AV_PIX_FMT_NONE; ++p) {
      if (*p == AV_PIX_FMT_VAAPI) found = true;
      const char* n = av_get_pix_fmt_name(*p);
      if (!names.empty()) names += ", ";
      names += n ? n : "?";
    }
    QM_INFO(kTarget, "[ffmpeg_hw] get_format offered: {}; want {}", names, av_get_pix_fmt_name(AV_PIX_FMT_VAAPI));
  } catch (...) {
    // Logging failed; the answer below still stands.
    found = false;
    // Scanned again from the start, since building the text may have thrown before the VA-API
    // entry was reached.
    for (const AVPixelFormat* p = offered; p && *p != AV_PIX_FMT_NONE; ++p)
      if (*p == AV_PIX_FMT_VAAPI) found = true;
  }
  return found ? AV_PIX_FMT_VAAPI : AV_PIX_FMT_NONE;
}

FfmpegHwDecoder::FfmpegHwDecoder(std::shared_ptr<SharedHwDevice> shared) : shared_device_(std::move(shared)) {}

FfmpegHwDecoder::~FfmpegHwDecoder() {
  core_.reset();  // the codec holds its own device reference
  av_buffer_unref(&own_device_);
}

Status FfmpegHwDecoder::configure(VideoDecoderParams params) {
  const AVCodecID id = params.h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
  // The same stream again (a seek): reopening would rebuild the VA-API
  // context and its surfaces for nothing.
  if (core_ && core_->same_stream(id, params.parameter_sets)) {
    // Equal parameter sets do not mean equal colour parameters, and try_recv copies this value
    // into each frame.
    colour_ = params.colour;
    return core_->restart();
  }
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return Err(Error("cannot find FFmpeg decoder for codec"));
  AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return Err(Error("decoder open: out of memory"));
  // A device opened by an earlier configure is used again, so an own device is opened at most once
  // and lives until the destructor.
  AVBufferRef* device = shared_device_ ? shared_device_->device() : own_device_;
  if (!device) {
    QM_TRY(device, create_hwdevice_ctx());
    own_device_ = device;
  }
  // The context gets a reference of its own and releases it when freed; the one held by this
  // object or the shared device stays valid.
  ctx->hw_device_ctx = av_buffer_ref(device);
  if (!ctx->hw_device_ctx) return Err(Error("decoder open: out of memory"));
  ctx->get_format = &select_hw_format;
  // Consumers hold decoded surfaces while the codec still needs its reference pictures. The pool
  // gets ten more, so that frames waiting downstream do not starve decoding.
  ctx->extra_hw_frames = 10;
  ctx->pkt_timebase = AVRational{1, 1000};
  if (int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0)
    return Err(Error(fmt::format("decoder open: {}", av_error_text(r))));
  FfmpegVideoCore core(std::move(ctx));
  // The parameter sets go in while the core is still local, so a failure here leaves the previous
  // core and colour as they were.
  QM_TRY_STATUS(core.send_parameter_sets(params.parameter_sets));
  core_.emplace(std::move(core));
  colour_ = params.colour;
  return ok_status();
}

Status FfmpegHwDecoder::submit(std::span<const uint8_t> sample, int64_t pts_us) {
  if (!core_) return Err(Error("submit before configure"));
  return core_->submit(sample, pts_us);
}

Result<std::optional<DecodedVideoFrame>> FfmpegHwDecoder::try_recv() {
  if (!core_) return Err(Error("try_recv before configure"));
  QM_TRY(auto frame, core_->receive());
  if (!frame) return std::optional<DecodedVideoFrame>();
  AVFrame* f = frame->get();
  // Logged once per decoder object, with the first frame that carries a pool, and not again after
  // a later configure.
  if (!pool_logged_ && f->hw_frames_ctx) {
    const auto* frames = reinterpret_cast<const AVHWFramesContext*>(f->hw_frames_ctx->data);
    QM_INFO(kTarget, "[ffmpeg_hw] hw frame pool: {} surfaces ({}x{})", frames->initial_pool_size, frames->width,
            frames->height);
    pool_logged_ = true;
  }
  DecodedVideoFrame out;
  out.pts_us = frame_time_us(*f);
  out.width = static_cast<uint32_t>(f->width);
  out.height = static_cast<uint32_t>(f->height);
  out.colour = colour_;
  out.kind = kFrameKindVaapi;
  // Must come last: it gives away the frame that the raw pointer above reads from.
  out.frame = share_frame(std::move(*frame));
  return std::optional<DecodedVideoFrame>(std::move(out));
}

void FfmpegHwDecoder::signal_end_of_stream() {
  if (core_) core_->end_of_stream();
}

}  // namespace player::decoders
