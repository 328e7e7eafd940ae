#include "manifest/iso8601.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace player::manifest {

std::string IsoParseError::describe() const { return fmt::format("{} at position {}", message, position); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<IsoDuration, IsoParseError> parse_iso8601_duration(std::string_view s) {
  IsoDuration d;
  size_t i = 0;
  auto fail = [&](size_t at, std::string msg) { return Err(IsoParseError{at, std::move(msg)}); };
  if (i >= s.size() || s[i] != 'P') return fail(i, "expected 'P'");
  ++i;
  bool time = false, any = false, fraction_seen = false;
  // Designators must come in this order; each at most once.
  constexpr std::string_view kDate = "YMWD", kTime = "HMS";
  size_t next_date = 0, next_time = 0;
  while (i < s.size()) {
    if (s[i] == 'T') {
      if (time) return fail(i, "unexpected 'T'");
      time = true;
      ++i;
      if (i >= s.size()) return fail(i, "expected a number");
      continue;
    }
    if (fraction_seen) return fail(i, "a fraction is only allowed in the last component");
    size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return fail(i, "expected a number");
    bool fraction = false;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      fraction = true;
      ++i;
      size_t fstart = i;
      while (i < s.size() && is_digit(s[i])) ++i;
      if (i == fstart) return fail(i, "expected digits after the decimal sign");
    }
    if (i >= s.size()) return fail(i, "expected a designator");
    std::string number(s.substr(start, i - start));
    for (auto& c : number) if (c == ',') c = '.';
    double value = std::strtod(number.c_str(), nullptr);
    char unit = s[i];
    std::string_view order = time ? kTime : kDate;
    size_t& next = time ? next_time : next_date;
    size_t pos = order.find(unit, next);
    if (pos == std::string_view::npos) return fail(i, fmt::format("unexpected designator '{}'", unit));
    next = pos + 1;
    if (!time) {
      double* slots[] = {&d.years, &d.months, &d.weeks, &d.days};
      *slots[pos] = value;
    } else {
      double* slots[] = {&d.hours, &d.minutes, &d.seconds};
      *slots[pos] = value;
    }
    fraction_seen = fraction;
    any = true;
    ++i;
  }
  if (!any) return fail(i, "expected a number");
  return d;
}

std::optional<std::chrono::nanoseconds> iso_to_std_duration(const IsoDuration& d) {
  float total = static_cast<float>(d.hours) * 3600.0f + static_cast<float>(d.minutes) * 60.0f +
                static_cast<float>(d.seconds);
  if (!std::isfinite(total) || total < 0) return std::nullopt;
  double ns = std::floor(static_cast<double>(total) * 1e9);
  if (ns >= 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace player::manifest
