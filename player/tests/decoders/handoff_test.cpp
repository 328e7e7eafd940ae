// The hand-over object's states and the guard's choice between handing its
// decoder over, leaving it on the shelf and destroying it.
#include "decoders/handoff.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/scripted_decoder.h"

namespace player::decode {
namespace {

using testing::ScriptedDecoder;

TEST(DecoderHandoff, RequestArmTakeCycle) {
  DecoderHandoff h;
  EXPECT_FALSE(h.past_cutoff(0));
  EXPECT_FALSE(h.request());
  EXPECT_TRUE(h.request());
  EXPECT_FALSE(h.past_cutoff(1'000'000));  // requested but not armed
  h.set_cutoff(4'000'000);
  EXPECT_FALSE(h.past_cutoff(3'999'999));
  EXPECT_TRUE(h.past_cutoff(4'000'000));
  EXPECT_EQ(h.take(), nullptr);
  EXPECT_FALSE(h.requested());
  EXPECT_FALSE(h.past_cutoff(DecoderHandoff::kNoCutoff));
}

TEST(DecoderGuard, KeepsOnlyWhenRequested) {
  testing::LogCapture logs;
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto h = std::make_shared<DecoderHandoff>();
  { DecoderGuard g(std::make_unique<ScriptedDecoder>(std::vector<std::vector<int64_t>>{}, false, destroyed), h); }
  EXPECT_EQ(*destroyed, 1);  // no request: destroyed

  h->request();
  { DecoderGuard g(std::make_unique<ScriptedDecoder>(std::vector<std::vector<int64_t>>{}, false, destroyed), h); }
  EXPECT_EQ(*destroyed, 1);
  EXPECT_TRUE(logs.has(log::Level::Info, "player::player::decode", "[dec] decoder kept for the next representation"));

  // A second keeper displaces the first one, which is destroyed.
  { DecoderGuard g(std::make_unique<ScriptedDecoder>(std::vector<std::vector<int64_t>>{}, false, destroyed), h); }
  EXPECT_EQ(*destroyed, 2);
  auto kept = h->take();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(h->take(), nullptr);
  kept.reset();
  EXPECT_EQ(*destroyed, 3);

  // No hand-over object at all.
  { DecoderGuard g(std::make_unique<ScriptedDecoder>(std::vector<std::vector<int64_t>>{}, false, destroyed), nullptr); }
  EXPECT_EQ(*destroyed, 4);
}

// A task that ended cleanly leaves its decoder on the shelf; one that failed
// never does; a requested hand-over goes first.
TEST(DecoderGuard, ShelvesOnlyWhatEndedCleanly) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto decoder = [&] { return std::make_unique<ScriptedDecoder>(std::vector<std::vector<int64_t>>{}, false, destroyed); };
  auto shelf = std::make_shared<DecoderShelf>();
  auto h = std::make_shared<DecoderHandoff>();
  { DecoderGuard g(decoder(), h, shelf); }  // failed (never marked clean)
  EXPECT_EQ(*destroyed, 1);
  EXPECT_EQ(shelf->take(), nullptr);

  {
    DecoderGuard g(decoder(), h, shelf);
    g.mark_clean();
  }
  EXPECT_EQ(*destroyed, 1);
  auto kept = shelf->take();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(shelf->take(), nullptr);  // taken once
  kept.reset();
  EXPECT_EQ(*destroyed, 2);

  // The newest one stored stays; the one it displaces is destroyed.
  for (int i = 0; i < 2; ++i) {
    DecoderGuard g(decoder(), h, shelf);
    g.mark_clean();
  }
  EXPECT_EQ(*destroyed, 3);

  // A requested hand-over takes it, the shelf keeps what it had.
  h->request();
  {
    DecoderGuard g(decoder(), h, shelf);
    g.mark_clean();
  }
  EXPECT_NE(h->take(), nullptr);
  EXPECT_EQ(*destroyed, 4);
  EXPECT_NE(shelf->take(), nullptr);
  EXPECT_EQ(*destroyed, 5);
}

}  // namespace
}  // namespace player::decode
