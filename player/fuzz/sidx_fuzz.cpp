// sidx parser and its expansion into segments on arbitrary bytes: the
// segments' times and ranges never wrap, whatever the box holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "parsers/sidx.h"
#include "tracks/segment.h"
#include "utils/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  player::log::set_filter([](player::log::Level, std::string_view) { return false; });
  auto sidx = player::parsers::mp4::parse_sidx(player::parsers::mp4::ByteCursor(data, size));
  if (sidx) {
    uint64_t anchor = size;
    (void)player::tracks::sidx_overflow(*sidx, anchor - 1);
    auto segs = player::tracks::generate_segments_from_sidx("https://h/", "m.mp4", std::move(sidx).value(), anchor);
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto& s = segs[i];
      if (s.end < s.start || s.range_end < s.range_start || s.range_start < anchor) std::abort();
      if (i > 0 && (s.start < segs[i - 1].start || s.range_start < segs[i - 1].range_start)) std::abort();
    }
  }
  if (size > 0) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)player::tracks::parse_range(text);
  }
  return 0;
}
