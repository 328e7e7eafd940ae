// The bus and ring under concurrent senders, loggers, readers and
// receivers (run under ThreadSanitizer too).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "player/event_bus.h"
#include "rt/runtime.h"

namespace player::player {
namespace {

// Three senders write to the bus and the debug ring while another thread reads the ring and two
// tasks receive. The totals are exact even though the receivers may fall behind.
TEST(BusConcurrency, SendersLoggersAndReadersTogether) {
  rt::Runtime rt(4, 1);
  auto stats = std::make_shared<StatsState>();
  auto pos = std::make_shared<std::atomic<uint64_t>>(0);
  stats->debug.set_position_source(pos);
  EventBus bus(EventBus::kCapacity, stats);
  constexpr int kPerSender = 3000;
  constexpr int kSenders = 3;

  // Receivers count what they got; lags are allowed, losses are counted.
  auto rx_task = [](rt::BroadcastReceiver<PlayerEvent> rx) -> rt::Task<uint64_t> {
    uint64_t seen = 0;
    for (;;) {
      auto got = co_await rx.recv();
      if (auto* lag = std::get_if<rt::Lagged>(&got)) {
        // A lag stands for events that were overwritten before this receiver read them. Adding the
        // skipped count keeps the total independent of scheduling.
        seen += lag->skipped;
        continue;
      }
      if (std::holds_alternative<rt::Closed>(got)) co_return seen;
      ++seen;
      if (std::holds_alternative<events::EndOfStream>(std::get<0>(got))) co_return seen;
    }
  };
  // Both subscriptions are made before any sender starts, because a receiver gets only what is
  // sent after it subscribed.
  auto r1 = rt.spawn(rx_task(bus.subscribe()));
  auto r2 = rt.spawn(rx_task(bus.subscribe()));

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto entries = stats->debug.recent(30);
      ASSERT_LE(entries.size(), 30u);
      (void)stats->debug.uptime_s();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerSender; ++i) {
        pos->store(static_cast<uint64_t>(i));
        // Odd rounds send an event that is logged in the ring, even rounds one that is not, so
        // both paths run at once.
        if (i % 2) {
          bus.send(events::Recovered{std::to_string(t)});
        } else {
          bus.send(events::Position{});
        }
        if (i % 7 == 0) stats->debug.log("net", "dl " + std::to_string(i));
      }
    });
  }
  // The senders must be joined before the end event goes out. Receivers stop at that event, so
  // anything sent later would be missing from their totals, and it would not be the ring's last
  // entry.
  for (auto& s : senders) s.join();
  bus.send(events::EndOfStream{});
  done = true;
  reader.join();
  // 3 senders times 3000 events plus the final one makes 9001.
  uint64_t total = uint64_t(kSenders) * kPerSender + 1;
  EXPECT_EQ(rt.block_on(r1.join()).value(), total);
  EXPECT_EQ(rt.block_on(r2.join()).value(), total);
  auto ring = stats->debug.recent(100);
  EXPECT_EQ(ring.size(), 80u);
  EXPECT_EQ(ring.back().text, "end of stream");
}

}  // namespace
}  // namespace player::player
