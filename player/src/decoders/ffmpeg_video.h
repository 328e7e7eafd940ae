// The libavcodec half shared by the FFmpeg video decoders: Annex B packets
// from MP4 samples, sending with the EAGAIN hand-off into a pending queue,
// receiving, and the end-of-stream drain. Owns the codec context.
// Not thread-safe: one decoder task at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/result.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace player::decoders {

struct AvFrameFree {
  void operator()(AVFrame* f) const;
};
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
struct AvCodecContextFree {
  void operator()(AVCodecContext* c) const;
};
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextFree>;

// FFmpeg's message for an error code.
std::string av_error_text(int err);
// A shared handle that frees the frame with the last holder.
std::shared_ptr<AVFrame> share_frame(AvFramePtr frame);

class FfmpegVideoCore {
 public:
  // `ctx` is opened already.
  explicit FfmpegVideoCore(AvCodecContextPtr ctx) : ctx_(std::move(ctx)) {}

  AVCodecContext* context() const { return ctx_.get(); }
  // Each set with a start code in front, one packet each. "send hvcC NALU: {}".
  // The sets are kept for restart.
  Status send_parameter_sets(const std::vector<std::vector<uint8_t>>& sets);
  // Whether the codec was opened for `codec_id` and given exactly `sets`:
  // restart then serves the stream without a new codec.
  bool same_stream(int codec_id, const std::vector<std::vector<uint8_t>>& sets) const;
  // Back to the state right after opening: pictures and queued input are
  // dropped (the codec, its threads and its picture pool stay), the kept
  // parameter sets are sent again.
  Status restart();
  // One sample as one Annex B packet stamped pts_us / 1000 (ms).
  Status submit(std::span<const uint8_t> sample, int64_t pts_us);
  // The oldest pending frame, else one from the codec; none when it needs
  // input or is drained.
  Result<std::optional<AvFramePtr>> receive();
  // Puts the codec into drain mode once, so held-back pictures come out.
  void end_of_stream();
  size_t pending() const { return pending_.size(); }

 private:
  AvCodecContextPtr ctx_;
  std::deque<AvFramePtr> pending_;
  std::vector<std::vector<uint8_t>> sets_;
  bool draining_ = false;
  bool eof_ = false;
};

// The frame's time in µs: its pts (ms) × 1000, best effort when absent, else 0.
int64_t frame_time_us(const AVFrame& frame);

}  // namespace player::decoders
