/*
 * Turns RFC 3339 text into a UTC nanosecond instant and writes instants back as text with seconds
 * or milliseconds. Both parse functions share parse_impl, which moves a Scanner strictly left to
 * right and returns at the first mismatch with an error quoting the whole text. The fields are
 * combined as whole seconds and only then widened to nanoseconds, where out-of-range instants are
 * clamped.
 */
#include "utils/rfc3339.h"

#include <optional>

#include <fmt/format.h>

#include "utils/json.h"

namespace player::rfc3339 {
namespace {

using namespace std::chrono;

// Forward-only cursor over the text. At the end peek gives '\0', so eat with any other character
// fails there without a bounds check of its own.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  // Exactly n digits.
  std::optional<int> digits(int n) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      // Digits read before a failure stay consumed; parse_impl gives up at once, so nothing has to
      // be rewound.
      if (done() || s_[i_] < '0' || s_[i_] > '9') return std::nullopt;
      v = v * 10 + (s_[i_++] - '0');
    }
    return v;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  bool eat_either(char a, char b) { return eat(a) || eat(b); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

Error bad(std::string_view text, std::string_view why) {
  return Error::format("invalid RFC 3339 date-time {}: {}", json::debug_quote(text), why);
}

Result<Nanos> parse_impl(std::string_view text, bool with_offset) {
  Scanner sc(text);
  auto year = sc.digits(4);
  if (!year || !sc.eat('-')) return Err(bad(text, "bad date"));
  auto month = sc.digits(2);
  if (!month || !sc.eat('-')) return Err(bad(text, "bad date"));
  auto day = sc.digits(2);
  if (!day) return Err(bad(text, "bad date"));
  // Holds impossible dates such as 2023-02-29 or month 13 until ok() rejects them. The types are
  // written with std::chrono:: because the locals year, month and day hide the short names.
  const year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                           std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return Err(bad(text, "no such date"));
  if (!sc.eat_either('T', 't')) return Err(bad(text, "expected 'T'"));
  auto hour = sc.digits(2);
  if (!hour || !sc.eat(':')) return Err(bad(text, "bad time"));
  auto minute = sc.digits(2);
  if (!minute || !sc.eat(':')) return Err(bad(text, "bad time"));
  auto second = sc.digits(2);
  if (!second) return Err(bad(text, "bad time"));
  if (*hour > 23 || *minute > 59 || *second > 59) return Err(bad(text, "time out of range"));
  int64_t nanos = 0;
  if (sc.eat('.')) {
    int n = 0;
    while (!sc.done() && sc.peek() >= '0' && sc.peek() <= '9') {
      int d = *sc.digits(1);
      // Digits after the ninth are consumed but dropped, which truncates and keeps nanos below one
      // second. For ".25", nanos is 25 with n = 2, and seven multiplications below make it
      // 250000000.
      if (n < 9) nanos = nanos * 10 + d;
      ++n;
    }
    if (n == 0) return Err(bad(text, "empty fraction"));
    for (; n < 9; ++n) nanos *= 10;
  }
  minutes offset{0};
  if (with_offset) {
    if (sc.eat_either('Z', 'z')) {
    } else if (sc.peek() == '+' || sc.peek() == '-') {
      const bool negative = sc.peek() == '-';
      sc.eat(sc.peek());
      auto oh = sc.digits(2);
      if (!oh || !sc.eat(':')) return Err(bad(text, "bad offset"));
      auto om = sc.digits(2);
      if (!om || *oh > 23 || *om > 59) return Err(bad(text, "bad offset"));
      // The offset is subtracted from the local time below: 12:00:00+02:00 becomes 10:00:00Z.
      offset = hours(*oh) + minutes(*om);
      if (negative) offset = -offset;
    } else {
      return Err(bad(text, "missing offset"));
    }
  }
  // With with_offset false, this is also what rejects a "Z" or a numeric offset.
  if (!sc.done()) return Err(bad(text, "trailing characters"));
  // Whole seconds cover years 0001-9999 exactly; the nanosecond instant does
  // not, so it saturates rather than wraps.
  const sys_seconds secs = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second) - offset;
  // Year 9999 is about 2.5e11 seconds, or 2.5e20 nanoseconds, beyond the 9.2e18 an int64_t holds;
  // hence the 128-bit product, compared with the limits before narrowing.
  const __int128 ns = static_cast<__int128>(secs.time_since_epoch().count()) * 1'000'000'000 + nanos;
  if (ns > Nanos::max().time_since_epoch().count()) return Nanos::max();
  if (ns < Nanos::min().time_since_epoch().count()) return Nanos::min();
  return Nanos(nanoseconds(static_cast<int64_t>(ns)));
}

}  // namespace

Result<Nanos> parse(std::string_view text) { return parse_impl(text, true); }
Result<Nanos> parse_without_offset(std::string_view text) { return parse_impl(text, false); }

std::string format_seconds(std::chrono::sys_seconds t) {
  // floor rounds towards the past, so the time of day is never negative: one second before 1970
  // gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string format_millis(std::chrono::sys_time<std::chrono::milliseconds> t) {
  // Floored for the same reason: -1 ms splits into second -1 and 999 ms, giving
  // "1969-12-31T23:59:59.999Z".
  const auto secs = floor<seconds>(t);
  std::string s = format_seconds(secs);
  s.pop_back();  // 'Z'
  return fmt::format("{}.{:03}Z", s, (t - secs).count());
}

}  // namespace player::rfc3339
