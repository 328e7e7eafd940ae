/*
 * Decides for each decoded audio frame how much to trim, pad or drop so that the output stays
 * contiguous. All positions are counted in sample frames, converted from the millisecond pts. The
 * first frame reaching past the target sets the expected position, and later frames are compared
 * with it. Calls must follow stream order, since each answer depends on where the previous kept
 * frame ended.
 */
#include "player/sync/audio_align.h"

#include <algorithm>
#include <limits>

namespace player::sync {

namespace {

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // An addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit to return.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace

int64_t AudioAligner::ms_to_frames(int64_t ms, uint32_t rate) {
  __int128 v = static_cast<__int128>(ms) * rate / 1000;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// rate_ is declared first, so the other members are computed from the clamped rate. At 48000 Hz
// the tolerance is 480 frames (10 ms) and the pad limit 240000.
AudioAligner::AudioAligner(uint32_t rate, int64_t target_abs_ms)
    : rate_(std::max<uint32_t>(rate, 1)),
      target_(ms_to_frames(target_abs_ms, rate_)),
      tolerance_(rate_ / 100),
      max_pad_(static_cast<int64_t>(rate_) * 5) {}

AlignStep AudioAligner::next(int64_t pts_ms, int64_t frames_n) {
  AlignStep st;
  if (frames_n <= 0) {
    st.drop = true;
    return st;
  }
  const int64_t pos = ms_to_frames(pts_ms, rate_);
  const int64_t end = sat_add(pos, frames_n);
  if (!expected_) {
    if (end <= target_) {
      st.drop = true;
      return st;
    }
    st.first = true;
    st.skip = std::max<int64_t>(sat_sub(target_, pos), 0);
    // A first pts far past the target would otherwise allocate that much silence.
    st.pad = std::min(std::max<int64_t>(sat_sub(pos, target_), 0), max_pad_);
    // Taken from the frame's own pts, not from the silence granted, so a capped pad does not make
    // the next frame look like another gap.
    expected_ = end;
    return st;
  }
  const int64_t diff = sat_sub(pos, *expected_);
  // Within tolerance the expectation advances by the frame count, not the pts. Millisecond
  // rounding therefore does not build up, while a steady drift grows in diff until it is
  // corrected.
  if (diff >= -tolerance_ && diff <= tolerance_) {
    *expected_ = sat_add(*expected_, frames_n);
    return st;
  }
  if (diff > tolerance_) {
    st.pad = std::min(diff, max_pad_);
    expected_ = end;
  } else {
    // Negating the smallest int64 would overflow. Example: expected 48000 and pos 47040 give skip
    // 960; a 1024-frame block keeps its last 64 frames.
    st.skip = diff == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -diff;
    // A frame wholly inside what is already queued leaves the expectation and the discontinuity
    // count untouched.
    if (frames_n <= st.skip) {
      st.drop = true;
      return st;
    }
    expected_ = end;
  }
  st.discontinuity = ++discontinuities_;
  st.log_discontinuity = st.discontinuity <= 5 || st.discontinuity % 50 == 0;
  return st;
}

}  // namespace player::sync
