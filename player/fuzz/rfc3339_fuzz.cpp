// RFC 3339 reader on arbitrary text: never wraps (UBSan), saturates outside
// the nanosecond range, and what it reads formats and reads back the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/rfc3339.h"

namespace r = player::rfc3339;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool with_offset : {true, false}) {
    auto t = with_offset ? r::parse(text) : r::parse_without_offset(text);
    if (!t.ok()) continue;
    if (*t == r::Nanos::max() || *t == r::Nanos::min()) {
      // Saturated only near or past the ends of the range: the year says so.
      int year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
      if (year > 1678 && year < 2262) std::abort();
      continue;
    }
    // Rounding down to milliseconds must not leave the range itself.
    if (*t < r::Nanos::min() + std::chrono::seconds(1)) continue;
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(*t);
    auto back = r::parse(r::format_millis(ms));
    if (!back.ok() || *back != ms) std::abort();
  }
  return 0;
}
