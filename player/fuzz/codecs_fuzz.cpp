// Codecs texts and frame-rate texts from manifests: never a crash, and a
// requirement always has a size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "decoders/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto fps = player::decoders::Fps::parse(text); fps && fps->den == 0) std::abort();
  const float rate = size > 0 ? static_cast<float>(data[0]) / 7.0f : 0.0f;
  if (auto need = player::support::VideoNeed::from_codecs(text, 1920, 1080, rate)) {
    if (need->width != 1920 || need->height != 1080) std::abort();
    (void)need->display();
  }
  (void)player::support::VideoNeed::from_codecs(text, 0, 1080, std::nullopt);
  return 0;
}
