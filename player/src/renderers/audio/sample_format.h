// Device sample formats and the conversions from the pipeline's f32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace player::renderers::audio {

enum class SampleFormat : uint8_t { F32, S16, S32, U16 };

const char* to_string(SampleFormat f);
// v × 32768 clamped to −32768…32767, truncated; NaN → 0.
int16_t to_s16(float v);
// The s16 value with its top bit flipped.
uint16_t to_u16(float v);
// v × 2³¹; above 2 147 483 520 → max, NaN → 0, otherwise saturating.
int32_t to_s32(float v);
// Converts `n` samples from `src` into `dst` (a buffer of that format).
void convert_samples(const float* src, void* dst, size_t n, SampleFormat f);
// Silence in that format (0x8000 for U16).
void write_silence(void* dst, size_t n, SampleFormat f);

}  // namespace player::renderers::audio
