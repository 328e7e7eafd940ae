#include "support/software_hevc_decoder.h"

#include <map>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

namespace player::testing {
namespace {

// Picture buffers kept across decoders. The VA-API decoder this one stands
// in for decodes into surfaces the driver made and the CPU never clears;
// libavcodec's own pool starts empty with every codec (one per generation,
// so one per seek) and zeroes each buffer it makes, which would charge every
// seek here with work the product does not do.
class RetainedPools {
 public:
  AVBufferRef* get(size_t size) {
    std::lock_guard lock(m_);
    AVBufferPool*& pool = pools_[size];
    if (pool == nullptr) pool = av_buffer_pool_init(size, av_buffer_alloc);
    return pool != nullptr ? av_buffer_pool_get(pool) : nullptr;
  }

 private:
  std::mutex m_;
  std::map<size_t, AVBufferPool*> pools_;  // kept for the process's life
};

RetainedPools& retained_pools() {
  static auto* pools = new RetainedPools;
  return *pools;
}

// libavcodec's default layout (aligned size, strides widened until every
// plane meets its alignment, padding after each plane), from the retained
// pools.
int get_picture_buffer(AVCodecContext* ctx, AVFrame* f, int flags) {
  const auto format = static_cast<AVPixelFormat>(f->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) != 0)
    return avcodec_default_get_buffer2(ctx, f, flags);
  int w = f->width;
  int h = f->height;
  int align[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(ctx, &w, &h, align);
  int linesize[4] = {};
  while (true) {
    if (int r = av_image_fill_linesizes(linesize, format, w); r < 0) return r;
    bool aligned = true;
    for (int i = 0; i < 4; ++i) aligned = aligned && (align[i] <= 0 || linesize[i] % align[i] == 0);
    if (aligned) break;
    w += w & ~(w - 1);
  }
  ptrdiff_t strides[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
  size_t sizes[4] = {};
  if (int r = av_image_fill_plane_sizes(sizes, format, h, strides); r < 0) return r;
  constexpr size_t kPadding = 16 + 64 - 1;
  for (int i = 0; i < 4 && sizes[i] != 0; ++i) {
    f->buf[i] = retained_pools().get(sizes[i] + kPadding);
    if (f->buf[i] == nullptr) {
      for (AVBufferRef*& b : f->buf) av_buffer_unref(&b);
      return AVERROR(ENOMEM);
    }
    f->data[i] = f->buf[i]->data;
    f->linesize[i] = linesize[i];
  }
  f->extended_data = f->data;
  return 0;
}

}  // namespace

Status SoftwareHevcDecoder::configure(decoders::VideoDecoderParams params) {
  if (core_ && core_->same_stream(AV_CODEC_ID_HEVC, params.parameter_sets)) {
    colour_ = params.colour;
    return core_->restart();
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) return Err(Error("cannot find FFmpeg decoder for codec"));
  decoders::AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->thread_count = threads_;
  // The pools are locked: safe from frame threads too, which this FFmpeg
  // would otherwise warn about with every codec opened.
  ctx->get_buffer2 = &get_picture_buffer;
#if FF_API_THREAD_SAFE_CALLBACKS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ctx->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
  ctx->pkt_timebase = AVRational{1, 1000};
  if (int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0)
    return Err(Error(fmt::format("decoder open: {}", decoders::av_error_text(r))));
  if (opens_) opens_->fetch_add(1);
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
