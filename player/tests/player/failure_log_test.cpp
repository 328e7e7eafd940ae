/*
 * Checks how a bounded failure log turns its entries and the playback counters into one summary
 * line. The fixture fills the counters and the decoder text once per test, and its expected header
 * mirrors them, so a change to either must be made in both. Tests push time-stamped messages, then
 * compare the summary with the prefix, the header for the expected count and the listed earlier
 * failures.
 */
#include <string>

#include <gtest/gtest.h>

#include "player/failure_log.h"
#include "player/stats.h"

namespace player::player {
namespace {

class FailureLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stats.frames_decoded = 1200;
    stats.frames_dropped = 3;
    // The quotes and the backslash are here so that the expected header can show them escaped
    // inside the quoted decoder text.
    stats.decoder.set("hevc \"va\"\\x");
  }
  StatsState stats;
  FailureLog log;
  const std::string header =
      " | gave up after {} failure(s); decoded 1200 dropped 3 frames; decoder \"hevc \\\"va\\\"\\\\x\"";
  std::string head(int n) const {
    std::string h = header;
    h.replace(h.find("{}"), 2, std::to_string(n));
    return h;
  }
};

TEST_F(FailureLogTest, EmptyAndOneEntryGiveOnlyTheHeader) {
  EXPECT_EQ(log.summarize("decode: boom", stats), "decode: boom" + head(1));
  // Zero entries and one entry both report 1 failure, since the prefix already carries the only
  // message.
  log.push(5000, "decode: boom");
  EXPECT_EQ(log.summarize("decode: boom", stats), "decode: boom" + head(1));
  StatsState fresh;
  EXPECT_EQ(FailureLog().summarize("x", fresh),
            "x | gave up after 1 failure(s); decoded 0 dropped 0 frames; decoder \"\"");
}

TEST_F(FailureLogTest, ListsAllButTheLastWithWholeSeconds) {
  // Milliseconds are cut, not rounded: 999 gives 0s and 1000 gives 1s.
  log.push(999, "first");
  log.push(1000, "second");
  log.push(61'500, "third");
  EXPECT_EQ(log.summarize("during an ABR switch: third", stats),
            "during an ABR switch: third" + head(3) + " | #1 at 0s: first | #2 at 1s: second");
}

TEST_F(FailureLogTest, TheNinthPushEvictsTheSecondEntry) {
  for (int i = 1; i <= 9; ++i) log.push(static_cast<uint64_t>(i) * 1000, "f" + std::to_string(i));
  ASSERT_EQ(log.entries().size(), 8u);
  std::vector<std::string> kept;
  for (const auto& e : log.entries()) kept.push_back(e.message);
  EXPECT_EQ(kept, (std::vector<std::string>{"f1", "f3", "f4", "f5", "f6", "f7", "f8", "f9"}));
  auto s = log.summarize("f9", stats);
  // The count is of the eight entries kept, not the nine pushed, and numbers follow list position,
  // so f3 becomes #2 once f2 is gone.
  EXPECT_NE(s.find(head(8) + " | #1 at 1s: f1 | #2 at 3s: f3"), std::string::npos);
  EXPECT_NE(s.find(" | #7 at 8s: f8"), std::string::npos);
  EXPECT_EQ(s.find("#8"), std::string::npos);
  log.clear();
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(FailureLogTest, MessagesAreCutAt240CharactersNeverInsideOne) {
  struct Row {
    std::string message;
    std::string listed;
  };
  std::string a240(240, 'a');
  std::string e241;
  for (int i = 0; i < 241; ++i) e241 += "é";
  // Each é takes two bytes in UTF-8, so 480 bytes are exactly 240 characters.
  std::string e240 = e241.substr(0, 480);
  std::vector<Row> rows = {
      {a240, a240},
      {a240 + "b", a240 + "\u2026"},
      {e241, e240 + "\u2026"},
      {e240, e240},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& r : rows) {
    FailureLog l;
    l.push(0, r.message);
    // The newest entry is never listed, so a second push is needed to make the message under test
    // appear.
    l.push(1, "last");
    EXPECT_EQ(l.summarize("p", stats), "p" + head(2) + " | #1 at 0s: " + r.listed) << r.message.size();
  }
}

}  // namespace
}  // namespace player::player
