/*
 * Checks the conversion between RFC 3339 text and time points in both directions. Parsing applies
 * the offset, so differently written texts for one instant give equal nanosecond counts in UTC,
 * and a date that exists but lies beyond the nanosecond range is clamped, not refused. Formatting
 * writes UTC with a Z, in seconds or milliseconds.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "utils/rfc3339.h"

namespace player {
namespace {

using namespace std::chrono;

TEST(Rfc3339, Parses) {
  const sys_days may1 = 2024y / May / 1;
  struct Case {
    const char* text;
    rfc3339::Nanos want;
  };
  // The offset is subtracted: 07:30 at -04:30 is 12:00 UTC, and 00:30 at +01:00 falls on the day
  // before. Clamping must come after the fraction is added: 00:12:43 in 1677 lies below the
  // minimum, yet with .145224193 it is one nanosecond above it.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", may1 + 12h},
      {"2024-05-01T14:00:00+02:00", may1 + 12h},
      {"2024-05-01T07:30:00-04:30", may1 + 12h},
      {"2024-05-01t12:00:00z", may1 + 12h},
      {"2024-05-01T12:00:00.25Z", may1 + 12h + 250ms},
      {"2024-05-01T12:00:00.123456789Z", may1 + 12h + 123456789ns},
      {"2024-05-01T12:00:00.1234567891Z", may1 + 12h + 123456789ns},  // beyond ns: cut
      {"2024-05-01T00:30:00+01:00", may1 - 30min},
      {"2024-02-29T23:59:59Z", sys_days{2024y / February / 29} + 23h + 59min + 59s},
      {"2000-02-29T00:00:00Z", sys_days{2000y / February / 29}},
      {"1969-12-31T23:59:59Z", sys_days{1970y / January / 1} - 1s},
      // Outside the nanosecond range: saturated, never wrapped.
      {"0001-01-01T00:00:00Z", rfc3339::Nanos::min()},
      {"9999-12-31T23:59:59Z", rfc3339::Nanos::max()},
      {"9999-12-31T23:59:59.999999999-23:59", rfc3339::Nanos::max()},
      {"2262-04-11T23:47:16.854775807Z", rfc3339::Nanos::max()},
      {"2262-04-11T23:47:16.854775806Z", rfc3339::Nanos::max() - 1ns},
      {"2262-04-12T00:00:00Z", rfc3339::Nanos::max()},
      {"1677-09-21T00:12:43.145224192Z", rfc3339::Nanos::min()},
      {"1677-09-21T00:12:43.145224193Z", rfc3339::Nanos::min() + 1ns},
      {"1677-09-21T00:12:43Z", rfc3339::Nanos::min()},
  };
  for (const auto& c : cases) {
    auto r = rfc3339::parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().full();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  EXPECT_EQ(*rfc3339::parse_without_offset("2024-05-01T12:00:00.250"), may1 + 12h + 250ms);
  EXPECT_FALSE(rfc3339::parse_without_offset("2024-05-01T12:00:00Z").ok());
}

TEST(Rfc3339, Rejects) {
  // Each field is checked against its range and its fixed width, and the day against the month and
  // year. 1900 is no leap year, as centuries must divide by 400, which is why 2000 parses above.
  const char* bad[] = {
      "",
      "2024-05-01",
      "2024-05-01T12:00:00",         // no offset
      "2024-05-01 12:00:00Z",        // space for T
      "2023-02-29T00:00:00Z",        // not a leap year
      "1900-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-05-00T00:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T12:60:00Z",
      "2024-05-01T12:00:60Z",
      "2024-05-01T12:00:00.Z",
      "2024-05-01T12:00:00+0200",
      "2024-05-01T12:00:00+24:00",
      "2024-05-01T12:00:00Zx",
      "24-05-01T12:00:00Z",
      "2024-5-01T12:00:00Z",
      " 2024-05-01T12:00:00Z",
  };
  for (const char* t : bad) EXPECT_FALSE(rfc3339::parse(t).ok()) << t;
  EXPECT_EQ(rfc3339::parse("2023-02-29T00:00:00Z").error().full(),
            "invalid RFC 3339 date-time \"2023-02-29T00:00:00Z\": no such date");
}

TEST(Rfc3339, Formats) {
  const sys_seconds t = sys_days{2026y / January / 2} + 3h + 4min + 5s;
  EXPECT_EQ(rfc3339::format_seconds(t), "2026-01-02T03:04:05Z");
  EXPECT_EQ(rfc3339::format_millis(time_point_cast<milliseconds>(t) + 7ms), "2026-01-02T03:04:05.007Z");
  // Before 1970 the count is negative and must round down, not toward zero: -1 ms belongs to
  // second 59 of the previous day, with 999 ms.
  EXPECT_EQ(rfc3339::format_seconds(sys_days{1970y / January / 1} - 1s), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339::format_millis(sys_time<milliseconds>{} - 1ms), "1969-12-31T23:59:59.999Z");
  auto back = rfc3339::parse(rfc3339::format_seconds(t));
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace player
