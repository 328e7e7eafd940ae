// SPS colour parser on arbitrary bytes: the input is one NAL unit, or several
// split at each 00 00 01.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "parsers/hevc_sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using player::parsers::hevc::parse_sps_color_info;
  std::vector<std::vector<uint8_t>> units;
  // As an SPS, whatever the header byte says.
  std::vector<uint8_t> one = {0x42, 0x01};
  one.insert(one.end(), data, data + size);
  units.push_back(one);
  if (auto info = parse_sps_color_info(units); info && (info->bit_depth < 8 || info->bit_depth > 16)) std::abort();

  units.clear();
  units.emplace_back();
  for (size_t i = 0; i < size; ++i) {
    if (i + 2 < size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      units.emplace_back();
      i += 2;
      continue;
    }
    units.back().push_back(data[i]);
  }
  (void)parse_sps_color_info(units);
  return 0;
}
