// ISO 8601 durations ("PnYnMnWnDTnHnMnS"), as the MPD writes
// @mediaPresentationDuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace player::manifest {

struct IsoDuration {
  double years = 0, months = 0, weeks = 0, days = 0;
  double hours = 0, minutes = 0, seconds = 0;
};

struct IsoParseError {
  size_t position;      // byte offset of the fault in the input
  std::string message;  // "expected 'P'", "expected a number"...
  std::string describe() const;  // "{message} at position {position}"
};

Result<IsoDuration, IsoParseError> parse_iso8601_duration(std::string_view text);

// hours × 3600 + minutes × 60 + seconds, summed in single precision; years,
// months, weeks and days are not counted. nullopt when the total is negative,
// not finite or beyond the range of std::chrono::nanoseconds.
std::optional<std::chrono::nanoseconds> iso_to_std_duration(const IsoDuration& d);

}  // namespace player::manifest
