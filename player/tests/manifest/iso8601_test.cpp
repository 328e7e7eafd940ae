/*
 * Checks the path from ISO 8601 duration text to nanoseconds, which takes two steps.
 * parse_iso8601_duration splits the text or reports the position where it failed, and
 * iso_to_std_duration then turns the result into a duration or refuses it.
 */
#include <gtest/gtest.h>

#include "manifest/iso8601.h"

namespace player::manifest {
namespace {

using namespace std::chrono_literals;

TEST(Iso8601, ConvertsDaysAndTimeExactly) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  // Years, months and weeks add nothing to the total: P1Y2M3W4D wants 96 h, its four days alone.
  // Digits below a nanosecond are cut, not rounded, so 1.9 ns becomes 1.
  const Case cases[] = {
      {"PT10S", 10s},         {"PT1H2M3.5S", 3723500ms}, {"P1DT2H", 26h},        {"PT0S", 0s},
      {"PT3H", 3h},           {"P1Y2M3W4D", 96h},        {"PT1,5S", 1500ms},     {"PT90M", 90min},
      {"P2D", 48h},           {"PT1.5H", 90min},         {"PT0.000000001S", 1ns}, {"PT0.0000000019S", 1ns},
      {"PT634.566S", 634566ms},  // exact: no single-precision rounding
      {"PT7200.04S", 7200040ms},
      {"P106751DT23H47M16.854775807S", std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    auto p = parse_iso8601_duration(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().describe();
    auto d = iso_to_std_duration(*p);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(Iso8601, ReportsWhereItFailed) {
  struct Case {
    const char* text;
    size_t position;
  };
  // Positions count from zero. PT5 fails at 3, the end of the text, where a unit is due.
  const Case cases[] = {{"", 0}, {"10S", 0}, {"P", 1}, {"PT", 2}, {"PT5", 3}, {"PT5X", 3},
                        {"P5H", 2}, {"PT1S2M", 5}, {"PT1.5M2S", 6}, {"PTT1S", 2}, {"PT.5S", 2}};
  for (const auto& c : cases) {
    auto p = parse_iso8601_duration(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().position, c.position) << c.text << ": " << p.error().describe();
  }
}

TEST(Iso8601, HugeTotalsAreRefused) {
  // Parsing accepts these; the conversion refuses them.
  for (const char* text : {"PT99999999999999999999H", "P106751DT23H47M16.854775808S", "P18446744073709551615D",
                           "PT9223372036854775808S"}) {
    auto p = parse_iso8601_duration(text);
    ASSERT_TRUE(p) << text;
    EXPECT_FALSE(iso_to_std_duration(*p)) << text;
  }
}

}  // namespace
}  // namespace player::manifest
