// The back end as build_backend makes it, and the lock order check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_facade.h"
#include "backend/build_backend.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "storage/app_state.h"

namespace {

using backend::LockRank;

// The net scope runs on the runtime's executor, so the runtime is declared first and, as members
// are destroyed in reverse order, goes last.
struct Fixture {
  player::rt::Runtime rt{2};
  std::unique_ptr<player::net::NetScope> net = std::make_unique<player::net::NetScope>(rt.executor());

  // Takes over the loaded state and hands back the back end together with the receiving end of its
  // progress queue.
  backend::BuiltBackend build(player::Result<AppState> loaded) {
    auto built = backend::build_backend({.net = net->context(), .loaded = std::move(loaded)});
    EXPECT_TRUE(built) << built.error().full();
    return std::move(built).value();
  }
};

// The fixed username marks a state that was really taken over; the unreadable file must leave it
// unset.
AppState state_with(std::optional<float> volume, bool muted, std::optional<std::string> ui) {
  AppState s;
  s.preferred_volume = volume;
  s.preferred_muted = muted;
  s.ui_language = std::move(ui);
  s.username = "ada";
  return s;
}

TEST(BuildBackend, InitialValuesComeFromTheLoadedStateOrDefaults) {
  struct Case {
    const char* name;
    player::Result<AppState> loaded;
    float volume;
    bool muted;
    std::optional<std::string> username;
  };
  std::vector<Case> cases;
  cases.push_back({"unreadable file", player::Err(player::Error("state.json: expected value")), 1.0f, false, {}});
  // Czech is saved here on purpose: the language checks in the loop would fail if the saved value
  // were used.
  cases.push_back({"saved volume and mute", state_with(0.35f, true, "cs"), 0.35f, true, "ada"});
  cases.push_back({"no saved volume", state_with(std::nullopt, false, {}), 1.0f, false, "ada"});
  Fixture f;
  // A non-const reference, because the loaded result is moved into the build and each row is used
  // once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = f.build(std::move(c.loaded));
    backend::Backend& b = *built.backend;
    EXPECT_FLOAT_EQ(b.audio_volume.get(), c.volume);
    EXPECT_EQ(b.audio_muted.load(), c.muted);
    // The language comes from start-up, not from the state.
    EXPECT_EQ(b.ui_lang.get(), "en");
    EXPECT_FALSE(is_cs(b));
    // The state lock has to be awaited, so a coroutine takes it and returns a copy. The lock is
    // released when the coroutine ends, and the checks below work on the copy.
    const AppState live = f.rt.block_on([&]() -> player::rt::Task<AppState> {
      auto st = co_await backend::lock_state(b).lock();
      co_return *st;
    }());
    EXPECT_EQ(live.username, c.username);
    // Addresses are compared, not contents: the back end must share the API client's own limit
    // object, and the REST layer must use that same client.
    EXPECT_EQ(b.device_limit.get(), &b.api_client->device_limit());
    EXPECT_EQ(b.rest_api->client(), b.api_client);
    EXPECT_FALSE(b.playing_item.get().has_value());
    EXPECT_FALSE(b.open_task.get());
    EXPECT_TRUE(b.nav_history.get().empty());
    EXPECT_EQ(b.party(), nullptr);
  }
}

TEST(BuildBackend, ProgressQueueReachesItsReceiverAndClosesWithIt) {
  Fixture f;
  auto built = f.build(AppState{});
  auto& tx = *built.backend->progress_tx;
  ASSERT_TRUE(tx.send({backend::ProgressSave{"episode", 7, 42.5f, false}}));
  auto got = built.progress_rx.try_recv();
  ASSERT_TRUE(got.has_value());
  // The message body is a variant, and get_if gives null when it holds another kind of message.
  const auto* save = std::get_if<backend::ProgressSave>(&got->body);
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->kind, "episode");
  EXPECT_EQ(save->id, 7);

  // A drain queued after the worker is gone drops its acknowledgement, so
  // the waiter ends at once instead of waiting out its limit.
  auto [ack_tx, ack_rx] = player::rt::unbounded_channel<player::Unit>();
  { auto gone = std::move(built.progress_rx); }
  EXPECT_FALSE(tx.send({backend::ProgressDrain{std::move(ack_tx)}}));
  // This returns empty only because the sole sender went into the refused message and was
  // destroyed with it. If that sender survived, the wait would not end.
  auto acked = f.rt.block_on(ack_rx.recv());
  EXPECT_FALSE(acked.has_value());
}

TEST(SetOnce, KeepsTheFirstValue) {
  backend::SetOnce<std::shared_ptr<int>> cell;
  EXPECT_EQ(cell.get(), nullptr);
  auto first = std::make_shared<int>(1);
  EXPECT_TRUE(cell.set(first));
  EXPECT_FALSE(cell.set(std::make_shared<int>(2)));
  ASSERT_NE(cell.get(), nullptr);
  // The cell hands out a pointer to its content, so this compares the shared pointers themselves
  // and shows that the second one did not replace the first.
  EXPECT_EQ(*cell.get(), first);
}

// The handler is a plain function and can't capture anything, so it reaches the running test's
// list through this pointer.
std::vector<std::string>* g_reports = nullptr;
void record(std::string_view text) { g_reports->emplace_back(text); }

// The checking switch and the handler are shared by the whole process, so each test saves both and
// puts them back for the tests that follow.
class LockOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the handler is installed, since record dereferences it without a check. TearDown
    // goes the other way round and clears it last.
    g_reports = &reports;
    was_checking = backend::lock_order::checking();
    backend::lock_order::set_checking(true);
    previous = backend::lock_order::set_violation_handler(&record);
  }
  void TearDown() override {
    backend::lock_order::set_violation_handler(previous);
    backend::lock_order::set_checking(was_checking);
    g_reports = nullptr;
  }
  std::vector<std::string> reports;
  bool was_checking = false;
  backend::lock_order::ViolationHandler previous = nullptr;
};

TEST_F(LockOrder, IncreasingRanksPassAndEveryOtherOrderIsReported) {
  backend::Guarded<int> item(LockRank::PlayingItem, 1);
  backend::Guarded<int> grids(LockRank::LoadedGrids, 2);
  backend::Guarded<int> item_again(LockRank::PlayingItem, 3);

  // The inner lock is taken inside the outer callback, so both are held at once. PlayingItem ranks
  // below LoadedGrids, which makes this the permitted order.
  item.with([&](int&) { grids.with([](int&) {}); });
  EXPECT_TRUE(reports.empty());

  grids.with([&](int&) { item.with([](int&) {}); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "playing_item taken while holding loaded_grids");

  // Two locks of one rank are never held together either.
  item.with([&](int&) { item_again.with([](int&) {}); });
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "playing_item taken while holding playing_item");
  // Reported nestings must still release their ranks; a bit left over would cause false reports
  // later on this thread.
  EXPECT_EQ(backend::lock_order::held_mask(), 0u);
}

TEST_F(LockOrder, StateLockIsNeverAwaitedUnderAPlainLock) {
  Fixture f;
  auto built = f.build(AppState{});
  backend::Backend& b = *built.backend;
  (void)backend::lock_state(b);
  EXPECT_TRUE(reports.empty());
  // Nothing is awaited here: asking for the state lock while search_text is held is enough for a
  // report. The same call with no plain lock held passed just above.
  b.search_text.with([&](std::string&) { (void)backend::lock_state(b); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "app_state awaited while holding search_text");
}

}  // namespace
