/*
 * Checks the bounded, unbounded and broadcast channels by running sender and receiver coroutines
 * on the fixture's runtime while the test thread steers them through block_on and join. Values
 * must arrive in order, and a receiver sees the end only after the last sender is gone and the
 * queue is empty. The bounded tests also cancel waiting sends through timeout and then check that
 * the room is still exact. Receivers and counters passed by reference live on the test's stack, so
 * the tasks are joined before it returns.
 */
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rt/broadcast.h"
#include "rt/channel.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "rt_test_util.h"

namespace player::rt {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RtTest;

// Collects until recv yields an empty optional, which means closed and drained. The receiver is
// held by reference and must outlive the task.
template <class Rx>
Task<std::vector<int>> drain(Rx& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST_F(RtTest, UnboundedChannelKeepsOrderAndEndsWhenSendersGo) {
  auto [tx, rx] = unbounded_channel<int>();
  auto tx2 = tx;
  auto consumer = rt.spawn(drain(rx));
  // Odd numbers go through tx and even ones through tx2, so the order check below covers order
  // across two senders of one channel.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE((i % 2 ? tx : tx2).send(i));
  {
    // Moving the sender into a local ends its life at the closing brace, and the moved-from tx no
    // longer keeps the channel open.
    auto gone = std::move(tx);
  }
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(consumer.is_finished());  // tx2 still alive
  tx2.send(100);
  {
    auto gone = std::move(tx2);
  }
  auto got = rt.block_on(consumer.join());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ((*got)[i], i);
}

TEST_F(RtTest, UnboundedSendFailsOnceReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // Closing from the receiving side makes later sends report false, which is how a sender learns
  // that its value was not taken.
  rx.close();
  EXPECT_FALSE(tx.send("b"));
  EXPECT_TRUE(tx.is_closed());
  auto [tx2, rx2] = unbounded_channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

TEST_F(RtTest, BoundedChannelWaitsForRoomAndCloses) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3));
  // The sender is a coroutine parameter and so lives in the coroutine frame. A capture would die
  // with the temporary lambda while the task still runs.
  auto blocked = rt.spawn([](Sender<int> tx) -> Task<bool> { co_return co_await tx.send(3); }(tx));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(blocked.is_finished());
  // Taking 1 frees one slot for the waiting 3, which leaves 2 and 3 queued.
  EXPECT_EQ(rx.try_recv(), 1);
  auto sent = rt.block_on(blocked.join());
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(*sent);

  // Full again; closing fails the waiting sender and later sends, but what
  // was queued is still received.
  auto waiting = rt.spawn([](Sender<int> tx) -> Task<bool> { co_return co_await tx.send(4); }(tx));
  std::this_thread::sleep_for(10ms);
  rx.close();
  auto w = rt.block_on(waiting.join());
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(*w);
  EXPECT_FALSE(tx.try_send(5));
  EXPECT_FALSE(rt.block_on(tx.send(5)));
  EXPECT_EQ(rt.block_on(drain(rx)), (std::vector<int>{2, 3}));
}

TEST_F(RtTest, BoundedChannelEndsWhenAllSendersDrop) {
  auto [tx, rx] = channel<int>(4);
  auto producer = rt.spawn([](Sender<int> tx) -> Task<void> {
    for (int i = 0; i < 50; ++i) co_await tx.send(i);
  }(std::move(tx)));
  // Fifty values pass through four slots, so the producer can only finish if each receive makes
  // room for it again.
  auto got = rt.block_on(drain(rx));
  EXPECT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
  EXPECT_TRUE(rt.block_on(producer.join()).ok());
}

// Senders with tiny deadlines against a slow receiver: every send reported
// true arrives exactly once, nothing else does, and no room leaks.
TEST_F(RtTest, BoundedSendCancellationRacesKeepCapacity) {
  auto [tx, rx] = channel<int>(2);
  std::atomic<int> accepted{0};
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < 8; ++p) {
    producers.push_back(rt.spawn([](Sender<int> tx, std::atomic<int>& accepted, int p) -> Task<void> {
      std::minstd_rand rng(p + 1);
      for (int i = 0; i < 200; ++i) {
        // The deadline is 0 to 39 microseconds, so sends end on both sides of the race. With i
        // below 200, p * 1000 + i is unique, and a repeated value can only be a double delivery.
        auto ok = co_await timeout(std::chrono::microseconds(rng() % 40), tx.send(p * 1000 + i));
        // The outer optional is empty on timeout and the inner bool is false on a closed channel;
        // only a send that passes both counts as accepted.
        if (ok && *ok) ++accepted;
      }
    }(tx, accepted, p)));
  }
  { auto gone = std::move(tx); }
  auto consumer = rt.spawn([](Receiver<int>& rx) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) {
      got.push_back(*v);
      // A short pause after each eighth value lets the two slots fill up, so that senders have to
      // wait and can time out.
      if (got.size() % 8 == 0) co_await sleep(20us);
    }
    co_return got;
  }(rx));
  for (auto& p : producers) EXPECT_TRUE(rt.block_on(p.join()).ok());
  auto got = rt.block_on(consumer.join());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(static_cast<int>(got->size()), accepted.load());
  std::sort(got->begin(), got->end());
  // Equal counts alone could hide one lost value and one doubled value; the search for neighbours
  // that match rules that out.
  EXPECT_EQ(std::adjacent_find(got->begin(), got->end()), got->end());
}

TEST_F(RtTest, BoundedRoomHandedOnWhenWaitingSenderIsCancelled) {
  auto [tx, rx] = channel<int>(1);
  EXPECT_TRUE(tx.try_send(0));
  auto quitter = rt.spawn([](Sender<int> tx) -> Task<bool> {
    auto r = co_await timeout(30ms, tx.send(1));
    co_return r.has_value();
  }(tx));
  // Gives the quitter time to queue first, so the stayer waits behind a sender that will give up.
  std::this_thread::sleep_for(5ms);
  auto stayer = rt.spawn([](Sender<int> tx) -> Task<bool> { co_return co_await tx.send(2); }(tx));
  auto q = rt.block_on(quitter.join());
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(*q);
  EXPECT_EQ(rt.block_on(rx.recv()), 0);
  // Receiving 0 freed the only slot. It must go to the stayer and not be lost to the cancelled
  // sender.
  EXPECT_TRUE(*rt.block_on(stayer.join()));
  EXPECT_EQ(rt.block_on(rx.recv()), 2);
  // One send fits and the next does not, so the capacity is still exactly one after the
  // cancellation.
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_FALSE(tx.try_send(4));
}

TEST_F(RtTest, BroadcastReportsLagThenContinuesAtOldestKept) {
  BroadcastSender<int> tx(64);
  EXPECT_EQ(tx.send(-1), 0u);  // nobody subscribed: dropped
  auto rx = tx.subscribe();
  auto rx2 = tx.subscribe();
  // Seventy values into 64 places push out 0 to 5, so the receiver is told of 6 skipped and
  // resumes at 6. Each send returns the number of subscribers, here 2.
  for (int i = 0; i < 70; ++i) EXPECT_EQ(tx.send(i), 2u);
  auto first = rt.block_on(rx.recv());
  ASSERT_TRUE(std::holds_alternative<Lagged>(first));
  EXPECT_EQ(std::get<Lagged>(first).skipped, 6u);
  for (int i = 6; i < 70; ++i) {
    auto r = rt.block_on(rx.recv());
    ASSERT_TRUE(std::holds_alternative<int>(r));
    EXPECT_EQ(std::get<int>(r), i);
  }
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // The second receiver lagged independently.
  auto r2 = rx2.try_recv();
  ASSERT_TRUE(r2);
  EXPECT_EQ(std::get<Lagged>(*r2).skipped, 6u);
}

TEST_F(RtTest, BroadcastWakesEveryReceiverAndClosesAfterDrain) {
  auto tx = std::make_unique<BroadcastSender<std::string>>(8);
  std::vector<JoinHandle<std::vector<std::string>>> rxs;
  for (int i = 0; i < 4; ++i) {
    rxs.push_back(rt.spawn([](BroadcastReceiver<std::string> rx) -> Task<std::vector<std::string>> {
      std::vector<std::string> got;
      for (;;) {
        auto r = co_await rx.recv();
        if (std::holds_alternative<Closed>(r)) break;
        // A lag report would make std::get throw and fail the task, but three messages cannot
        // overrun eight places.
        got.push_back(std::get<std::string>(r));
      }
      co_return got;
    }(tx->subscribe())));
  }
  // subscribe runs while the arguments of spawn are built, so all four receivers exist before the
  // first send, whether or not their tasks have started.
  EXPECT_EQ(tx->receiver_count(), 4u);
  tx->send("a");
  std::this_thread::sleep_for(2ms);
  tx->send("b");
  // The copy keeps the channel open after the original is destroyed; the receivers see Closed only
  // once the copy is gone too.
  auto copy = *tx;
  tx.reset();
  copy.send("c");
  { auto gone = std::move(copy); }
  for (auto& h : rxs) {
    auto got = rt.block_on(h.join());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (std::vector<std::string>{"a", "b", "c"}));
  }
}

}  // namespace
}  // namespace player::rt
