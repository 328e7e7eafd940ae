/*
 * Parses an ISO 8601 duration in one pass from left to right and converts the result to
 * nanoseconds. Each component is kept as a whole number plus a scaled integer fraction, so the
 * conversion needs no floating point. Overflow is only flagged while parsing; the conversion is
 * what refuses it.
 */
#include "manifest/iso8601.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace player::manifest {

std::string IsoParseError::describe() const { return fmt::format("{} at position {}", message, position); }

namespace {

// Accepts any char value, whereas std::isdigit is undefined for negative ones.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits, optionally a '.' or ',' and more digits (checked by the caller).
IsoNumber read_number(std::string_view text) {
  IsoNumber n;
  size_t i = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so whole cannot wrap. Once too_large is set, whole no longer holds
    // the written number.
    if (n.whole > (UINT64_MAX - d) / 10) n.too_large = true;
    else n.whole = n.whole * 10 + d;
  }
  if (i < text.size()) ++i;  // the decimal sign
  uint64_t scale = 100'000'000'000'000'000ull;  // 10^17: the first fraction digit
  // Each digit adds its place value: ".25" gives 2 x 10^17 + 5 x 10^16. Digits after the
  // eighteenth are dropped when scale reaches 0.
  for (; i < text.size() && scale > 0; ++i, scale /= 10) n.frac_e18 += static_cast<uint64_t>(text[i] - '0') * scale;
  return n;
}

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
  // Each index is one past the last designator used. In "P1D1M" the D moves next_date to 4, so the
  // search for M finds nothing and the input is refused.
  size_t next_date = 0, next_time = 0;
  while (i < s.size()) {
    if (s[i] == 'T') {
      if (time) return fail(i, "unexpected 'T'");
      time = true;
      ++i;
      // Refuses a trailing T, as in "PT" or "P1DT".
      if (i >= s.size()) return fail(i, "expected a number");
      continue;
    }
    // Checked when another component begins, so "PT1.5M3S" fails at the 3.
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
    IsoNumber value = read_number(s.substr(start, i - start));
    char unit = s[i];
    // M means months before the T and minutes after it.
    std::string_view order = time ? kTime : kDate;
    size_t& next = time ? next_time : next_date;
    size_t pos = order.find(unit, next);
    if (pos == std::string_view::npos) return fail(i, fmt::format("unexpected designator '{}'", unit));
    next = pos + 1;
    if (!time) {
      IsoNumber* slots[] = {&d.years, &d.months, &d.weeks, &d.days};
      *slots[pos] = value;
    } else {
      IsoNumber* slots[] = {&d.hours, &d.minutes, &d.seconds};
      *slots[pos] = value;
    }
    fraction_seen = fraction;
    any = true;
    ++i;
  }
  // Only a bare "P" gets here.
  if (!any) return fail(i, "expected a number");
  return d;
}

double IsoNumber::value() const { return static_cast<double>(whole) + static_cast<double>(frac_e18) * 1e-18; }

// "PT1M30.5S" adds 60, 30 and 0.5 seconds to give 90,500,000,000 ns.
std::optional<std::chrono::nanoseconds> iso_to_std_duration(const IsoDuration& d) {
  using U = unsigned __int128;
  constexpr U kMax = static_cast<U>(INT64_MAX);
  const std::pair<const IsoNumber*, uint64_t> parts[] = {
      {&d.days, 86'400}, {&d.hours, 3600}, {&d.minutes, 60}, {&d.seconds, 1}};
  U total = 0;
  for (const auto& [n, unit_s] : parts) {
    if (n->too_large) return std::nullopt;
    U whole_ns = static_cast<U>(n->whole) * unit_s * 1'000'000'000u;
    if (whole_ns > kMax) return std::nullopt;  // also keeps the products below 2^128
    // Multiplying before dividing keeps the precision: half a day is 5 x 10^17 x 86,400 / 10^9 =
    // 43,200 x 10^9 ns.
    total += whole_ns + static_cast<U>(n->frac_e18) * unit_s / 1'000'000'000u;
    if (total > kMax) return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace player::manifest
