// A video decoder that answers from a script: each submit queues the frames
// listed for that call (by presentation time), try_recv hands them out in
// that order. Counts its calls and reports its destruction.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "decoders/decoder.h"

namespace player::testing {

class ScriptedDecoder final : public decoders::HwVideoDecoder {
 public:
  // frames_per_submit[i]: pts of the frames the i-th submit yields; submits
  // past the script yield one frame at the submitted time.
  explicit ScriptedDecoder(std::vector<std::vector<int64_t>> frames_per_submit = {}, bool in_order = false,
                           std::shared_ptr<std::atomic<int>> destroyed = nullptr)
      : script_(std::move(frames_per_submit)), in_order_(in_order), destroyed_(std::move(destroyed)) {}
  ~ScriptedDecoder() override {
    if (destroyed_) ++*destroyed_;
  }

  std::string_view name() const override { return "Scripted"; }
  std::string error_context() const override { return {}; }
  Status configure(decoders::VideoDecoderParams) override { return ok_status(); }
  bool try_reconfigure(const decoders::VideoDecoderParams&) override { return false; }
  Status submit(std::span<const uint8_t>, int64_t pts_us) override {
    if (fail_submit) return Err(Error("scripted failure"));
    if (submits < script_.size()) {
      for (auto t : script_[submits]) queue_.push_back(t);
    } else {
      queue_.push_back(pts_us);
    }
    ++submits;
    submitted_pts.push_back(pts_us);
    return ok_status();
  }
  Result<std::optional<decoders::DecodedVideoFrame>> try_recv() override {
    if (queue_.empty()) return std::optional<decoders::DecodedVideoFrame>();
    decoders::DecodedVideoFrame f;
    f.pts_us = queue_.front();
    f.second_time = static_cast<int64_t>(serial++);  // arrival order, for equal times
    f.kind = decoders::kFrameKindCpu;
    queue_.pop_front();
    return std::optional<decoders::DecodedVideoFrame>(std::move(f));
  }
  Status flush() override { return ok_status(); }
  bool wants_event_loop() const override { return false; }
  void signal_end_of_stream() override { ++end_of_stream_calls; }
  bool outputs_in_order() const override { return in_order_; }
  void set_stop_signal(decoders::StopFlag) override {}
  std::shared_ptr<rt::Notify> output_ready() const override { return nullptr; }

  size_t submits = 0;
  size_t serial = 0;
  int end_of_stream_calls = 0;
  bool fail_submit = false;
  std::vector<int64_t> submitted_pts;

 private:
  std::vector<std::vector<int64_t>> script_;
  std::deque<int64_t> queue_;
  bool in_order_;
  std::shared_ptr<std::atomic<int>> destroyed_;
};

}  // namespace player::testing
