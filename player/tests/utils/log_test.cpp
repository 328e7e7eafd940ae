/*
 * Checks the text layout of one log record, then the path of a macro call through the installed
 * filter to the installed sink.
 */
#include "utils/log.h"

#include <regex>
#include <vector>

#include <gtest/gtest.h>

namespace player::log {
namespace {

TEST(Log, RecordLayoutPadsLevelAndIndentsContinuationLines) {
  std::string s = format_record({Level::Warn, "player::manifest", "one\ntwo"});
  std::regex re(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ WARN  player::manifest\] one\n    two\n)");
  EXPECT_TRUE(std::regex_match(s, re)) << s;
}

TEST(Log, FilterDecidesAndSinkGetsRecords) {
  std::vector<std::string> got;
  set_sink([&](const Record& r) { got.emplace_back(r.message); });
  set_filter([](Level l, std::string_view t) { return l <= Level::Info && t.starts_with("player"); });
  QM_INFO("player::x", "kept {}", 1);
  QM_DEBUG("player::x", "dropped {}", 2);
  QM_INFO("other", "dropped");
  // The sink holds a reference to the local vector and outlives this test unless removed, so both
  // hooks are reset before the checks.
  set_sink(nullptr);
  set_filter(nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "kept 1");
}

}  // namespace
}  // namespace player::log
