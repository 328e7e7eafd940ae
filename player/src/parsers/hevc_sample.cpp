#include "parsers/hevc_sample.h"

#include <algorithm>

namespace player::parsers::mp4 {

Result<std::vector<std::span<const uint8_t>>, std::string> hevc_nalu_bodies(std::span<const uint8_t> sample) {
  std::vector<std::span<const uint8_t>> units;
  while (sample.size() >= 4) {
    uint32_t n = (uint32_t{sample[0]} << 24) | (uint32_t{sample[1]} << 16) | (uint32_t{sample[2]} << 8) | sample[3];
    sample = sample.subspan(4);
    if (n > sample.size()) return Err(std::string("Invalid length: Not enough bytes in the vector"));
    units.push_back(sample.first(n));
    sample = sample.subspan(n);
  }
  return units;
}

std::vector<uint8_t> append_hevc_header(std::vector<uint8_t> nalu) {
  std::vector<uint8_t> out(nalu.size() + 4);
  out[3] = 1;
  std::copy(nalu.begin(), nalu.end(), out.begin() + 4);
  return out;
}

}  // namespace player::parsers::mp4
