// Handing a running video decoder to the next representation's task at a
// bitrate switch.
//
// DecoderHandoff is shared by the supervisor and every pipeline run. States:
// idle → requested (request) → armed (set_cutoff) → filled (a guard stored a
// decoder) → idle again on take, which both picks up a decoder and withdraws a
// request. `requested` and the cutoff are atomics (supervisor writes, task
// reads); the slot is guarded by its mutex, taken only by take and by a
// guard's destructor. A decoder never taken dies with the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "decoders/decoder.h"

namespace player::decode {

// One decoder behind a mutex: store answers the decoder it displaced (to be
// destroyed by the caller, outside the lock), take empties the slot.
class DecoderSlot {
 public:
  std::unique_ptr<decoders::HwVideoDecoder> store(std::unique_ptr<decoders::HwVideoDecoder> decoder);
  std::unique_ptr<decoders::HwVideoDecoder> take();

 private:
  std::mutex m_;
  std::unique_ptr<decoders::HwVideoDecoder> slot_;  // m_
};

class DecoderHandoff {
 public:
  static constexpr int64_t kNoCutoff = std::numeric_limits<int64_t>::max();

  // Sets the request; answers whether it was already set.
  bool request() { return requested_.exchange(true); }
  void set_cutoff(int64_t pts_us) { cutoff_us_.store(pts_us); }
  // A request is set and pts_us is at or after the cutoff.
  bool past_cutoff(int64_t pts_us) const { return requested_.load() && pts_us >= cutoff_us_.load(); }
  bool requested() const { return requested_.load(); }
  // Clears the request and the cutoff, then empties the slot.
  std::unique_ptr<decoders::HwVideoDecoder> take();
  // The guard's side: stores into the slot; answers the decoder it displaced.
  std::unique_ptr<decoders::HwVideoDecoder> store(std::unique_ptr<decoders::HwVideoDecoder> decoder) {
    return slot_.store(std::move(decoder));
  }

 private:
  std::atomic<int64_t> cutoff_us_{kNoCutoff};
  std::atomic<bool> requested_{false};
  DecoderSlot slot_;
};

// The decoder a play task's runs leave behind when they end cleanly, for
// the next generation (a seek) to configure again instead of opening a new
// codec. Owned by the play task: a generation takes it before its first run
// starts and the previous generation has been joined by then, so no two
// live runs ever hold it. The newest one stored is kept.
using DecoderShelf = DecoderSlot;

// Owns the decoder task's decoder; on destruction leaves it in the hand-over
// slot when a hand-over is requested, else on the shelf when the task ended
// cleanly, else destroys it.
class DecoderGuard {
 public:
  DecoderGuard(std::unique_ptr<decoders::HwVideoDecoder> decoder, std::shared_ptr<DecoderHandoff> handoff,
               std::shared_ptr<DecoderShelf> shelf = nullptr)
      : decoder_(std::move(decoder)), handoff_(std::move(handoff)), shelf_(std::move(shelf)) {}
  ~DecoderGuard();
  DecoderGuard(const DecoderGuard&) = delete;
  DecoderGuard& operator=(const DecoderGuard&) = delete;

  // Present until the guard is destroyed.
  decoders::HwVideoDecoder& operator*() const;
  decoders::HwVideoDecoder* operator->() const { return &**this; }
  // The task ended without a decoder error: the decoder may serve again.
  void mark_clean() { clean_ = true; }

 private:
  std::unique_ptr<decoders::HwVideoDecoder> decoder_;
  std::shared_ptr<DecoderHandoff> handoff_;
  std::shared_ptr<DecoderShelf> shelf_;
  bool clean_ = false;
};

}  // namespace player::decode
