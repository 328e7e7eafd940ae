// ISO 8601 durations ("PnYnMnWnDTnHnMnS"), as the MPD writes
// @mediaPresentationDuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace player::manifest {

// One component as written: whole units plus the fraction in 10^-18 units.
struct IsoNumber {
  uint64_t whole = 0;
  uint64_t frac_e18 = 0;
  bool too_large = false;  // more digits than 64 bits hold
  double value() const;
};

struct IsoDuration {
  IsoNumber years, months, weeks, days;
  IsoNumber hours, minutes, seconds;
};

struct IsoParseError {
  size_t position;      // byte offset of the fault in the input
  std::string message;  // "expected 'P'", "expected a number"...
  std::string describe() const;  // "{message} at position {position}"
};

Result<IsoDuration, IsoParseError> parse_iso8601_duration(std::string_view text);

// days × 86 400 + hours × 3600 + minutes × 60 + seconds, exact in integer
// nanoseconds (a fraction finer than 1 ns is dropped); years, months and weeks
// are not counted. nullopt when the total is beyond std::chrono::nanoseconds.
std::optional<std::chrono::nanoseconds> iso_to_std_duration(const IsoDuration& d);

}  // namespace player::manifest
