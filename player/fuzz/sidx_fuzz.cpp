// sidx parser and its expansion into segments on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "parsers/sidx.h"
#include "tracks/segment.h"
#include "utils/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  player::log::set_filter([](player::log::Level, std::string_view) { return false; });
  auto sidx = player::parsers::mp4::parse_sidx(player::parsers::mp4::ByteCursor(data, size));
  if (sidx) {
    uint64_t anchor = size;
    auto segs = player::tracks::generate_segments_from_sidx("https://h/", "m.mp4", std::move(sidx).value(), anchor);
    for (const auto& s : segs) (void)s.length();
  }
  if (size > 0) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)player::tracks::parse_range(text);
  }
  return 0;
}
