// Alignment and time stretch over arbitrary (pts, length, rate) sequences:
// no crash, no overflow, output bounded by the pad limit plus the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "player/sync/audio_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint32_t rates[] = {8000, 22050, 44100, 48000, 96000, 1};
  uint32_t rate = rates[data[0] % 6];
  uint16_t channels = static_cast<uint16_t>(data[1] % 9);
  int64_t target = 0;
  std::memcpy(&target, data + 2, 4);
  player::sync::AudioStream s(rate, channels, target, nullptr);
  std::vector<float> in, out;
  // A few frames per input: each may add 5 s of silence, stretched block by block.
  for (size_t at = 6, n = 0; at + 16 <= size && n < 24; at += 16, ++n) {
    int64_t pts;
    std::memcpy(&pts, data + at, 8);
    uint16_t len;
    std::memcpy(&len, data + at + 8, 2);
    float r;
    std::memcpy(&r, data + at + 10, 4);
    in.assign(len % 8192, static_cast<float>(data[at + 14]) / 128.0f - 1.0f);
    s.push(pts, in, r, out);
    size_t ch = channels ? channels : 1;
    if (out.size() > (static_cast<size_t>(rate) * 5 + in.size() / ch + 65536) * ch * 2) abort();
  }
  return 0;
}
