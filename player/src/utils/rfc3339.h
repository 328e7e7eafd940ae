// RFC 3339 date-times. Pure functions, any thread.
//
// parse accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with "t"
// and "z" also in lower case; the fraction has 1 or more digits, of which
// the first 9 are kept (nanoseconds). Dates are checked (leap years
// included); hours 00-23, minutes and seconds 00-59 (no leap second);
// offsets up to 23:59. The instant is converted to UTC. Years 0001-9999 are
// read; an instant outside the nanosecond range (1677-09-21 to 2262-04-11)
// saturates to Nanos::min() or Nanos::max(), so "0001-01-01" stays in the
// past and "9999-12-31" in the future.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace player::rfc3339 {

using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// Error text: "invalid RFC 3339 date-time {quoted text}: {reason}".
Result<Nanos> parse(std::string_view text);
// The same date-time form with no offset at all ("2024-05-01T12:00:00.250"),
// read as UTC.
Result<Nanos> parse_without_offset(std::string_view text);

// "2026-01-02T03:04:05Z"
std::string format_seconds(std::chrono::sys_seconds t);
// "2026-01-02T03:04:05.123Z" (milliseconds rounded down)
std::string format_millis(std::chrono::sys_time<std::chrono::milliseconds> t);

}  // namespace player::rfc3339
