/*
 * Changes the speed of audio without resampling it, by overlapping windowed blocks taken from the
 * input at a different spacing than they are written. process buffers input across calls and emits
 * one hop of frames per pass; search_best shifts each block to where it best matches the natural
 * continuation of the previous one, using score on the channel sum. Each block's faded second half
 * waits in tail_ for the next block. Positions are absolute frame numbers, with input_start_
 * marking the first one still buffered.
 */
#include "player/sync/time_stretch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "player/sync/rate.h"

namespace player::sync {

namespace {

// Passed input is erased only in runs longer than this, which saves moving the whole buffer on
// each hop.
constexpr size_t kCompactFrames = 4095;

int64_t round_pos(double v) {
  if (!(v > 0)) return 0;
  // A quarter of the range leaves room to add hops and windows without overflow.
  if (v >= 9.0e18) return std::numeric_limits<int64_t>::max() / 4;
  return static_cast<int64_t>(std::llround(v));
}

}  // namespace

TimeStretch::TimeStretch(uint32_t sample_rate, size_t channels, uint64_t input_pos, uint64_t output_pos)
    : channels_(std::max<size_t>(channels, 1)),
      input_start_(static_cast<int64_t>(std::min<uint64_t>(input_pos, INT64_MAX / 4))),
      next_in_(static_cast<double>(input_start_)),
      out_pos_(output_pos) {
  uint32_t rate = std::max<uint32_t>(sample_rate, 8000);
  // A hop is 15 ms and the search reaches 8 ms either way: at 48000 Hz that is 720 and 384 frames,
  // with a window of 1440.
  hop_ = rate * 30 / 2000;
  win_ = 2 * hop_;
  search_ = rate / 125;
  window_.resize(win_);
  // Dividing by win_ and not win_ - 1 makes window_[k] + window_[hop_ + k] equal 1, so two
  // matching blocks overlap at their original level.
  for (size_t i = 0; i < win_; ++i)
    window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / win_));
  tail_.assign(hop_ * channels_, 0.0f);
}

float TimeStretch::frame_sum(int64_t pos) const {
  const float* f = &input_[static_cast<size_t>(pos - input_start_) * channels_];
  float s = 0;
  for (size_t c = 0; c < channels_; ++c) s += f[c];
  return s;
}

// The divisor depends only on the natural block, so for a given step the candidates rank by their
// dot product.
float TimeStretch::score(int64_t natural, int64_t cand, size_t step) const {
  double dot = 0, energy = 0;
  for (size_t k = 0; k < hop_; k += step) {
    double r = frame_sum(natural + static_cast<int64_t>(k));
    dot += r * frame_sum(cand + static_cast<int64_t>(k));
    energy += r * r;
  }
  if (energy <= 1e-9) return 0.0f;
  return static_cast<float>(dot / std::sqrt(energy));
}

int64_t TimeStretch::search_best(int64_t natural, int64_t ideal) const {
  int64_t lo = std::max(ideal - static_cast<int64_t>(search_), input_start_);
  int64_t hi = ideal + static_cast<int64_t>(search_);
  if (lo > hi) return std::max(lo, ideal);
  // Silence (the pads) scores zero everywhere, so the search would pick `lo`
  // after scanning every candidate: take it at once.
  double energy = 0;
  for (size_t k = 0; k < hop_ && energy <= 1e-9; ++k) {
    double r = frame_sum(natural + static_cast<int64_t>(k));
    energy += r * r;
  }
  if (energy <= 1e-9) return lo;
  int64_t best = lo;
  float best_score = std::numeric_limits<float>::lowest();
  for (int64_t c = lo; c <= hi; c += 4) {
    float s = score(natural, c, 4);
    if (s > best_score) best_score = s, best = c;
  }
  // The coarse pass looked at every fourth position; three to each side covers those it skipped.
  int64_t from = std::max(best - 3, lo), to = std::min(best + 3, hi);
  // Scores from the coarse pass sum fewer frames and cannot be compared with these, so the best
  // starts over.
  best_score = std::numeric_limits<float>::lowest();
  for (int64_t c = from; c <= to; ++c) {
    float s = score(natural, c, 1);
    if (s > best_score) best_score = s, best = c;
  }
  return best;
}

void TimeStretch::process(std::span<const float> input, std::vector<float>& out, RateMap& rate_map, double rate) {
  double r = std::isfinite(rate) ? std::clamp(rate, 0.5, 2.0) : 1.0;
  // Whole frames only; a stray trailing sample would shift every channel.
  input = input.first(input.size() / channels_ * channels_);
  input_.insert(input_.end(), input.begin(), input.end());
  const auto hop = static_cast<int64_t>(hop_);
  const auto win = static_cast<int64_t>(win_);
  const auto search = static_cast<int64_t>(search_);
  const size_t ch = channels_;
  for (;;) {
    const int64_t avail_end = input_start_ + static_cast<int64_t>(input_.size() / ch);
    int64_t chosen;
    if (!prev_) {
      // The first block has nothing to blend with, so its first half goes out without a fade.
      chosen = std::max(round_pos(next_in_), input_start_);
      if (avail_end < chosen + win) break;
      rate_map.record(out_pos_, static_cast<double>(chosen), r);
      const float* f = &input_[static_cast<size_t>(chosen - input_start_) * ch];
      out.insert(out.end(), f, f + hop_ * ch);
      for (size_t k = 0; k < hop_; ++k)
        for (size_t c = 0; c < ch; ++c) tail_[k * ch + c] = f[(hop_ + k) * ch + c] * window_[hop_ + k];
    } else {
      const int64_t natural = *prev_ + hop;
      const int64_t ideal = round_pos(next_in_);
      // Waits until even the furthest candidate has a full window buffered; the input stays in
      // input_ for the next call.
      if (avail_end < natural + hop || avail_end < ideal + search + win) break;
      // At normal speed the exact continuation is taken, and the overlap gives back the input up
      // to rounding.
      chosen = (ideal == natural && r == 1.0) ? natural : search_best(natural, ideal);
      if (chosen < input_start_ || chosen + win > avail_end) break;
      rate_map.record(out_pos_, static_cast<double>(chosen), r);
      const float* f = &input_[static_cast<size_t>(chosen - input_start_) * ch];
      size_t base = out.size();
      out.resize(base + hop_ * ch);
      for (size_t k = 0; k < hop_; ++k) {
        for (size_t c = 0; c < ch; ++c) {
          // The old tail has to be added before the next line overwrites it.
          out[base + k * ch + c] = f[k * ch + c] * window_[k] + tail_[k * ch + c];
          tail_[k * ch + c] = f[(hop_ + k) * ch + c] * window_[hop_ + k];
        }
      }
    }
    prev_ = chosen;
    out_pos_ += hop_;
    // Advances from the ideal position, not the chosen one, so search offsets do not add up. At
    // rate 1.5 a hop of 720 moves it by 1080.
    next_in_ += static_cast<double>(hop_) * r;
    int64_t back = static_cast<int64_t>(std::floor(next_in_)) - search;
    // The next pass still needs the natural continuation at chosen + hop and the lowest search
    // candidate, so the earlier of the two limits what may go.
    int64_t keep_from = std::max(input_start_, std::min(chosen + hop, std::max<int64_t>(back, 0)));
    if (keep_from - input_start_ > static_cast<int64_t>(kCompactFrames)) {
      input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>((keep_from - input_start_) * ch));
      input_start_ = keep_from;
    }
  }
}

}  // namespace player::sync
