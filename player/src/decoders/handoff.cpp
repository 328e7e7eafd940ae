#include "decoders/handoff.h"

#include <cstdlib>

#include "utils/log.h"

namespace player::decode {

namespace {
constexpr std::string_view kTarget = "player::player::decode";
}

std::unique_ptr<decoders::HwVideoDecoder> DecoderSlot::store(std::unique_ptr<decoders::HwVideoDecoder> decoder) {
  std::lock_guard lock(m_);
  std::swap(slot_, decoder);
  return decoder;
}

std::unique_ptr<decoders::HwVideoDecoder> DecoderSlot::take() {
  std::lock_guard lock(m_);
  return std::move(slot_);
}

std::unique_ptr<decoders::HwVideoDecoder> DecoderHandoff::take() {
  requested_.store(false);
  cutoff_us_.store(kNoCutoff);
  return slot_.take();
}

DecoderGuard::~DecoderGuard() {
  if (!decoder_) return;
  if (!handoff_ || !handoff_->requested()) {
    // One displaced from the shelf is destroyed here, outside its lock.
    if (clean_ && shelf_) (void)shelf_->store(std::move(decoder_));
    return;
  }
  auto displaced = handoff_->store(std::move(decoder_));
  if (!displaced) QM_INFO(kTarget, "[dec] decoder kept for the next representation");
  // An older decoder left in the slot is destroyed here, outside the lock.
}

decoders::HwVideoDecoder& DecoderGuard::operator*() const {
  if (!decoder_) {
    QM_ERROR(kTarget, "decoder present until drop");
    std::abort();
  }
  return *decoder_;
}

}  // namespace player::decode
