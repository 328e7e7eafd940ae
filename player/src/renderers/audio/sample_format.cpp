/*
 * Turns the pipeline's float samples into a device format, one format per buffer, with
 * convert_samples looping over the single-sample converters and write_silence filling in each
 * format's zero level.
 */
#include "renderers/audio/sample_format.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace player::renderers::audio {

const char* to_string(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return "f32";
    case SampleFormat::S16: return "s16";
    case SampleFormat::S32: return "s32";
    case SampleFormat::U16: return "u16";
  }
  return "?";
}

int16_t to_s16(float v) {
  if (std::isnan(v)) return 0;
  double s = static_cast<double>(v) * 32768.0;
  // Clamped before the cast, since a double out of range has no defined integer value: 1.0 gives
  // 32768 and becomes 32767.
  if (s >= 32767.0) return 32767;
  if (s <= -32768.0) return -32768;
  return static_cast<int16_t>(s);
}

// Flipping the top bit moves the range up by 32768: -32768 becomes 0, 0 becomes 0x8000, 32767
// becomes 0xFFFF.
uint16_t to_u16(float v) { return static_cast<uint16_t>(static_cast<uint16_t>(to_s16(v)) ^ 0x8000u); }

int32_t to_s32(float v) {
  if (std::isnan(v)) return 0;
  double s = static_cast<double>(v) * 2147483648.0;
  // The bound is 2^31 - 128, the largest float below 2^31, so anything above it is at least 2^31
  // and too big for int32_t.
  if (s > 2147483520.0) return std::numeric_limits<int32_t>::max();
  if (s <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(s);
}

void convert_samples(const float* src, void* dst, size_t n, SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      std::memcpy(dst, src, n * sizeof(float));
      break;
    case SampleFormat::S16:
      for (size_t i = 0; i < n; ++i) static_cast<int16_t*>(dst)[i] = to_s16(src[i]);
      break;
    case SampleFormat::S32:
      for (size_t i = 0; i < n; ++i) static_cast<int32_t*>(dst)[i] = to_s32(src[i]);
      break;
    case SampleFormat::U16:
      for (size_t i = 0; i < n; ++i) static_cast<uint16_t*>(dst)[i] = to_u16(src[i]);
      break;
  }
}

void write_silence(void* dst, size_t n, SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: std::memset(dst, 0, n * sizeof(float)); break;
    case SampleFormat::S16: std::memset(dst, 0, n * sizeof(int16_t)); break;
    case SampleFormat::S32: std::memset(dst, 0, n * sizeof(int32_t)); break;
    case SampleFormat::U16:
      for (size_t i = 0; i < n; ++i) static_cast<uint16_t*>(dst)[i] = 0x8000;
      break;
  }
}

}  // namespace player::renderers::audio
