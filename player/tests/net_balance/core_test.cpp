// The balancer core without a network: pick, leases and probes on a real
// io_context with a scripted resolver and prober.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net_balance/balancer.h"
#include "net_test_support.h"

namespace asio = boost::asio;
namespace nb = player::net_balance;
namespace net = player::net;
using namespace std::chrono_literals;

namespace {

net::SocketAddr lo(int last) { return net::SocketAddr::v4(127, 0, 0, static_cast<std::uint8_t>(last), 9); }

struct CoreFixture {
  asio::io_context ctx;
  std::shared_ptr<net::NetContext> net = net::NetContext::create(ctx.get_executor());
  std::atomic<std::int64_t> clock_ms{1'000'000'000};
  std::atomic<int> probes{0};
  // The prober's answer; nullopt: it never answers.
  std::optional<bool> probe_answer = true;

  ~CoreFixture() { net->close(); }

  nb::Balancer make() {
    nb::CoreConfig c;
    c.flavor = nb::kPlayerFlavor;
    c.base = net::Client::build(net, {}).value();
    c.factory = [](std::chrono::milliseconds l) { return net::client_builder(l); };
    c.resolver = [](std::string, std::uint16_t) -> asio::awaitable<player::Result<std::vector<net::SocketAddr>>> {
      co_return std::vector<net::SocketAddr>{lo(1), lo(2)};
    };
    c.prober = [this](net::SocketAddr) -> asio::awaitable<bool> {
      ++probes;
      if (probe_answer) co_return *probe_answer;  // done without suspending
      asio::steady_timer never(co_await asio::this_coro::executor, 1h);
      co_await never.async_wait(asio::use_awaitable);
      co_return false;
    };
    c.clock = [this] { return nb::Clock::time_point{} + std::chrono::milliseconds(clock_ms.load()); };
    c.rng = [](std::size_t) { return std::size_t{0}; };
    return nb::Balancer::with_config(std::move(c));
  }

  nb::Health health(const nb::HostPtr& h, std::size_t i) {
    std::lock_guard l(h->mu);
    return h->state.addrs[i].health;
  }
  std::size_t in_flight(const nb::HostPtr& h, std::size_t i) {
    std::lock_guard l(h->mu);
    return h->state.addrs[i].in_flight->load();
  }
  // Leaves the first address quarantined with its quarantine over.
  void quarantine_first(nb::Balancer& b, const nb::HostPtr& h) {
    {
      std::lock_guard l(h->mu);
      h->state.addrs[0].health = nb::Health::quarantined(b.core()->now());
    }
    clock_ms += 1;
  }
};

}  // namespace

TEST(BalancerCore, PickWithAProbeThatAnswersAtOnceDoesNotDeadlock) {
  CoreFixture fx;
  auto b = fx.make();
  auto h = *qmtest::run(fx.ctx, b.host("cdn.quellmont.test", 9));
  fx.quarantine_first(b, h);
  // pick runs inside the context, where the probe's task may start inline.
  auto picked = std::async(std::launch::async, [&] {
    auto task = [&]() -> asio::awaitable<bool> { co_return b.pick(h, {}).has_value(); };
    return qmtest::run(fx.ctx, task());
  });
  if (picked.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "pick deadlocked on its own host lock";
    std::_Exit(1);  // the stuck thread holds the lock for good
  }
  EXPECT_TRUE(picked.get());
  fx.ctx.restart();
  fx.ctx.poll();
  EXPECT_EQ(fx.probes, 1);
  EXPECT_TRUE(fx.health(h, 0).is(nb::Health::State::Trial));
}

TEST(BalancerCore, DroppedLeaseReleasesItsTrialSlotAndInFlightCount) {
  CoreFixture fx;
  auto b = fx.make();
  auto h = *qmtest::run(fx.ctx, b.host("cdn.quellmont.test", 9));
  {
    std::lock_guard l(h->mu);
    h->state.addrs[1].health = nb::Health::trial(false);
  }
  {
    auto lease = b.pick(h, {});
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->trial);
    EXPECT_EQ(lease->socket, lo(2));
    EXPECT_EQ(fx.in_flight(h, 1), 1u);
    EXPECT_TRUE(fx.health(h, 1).taken);
    // While the slot is taken, the next request goes to the healthy address.
    auto other = b.pick(h, {});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->socket, lo(1));
    EXPECT_FALSE(other->trial);
  }  // both dropped unreported
  EXPECT_EQ(fx.in_flight(h, 0), 0u);
  EXPECT_EQ(fx.in_flight(h, 1), 0u);
  EXPECT_TRUE(fx.health(h, 1).is(nb::Health::State::Trial));
  EXPECT_FALSE(fx.health(h, 1).taken);
  auto again = b.pick(h, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->trial);
  // A moved lease releases once.
  nb::Lease moved(std::move(*again));
  again.reset();
  EXPECT_EQ(fx.in_flight(h, 1), 1u);
}

TEST(BalancerCore, UnansweredProbeEndsInAQuarantineThatIsOverAtOnce) {
  CoreFixture fx;
  fx.probe_answer.reset();
  auto b = fx.make();
  auto h = *qmtest::run(fx.ctx, b.host("cdn.quellmont.test", 9));
  fx.quarantine_first(b, h);
  ASSERT_TRUE(b.pick(h, {}));
  fx.ctx.restart();
  fx.ctx.poll();
  EXPECT_EQ(fx.probes, 1);
  EXPECT_TRUE(fx.health(h, 0).is(nb::Health::State::Probing));
  // The network goes away with the probe still waiting: its task is dropped.
  fx.net->close();
  fx.ctx.restart();
  fx.ctx.poll();
  auto after = fx.health(h, 0);
  ASSERT_TRUE(after.is(nb::Health::State::Quarantined));
  EXPECT_LE(after.until, b.core()->now());
}
