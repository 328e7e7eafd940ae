#include "decoders/prepare.h"

#include <limits>

namespace player::decode {

int64_t sample_time_us(const SampleRef& s) {
  if (s.timescale == 0) return 0;
  const __int128 us = static_cast<__int128>(s.pts) * 1'000'000 / static_cast<__int128>(s.timescale);
  if (us > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (us < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(us);
}

bool sample_inside(const SampleRef& s, size_t length) {
  return s.offset <= length && s.size <= length - s.offset;
}

std::vector<uint8_t> with_init(const std::vector<uint8_t>& init, const std::vector<uint8_t>& media) {
  std::vector<uint8_t> out;
  out.reserve(init.size() + media.size());
  out.insert(out.end(), init.begin(), init.end());
  out.insert(out.end(), media.begin(), media.end());
  return out;
}

}  // namespace player::decode
