#include <gtest/gtest.h>

#include "manifest/iso8601.h"

namespace player::manifest {
namespace {

using namespace std::chrono_literals;

TEST(Iso8601, ParsesAndConvertsOnlyTheTimePart) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"PT10S", 10s},         {"PT1H2M3.5S", 3723500ms}, {"P1DT2H", 2h},         {"PT0S", 0s},
      {"PT3H", 3h},           {"P1Y2M3W4D", 0s},         {"PT1,5S", 1500ms},     {"PT90M", 90min},
      {"PT634.566S", std::chrono::nanoseconds(634565979003)},  // single-precision sum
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
  const Case cases[] = {{"", 0}, {"10S", 0}, {"P", 1}, {"PT", 2}, {"PT5", 3}, {"PT5X", 3},
                        {"P5H", 2}, {"PT1S2M", 5}, {"PT1.5M2S", 6}, {"PTT1S", 2}, {"PT.5S", 2}};
  for (const auto& c : cases) {
    auto p = parse_iso8601_duration(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().position, c.position) << c.text << ": " << p.error().describe();
  }
}

TEST(Iso8601, HugeTotalsAreRefused) {
  auto p = parse_iso8601_duration("PT99999999999999999999H");
  ASSERT_TRUE(p);
  EXPECT_FALSE(iso_to_std_duration(*p));
}

}  // namespace
}  // namespace player::manifest
