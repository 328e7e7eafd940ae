#include "support/software_hevc_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fmt/format.h>

namespace player::testing {

Status SoftwareHevcDecoder::configure(decoders::VideoDecoderParams params) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) return Err(Error("cannot find FFmpeg decoder for codec"));
  decoders::AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->thread_count = threads_;
  ctx->pkt_timebase = AVRational{1, 1000};
  if (int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0)
    return Err(Error(fmt::format("decoder open: {}", decoders::av_error_text(r))));
  decoders::FfmpegVideoCore core(std::move(ctx));
  QM_TRY_STATUS(core.send_parameter_sets(params.parameter_sets));
  core_.emplace(std::move(core));
  colour_ = params.colour;
  return ok_status();
}

Status SoftwareHevcDecoder::submit(std::span<const uint8_t> sample, int64_t pts_us) {
  if (!core_) return Err(Error("submit before configure"));
  return core_->submit(sample, pts_us);
}

Result<std::optional<decoders::DecodedVideoFrame>> SoftwareHevcDecoder::try_recv() {
  if (!core_) return Err(Error("try_recv before configure"));
  QM_TRY(auto frame, core_->receive());
  if (!frame) return std::optional<decoders::DecodedVideoFrame>();
  decoders::DecodedVideoFrame out;
  out.pts_us = decoders::frame_time_us(**frame);
  out.width = static_cast<uint32_t>((*frame)->width);
  out.height = static_cast<uint32_t>((*frame)->height);
  out.colour = colour_;
  out.kind = decoders::kFrameKindCpu;
  out.frame = decoders::share_frame(std::move(*frame));
  return std::optional<decoders::DecodedVideoFrame>(std::move(out));
}

}  // namespace player::testing
