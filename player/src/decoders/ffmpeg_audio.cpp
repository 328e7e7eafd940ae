/*
 * Opens a libavcodec audio decoder, feeds it packets stamped in milliseconds and turns each frame
 * it yields into interleaved float samples through a libswresample converter. The configured rate
 * and channel count are only hints for the codec: the converter is built from the first decoded
 * frame and rebuilt when a later frame differs. Nothing works before configure, which replaces the
 * codec and drops the converter. Submit only queues input, while conversion happens in try_recv.
 */
#include "decoders/ffmpeg_audio.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>

#include "decoders/ffmpeg_video.h"
#include "player/stats.h"
#include "utils/log.h"

namespace player::decoders {

namespace {

constexpr std::string_view kTarget = "player::decoders::ffmpeg_audio";

// Gives one and two channels fixed layouts and leaves other counts to FFmpeg's default for that
// count. It serves both the codec hint and the converter's output side.
AVChannelLayout layout_for(int channels) {
  AVChannelLayout layout{};
  if (channels == 1) {
    layout = AV_CHANNEL_LAYOUT_MONO;
  } else if (channels == 2) {
    layout = AV_CHANNEL_LAYOUT_STEREO;
  } else {
    av_channel_layout_default(&layout, channels);
  }
  return layout;
}

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

}  // namespace

// Owns one resampler together with the input description it was built for, which try_recv compares
// with each new frame.
struct FfmpegAudioDecoder::Converter {
  SwrContext* swr = nullptr;
  AVChannelLayout in_layout{};
  int in_rate = 0;
  int in_format = -1;
  ~Converter() {
    swr_free(&swr);
    av_channel_layout_uninit(&in_layout);
  }
};

void FfmpegAudioDecoder::CodecFree::operator()(AVCodecContext* c) const { avcodec_free_context(&c); }

// The constructor and destructor are defaulted here rather than in the header because destroying
// the converter pointer needs the complete Converter type.
FfmpegAudioDecoder::FfmpegAudioDecoder() = default;
FfmpegAudioDecoder::~FfmpegAudioDecoder() = default;

Status FfmpegAudioDecoder::configure(AudioDecoderParams params) {
  const AVCodecID id = params.codec == AudioCodec::Aac   ? AV_CODEC_ID_AAC
                       : params.codec == AudioCodec::Ac3 ? AV_CODEC_ID_AC3
                                                         : AV_CODEC_ID_EAC3;
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return Err(Error(fmt::format("cannot find FFmpeg decoder for {}", debug_name(params.codec))));
  std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
  if (!ctx) return Err(Error("audio decoder open: out of memory"));
  // The assignment below overwrites the struct without freeing it, so whatever layout the context
  // holds is released first.
  av_channel_layout_uninit(&ctx->ch_layout);
  ctx->ch_layout = layout_for(params.source_channels);
  if (!params.extradata.empty()) {
    // FFmpeg needs zeroed padding after extradata, since its bit readers may read past the end.
    // The buffer must come from FFmpeg's allocator because freeing the context also frees it.
    auto* buf = static_cast<uint8_t*>(av_mallocz(params.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!buf) return Err(Error("av_mallocz failed for audio extradata"));
    std::memcpy(buf, params.extradata.data(), params.extradata.size());
    ctx->extradata = buf;
    ctx->extradata_size = static_cast<int>(params.extradata.size());
  }
  ctx->sample_rate = static_cast<int>(params.source_rate);
  // Matches the millisecond stamps that submit puts on packets, so frame times come back in
  // milliseconds too.
  ctx->pkt_timebase = AVRational{1, 1000};
  // A request only counts when made before opening; the converter takes
  // whatever format the decoder then gives.
  ctx->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
  if (int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0)
    return Err(Error(fmt::format("audio decoder open: {}", av_error_text(r))));
  QM_INFO(kTarget,
          "FfmpegAudioDecoder: opened {} (manifest hint: {}Hz {}ch -> {}Hz {}ch). Resampler will be built lazily "
          "from the first decoded frame.",
          debug_name(params.codec), params.source_rate, params.source_channels, params.output_rate,
          params.output_channels);
  // The members change only from here on, so a failed configure leaves the former decoder in
  // place.
  decoder_ = std::move(ctx);
  // try_recv compares only the input side of a converter. One kept from before would go on
  // producing the old output rate and channel count.
  converter_.reset();
  output_rate_ = params.output_rate;
  // Zero becomes one, since the count sizes the sample buffer and must match the layout handed to
  // the resampler.
  output_channels_ = params.output_channels == 0 ? 1 : params.output_channels;
  return ok_status();
}

// A packet that cannot be built or that the codec refuses is logged and dropped, and the call
// still succeeds, so one damaged sample does not end playback. Only a missing decoder or a failed
// packet allocation is returned as an error.
Status FfmpegAudioDecoder::submit(std::span<const uint8_t> sample, int64_t pts_us) {
  if (!decoder_) return Err(Error("submit before configure"));
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return Err(Error("audio packet: out of memory"));
  // Whole milliseconds, rounded toward zero: 21333 µs becomes 21.
  const int64_t pts_ms = pts_us / 1000;
  int r = av_new_packet(pkt, static_cast<int>(sample.size()));
  if (r >= 0) {
    if (!sample.empty()) std::memcpy(pkt->data, sample.data(), sample.size());
    pkt->pts = pts_ms;
    r = avcodec_send_packet(decoder_.get(), pkt);
  }
  // Freed on success and failure alike; the codec keeps its own reference to data it accepted.
  av_packet_free(&pkt);
  if (r < 0)
    QM_WARN(kTarget, "audio send_packet failed (pts={}ms, {} bytes): {}", pts_ms, sample.size(), av_error_text(r));
  return ok_status();
}

Result<std::optional<DecodedAudioFrame>> FfmpegAudioDecoder::try_recv() {
  if (!decoder_) return Err(Error("try_recv before configure"));
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!frame) return Err(Error("audio receive_frame: out of memory"));
  int r = avcodec_receive_frame(decoder_.get(), frame.get());
  // The codec wants more input or is drained; callers see both as nothing ready.
  if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::optional<DecodedAudioFrame>();
  if (r < 0) return Err(Error(fmt::format("audio receive_frame: {}", av_error_text(r))));
  const int64_t pts_ms = frame->pts == AV_NOPTS_VALUE ? 0 : frame->pts;

  AVChannelLayout in_layout{};
  // Such a frame knows its channel count but not which speaker each channel is for, so the default
  // layout for that count stands in and gives the resampler something to mix from.
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && frame->ch_layout.nb_channels > 0) {
    av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels);
  } else if (av_channel_layout_copy(&in_layout, &frame->ch_layout) < 0) {
    return Err(Error("audio receive_frame: out of memory"));
  }
  const int in_rate = frame->sample_rate;
  const int in_channels = in_layout.nb_channels;
  AVChannelLayout out_layout = layout_for(output_channels_);
  const int out_rate = static_cast<int>(output_rate_);

  // The output side is not compared because it changes only in configure, which drops the
  // converter.
  if (!converter_ || converter_->in_rate != in_rate || converter_->in_format != frame->format ||
      av_channel_layout_compare(&converter_->in_layout, &in_layout) != 0) {
    // Built aside and moved in only once it is initialised, so a failure keeps the old converter
    // and the destructor frees the half-made one.
    auto conv = std::make_unique<Converter>();
    int e = swr_alloc_set_opts2(&conv->swr, &out_layout, AV_SAMPLE_FMT_FLT, out_rate, &in_layout,
                                static_cast<AVSampleFormat>(frame->format), in_rate, 0, nullptr);
    if (e >= 0) e = swr_init(conv->swr);
    if (e < 0) {
      av_channel_layout_uninit(&in_layout);
      return Err(Error(fmt::format("resampler init ({}Hz {}ch -> {}Hz {}ch): {}", in_rate, in_channels, out_rate,
                                   output_channels_, av_error_text(e))));
    }
    conv->in_rate = in_rate;
    conv->in_format = frame->format;
    av_channel_layout_copy(&conv->in_layout, &in_layout);
    converter_ = std::move(conv);
    // Stores the channel count the codec delivers, before mixing to the output count.
    DECODER_OUT_CHANNELS.store(static_cast<uint32_t>(in_channels), std::memory_order_relaxed);
    QM_INFO(kTarget, "FfmpegAudioDecoder: resampler {}Hz {}ch -> {}Hz {}ch", in_rate, in_channels, out_rate,
            output_channels_);
  }
  av_channel_layout_uninit(&in_layout);

  // Used as a divisor below, so a rate of zero is replaced by one.
  const int64_t in_base = in_rate == 0 ? 1 : in_rate;
  // The delay is asked for in units of the input rate, so it counts input samples and can be added
  // to the frame's own.
  const int64_t pending = swr_get_delay(converter_->swr, in_base) + frame->nb_samples;
  // Rounded up so that the last partial sample has room: 1024 samples at 44100 Hz with no delay
  // need 1114.6 at 48000 Hz, giving 1115. At least one keeps the buffer from being empty.
  const int64_t capacity = std::max<int64_t>(1, (pending * out_rate + in_base - 1) / in_base);
  // Checked before the allocation and before the narrowing to int in the convert calls.
  if (capacity > INT32_MAX / 8) return Err(Error("resample: frame too large"));
  DecodedAudioFrame out;
  out.pts_ms = pts_ms;
  out.samples.resize(static_cast<size_t>(capacity) * output_channels_);
  uint8_t* dst = reinterpret_cast<uint8_t*>(out.samples.data());
  int produced = swr_convert(converter_->swr, &dst, static_cast<int>(capacity),
                             const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (produced < 0) return Err(Error(fmt::format("resample: {}", av_error_text(produced))));
  // The resampler may keep a short frame's samples to itself. A null input asks for what it holds,
  // and if that also gives nothing the call reports no frame, so an empty one is never returned.
  if (produced == 0) {
    produced = swr_convert(converter_->swr, &dst, static_cast<int>(capacity), nullptr, 0);
    if (produced < 0) return Err(Error(fmt::format("resample flush: {}", av_error_text(produced))));
    if (produced == 0) return std::optional<DecodedAudioFrame>();
  }
  // The capacity was an upper estimate; cut to the samples really written, or silence would trail
  // the audio.
  out.samples.resize(static_cast<size_t>(produced) * output_channels_);
  return std::optional<DecodedAudioFrame>(std::move(out));
}

}  // namespace player::decoders
