// Waveform-similarity overlap-add time stretch: plays interleaved f32 input
// faster or slower without changing pitch. Owned by one audio sync loop;
// not thread-safe. Positions are input frames since the generation began;
// they are kept signed so that a search window reaching before the start
// (rate 0.5 from position 0) cannot wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace player::sync {

class RateMap;

class TimeStretch {
 public:
  // Sizes follow the rate, taken as at least 8000 Hz: hop 15 ms, window two
  // hops, search ±8 ms. input_pos/output_pos continue the generation's counts.
  TimeStretch(uint32_t sample_rate, size_t channels, uint64_t input_pos, uint64_t output_pos);

  // Consumes `input` and appends zero or more blocks of hop frames to `out`,
  // recording one rate-map point per block. `rate` is clamped to 0.5…2.0
  // (1.0 when not finite). At 1.0 the output is the input delayed by one hop.
  void process(std::span<const float> input, std::vector<float>& out, RateMap& rate_map, double rate);

  size_t hop() const { return hop_; }
  size_t win() const { return win_; }
  size_t search() const { return search_; }
  size_t channels() const { return channels_; }
  uint64_t out_pos() const { return out_pos_; }
  // Frames buffered (memory bound: a little more than window + 4096).
  size_t buffered_frames() const { return input_.size() / channels_; }

 private:
  // Similarity of two hop-long channel-sum runs, every `step`th frame.
  float score(const float* natural, const float* cand, size_t step) const;
  int64_t search_best(int64_t natural, int64_t ideal) const;
  float frame_sum(int64_t pos) const;
  mutable std::vector<float> mono_natural_;  // scratch of search_best
  mutable std::vector<float> mono_span_;
  mutable std::vector<float> deci_natural_;
  mutable std::vector<float> deci_span_;

  size_t channels_;
  size_t hop_;
  size_t win_;
  size_t search_;
  std::vector<float> window_;
  std::vector<float> input_;
  int64_t input_start_;
  std::vector<float> tail_;
  std::optional<int64_t> prev_;
  double next_in_;
  uint64_t out_pos_;
};

}  // namespace player::sync
