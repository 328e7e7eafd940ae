/*
 * Turns one decoded block at a time into interleaved samples ready for the output. The aligner's
 * verdict is applied first, as trimmed samples or leading silence, and the result is then copied
 * or time-stretched. The frame counters before and after stretching carry over between calls, so
 * blocks must be pushed in stream order.
 */
#include "player/sync/audio_stream.h"

#include <algorithm>

#include "utils/log.h"

namespace player::sync {

namespace {
constexpr const char* kTarget = "player::player::sync";
}

AudioStream::AudioStream(uint32_t rate, uint16_t channels, int64_t target_abs_ms, std::shared_ptr<RateMap> rate_map)
    : rate_(std::max<uint32_t>(rate, 1)),
      channels_(std::max<uint16_t>(channels, 1)),
      target_abs_ms_(target_abs_ms),
      rate_map_(rate_map ? std::move(rate_map) : std::make_shared<RateMap>(rate_)),
      aligner_(rate_, target_abs_ms) {}

AlignStep AudioStream::push(int64_t pts_ms, std::span<const float> samples, double rate, std::vector<float>& out) {
  out.clear();
  // Integer division ignores a trailing partial frame; the body below is cut to whole frames for
  // the same reason.
  const auto frames_n = static_cast<int64_t>(samples.size() / channels_);
  if (frames_n == 0) return AlignStep{.drop = true};
  AlignStep st = aligner_.next(pts_ms, frames_n);
  if (st.drop) return st;
  auto ms = [this](int64_t f) { return static_cast<int64_t>(static_cast<__int128>(f) * 1000 / rate_); };
  if (st.first)
    QM_INFO(kTarget, "[async] aligned first audio: pts={}ms target={}ms skip={}ms pad={}ms", pts_ms, target_abs_ms_,
            ms(st.skip), ms(st.pad));
  if (st.log_discontinuity)
    QM_WARN(kTarget, "[async] audio discontinuity #{} at pts={}ms: trimmed {}ms / padded {}ms to stay contiguous",
            st.discontinuity, pts_ms, ms(st.skip), ms(st.pad));
  // The aligner counts frames while the span holds interleaved samples, hence the factor: skipping
  // 960 stereo frames removes 1920 samples.
  const size_t skip = static_cast<size_t>(std::min<int64_t>(st.skip, frames_n)) * channels_;
  std::span<const float> body = samples.first(static_cast<size_t>(frames_n) * channels_).subspan(skip);
  std::span<const float> block = body;
  if (st.pad > 0) {
    // block_ is a member so that its capacity is reused by later pads; the span refers to it until
    // the block has been processed.
    block_.assign(static_cast<size_t>(st.pad) * channels_, 0.0f);
    block_.insert(block_.end(), body.begin(), body.end());
    block = block_;
  }
  if (block.empty()) return st;
  // The stretcher receives the counters before this block is added, so it starts at the exact
  // input and output position where plain copying ended.
  if (rate != 1.0 && !stretch_) {
    QM_INFO(kTarget, "[async] playback rate {:.3f}: time stretch engaged", rate);
    stretch_.emplace(rate_, channels_, input_frames_, output_frames_);
  }
  input_frames_ += block.size() / channels_;
  if (stretch_) {
    stretch_->process(block, out, *rate_map_, rate);
  } else {
    out.assign(block.begin(), block.end());
  }
  output_frames_ += out.size() / channels_;
  return st;
}

}  // namespace player::sync
