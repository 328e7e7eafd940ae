/*
 * Feeds HEVC samples to libavcodec and returns the pictures in the order the codec gave them.
 * submit and end_of_stream may have to pull pictures out early; these wait in pending_, which
 * receive empties before it asks the codec again. end_of_stream sets draining_, and eof_ follows
 * once nothing more can come; only restart clears the two, after which it sends the kept parameter
 * sets again so that new samples can follow.
 */
#include "decoders/ffmpeg_video.h"

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <fmt/format.h>

#include "parsers/hevc_sample.h"

namespace player::decoders {

namespace {

struct AvPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// AVERROR(EINVAL), which is -22 on Linux, gives "Some(22)"; AVERROR_EOF lies far below -4096 and
// gives "None".
std::string errno_text(int err) {
  // AVERROR(e) is -e for system errors; FFmpeg's own codes are tags far below.
  if (err < 0 && err > -4096) return fmt::format("Some({})", -err);
  return "None";
}

}  // namespace

void AvFrameFree::operator()(AVFrame* f) const { av_frame_free(&f); }
void AvCodecContextFree::operator()(AVCodecContext* c) const { avcodec_free_context(&c); }

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(err, buf, sizeof buf) < 0) return fmt::format("error {}", err);
  return buf;
}

std::shared_ptr<AVFrame> share_frame(AvFramePtr frame) {
  // release() passes ownership on without freeing; from here the deleter is what frees the frame.
  return std::shared_ptr<AVFrame>(frame.release(), [](AVFrame* f) { av_frame_free(&f); });
}

int64_t frame_time_us(const AVFrame& frame) {
  int64_t ms = frame.pts;
  if (ms == AV_NOPTS_VALUE) ms = frame.best_effort_timestamp;
  if (ms == AV_NOPTS_VALUE) return 0;
  return ms * 1000;
}

Status FfmpegVideoCore::send_parameter_sets(const std::vector<std::vector<uint8_t>>& sets) {
  for (const auto& set : sets) {
    auto bytes = parsers::mp4::append_hevc_header(set);
    AvPacketPtr pkt(av_packet_alloc());
    if (!pkt || av_new_packet(pkt.get(), static_cast<int>(bytes.size())) < 0)
      return Err(Error("send hvcC NALU: out of memory"));
    std::memcpy(pkt->data, bytes.data(), bytes.size());
    // There is no hand-off into pending_ here: a refusal, EAGAIN included, ends the call with an
    // error.
    if (int r = avcodec_send_packet(ctx_.get(), pkt.get()); r < 0)
      return Err(Error(fmt::format("send hvcC NALU: {}", av_error_text(r))));
  }
  // Reached only when the codec took every set, so after a failure same_stream still compares with
  // the earlier list. restart passes sets_ itself, which needs no copy.
  if (&sets != &sets_) sets_ = sets;
  return ok_status();
}

bool FfmpegVideoCore::same_stream(int codec_id, const std::vector<std::vector<uint8_t>>& sets) const {
  return ctx_ && ctx_->codec_id == codec_id && sets == sets_;
}

Status FfmpegVideoCore::restart() {
  // The flush also ends drain mode; without it a codec that was sent the flush packet would refuse
  // new input.
  avcodec_flush_buffers(ctx_.get());
  pending_.clear();
  draining_ = false;
  eof_ = false;
  return send_parameter_sets(sets_);
}

Status FfmpegVideoCore::submit(std::span<const uint8_t> sample, int64_t pts_us) {
  auto bodies = parsers::mp4::hevc_nalu_bodies(sample);
  if (!bodies.ok()) return Err(Error(fmt::format("sample NALU parse: {}", bodies.error())));
  size_t total = 0;
  // Two bodies of 5 and 3 bytes need (4 + 5) + (4 + 3) = 16 bytes.
  for (const auto& b : *bodies) total += sizeof kStartCode + b.size();
  // Whole milliseconds only: 41708 µs is stamped 41, and frame_time_us later answers 41000.
  const int64_t pts_ms = pts_us / 1000;
  AvPacketPtr pkt(av_packet_alloc());
  // av_new_packet takes an int and adds the padding itself, so the total has to leave room for it
  // below INT32_MAX.
  if (!pkt || total > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) ||
      av_new_packet(pkt.get(), static_cast<int>(total)) < 0 || !pkt->buf)
    return Err(Error("packet has no data buffer"));
  uint8_t* out = pkt->data;
  for (const auto& b : *bodies) {
    std::memcpy(out, kStartCode, sizeof kStartCode);
    if (!b.empty()) std::memcpy(out + sizeof kStartCode, b.data(), b.size());
    out += sizeof kStartCode + b.size();
  }
  pkt->pts = pts_ms;
  pkt->dts = AV_NOPTS_VALUE;
  for (;;) {
    const int r = avcodec_send_packet(ctx_.get(), pkt.get());
    if (r >= 0) return ok_status();
    // On EAGAIN the codec has not taken the packet, so the same one can be sent again after a
    // picture has been moved out.
    if (r != AVERROR(EAGAIN))
      return Err(Error(fmt::format("send_packet: {} (errno={}, au_len={}, nalus={}, pts_ms={})", av_error_text(r),
                                   errno_text(r), total, bodies->size(), pts_ms)));
    // Output is full: move one picture aside so the packet fits.
    AvFramePtr frame(av_frame_alloc());
    const int rr = frame ? avcodec_receive_frame(ctx_.get(), frame.get()) : AVERROR(ENOMEM);
    // An EAGAIN from receive counts as a failure too; the loop goes round again only after a
    // picture came out, so it cannot spin without progress.
    if (rr < 0) return Err(Error(fmt::format("send_packet EAGAIN, then receive_frame: {}", av_error_text(rr))));
    pending_.push_back(std::move(frame));
  }
}

Result<std::optional<AvFramePtr>> FfmpegVideoCore::receive() {
  // Pending pictures left the codec earlier than anything it still holds, so they go first to keep
  // the order.
  if (!pending_.empty()) {
    auto f = std::move(pending_.front());
    pending_.pop_front();
    return std::optional<AvFramePtr>(std::move(f));
  }
  if (eof_) return std::optional<AvFramePtr>();
  AvFramePtr frame(av_frame_alloc());
  if (!frame) return Err(Error("receive_frame: out of memory"));
  const int r = avcodec_receive_frame(ctx_.get(), frame.get());
  if (r == AVERROR(EAGAIN)) return std::optional<AvFramePtr>();
  // End of file is a normal end only after end_of_stream; without draining_ it falls through to
  // the error below.
  if (r == AVERROR_EOF && draining_) {
    eof_ = true;
    return std::optional<AvFramePtr>();
  }
  if (r < 0) return Err(Error(fmt::format("receive_frame: {}", av_error_text(r))));
  return std::optional<AvFramePtr>(std::move(frame));
}

void FfmpegVideoCore::end_of_stream() {
  if (draining_) return;
  draining_ = true;
  // A packet still parked inside the codec would be dropped by the flush
  // packet: take every ready picture out first, so the codec consumes it.
  for (;;) {
    AvFramePtr frame(av_frame_alloc());
    if (!frame || avcodec_receive_frame(ctx_.get(), frame.get()) < 0) break;
    pending_.push_back(std::move(frame));
  }
  // A refused flush packet means nothing more comes out.
  if (avcodec_send_packet(ctx_.get(), nullptr) < 0) eof_ = true;
}

}  // namespace player::decoders
