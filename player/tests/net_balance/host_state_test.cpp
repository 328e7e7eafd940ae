/*
 * Checks the rules for one host's addresses: how a resolved list becomes entries, which entry a
 * pick returns, and how reports move an entry between healthy, quarantined, probing and trial.
 * Most tests build a state with resolved(), set health or counters by hand, call a _locked
 * function and read the state back. Times come from T0 or offsets of it and no thread is started,
 * so quarantine ends are compared exactly and no lock is taken. The last tests cover helpers that
 * need no state: verdicts, status text, the random draw and the host key taken from a URL.
 */
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/io_context.hpp>

#include "net_balance/host_key.h"
#include "net_balance/host_state.h"

namespace nb = player::net_balance;
using nb::Health;
using nb::Verdict;
using player::net::SocketAddr;
using namespace std::chrono_literals;

namespace {

const nb::Flavor kFlavor{"test", "", false};
// A fixed instant replaces the running clock. It lies 1000 hours after the epoch, so taking off
// the oldest age used here, 86400 seconds or 24 hours, still gives a time after the epoch.
const auto T0 = nb::Clock::time_point{} + 1000h;

SocketAddr a4(int last, std::uint16_t port = 443) { return SocketAddr::v4(127, 0, 0, static_cast<std::uint8_t>(last), port); }

// Counts client builds across the whole program, including those made by resolved(). A test that
// reads it must zero it after its setup.
int builds = 0;
nb::PinnedBuilder builder() {
  return [](const SocketAddr&, std::chrono::milliseconds) -> player::net::HttpResult<player::net::ClientPtr> {
    ++builds;
    // Built, never sent with: a context that never runs will do.
    static boost::asio::io_context idle;
    // Declared after the context whose executor it uses. Function statics are destroyed in reverse
    // order, so this goes first and the context outlives it.
    static auto net = player::net::NetContext::create(idle.get_executor());
    return player::net::Client::build(net, {});
  };
}

// Starts from an empty state, so each address given is new. It uses EXPECT because gtest's ASSERT
// macros return without a value and cannot stand in a function that returns one.
nb::HostState resolved(std::vector<SocketAddr> addrs) {
  nb::HostState s;
  EXPECT_TRUE(nb::apply_resolution_locked(s, kFlavor, "h", std::move(addrs), T0, builder()));
  return s;
}

// Scripted draws for the power of two choices.
struct Draws {
  // Taken from the front, one for each draw. A test must supply at least as many values as the
  // pick draws, since front() on an empty deque is undefined.
  std::deque<std::size_t> values;
  // The returned function holds a pointer to this object, which must outlive it. The remainder
  // keeps a draw below n: a scripted 5 with n = 3 gives 2.
  std::function<std::size_t(std::size_t)> fn() {
    return [this](std::size_t n) {
      std::size_t v = values.front();
      values.pop_front();
      return v % n;
    };
  }
};

}  // namespace

TEST(SocketOrder, Ipv4BeforeIpv6ThenAddressThenPort) {
  auto v6 = *SocketAddr::from_ip("::1", 1);
  EXPECT_LT(a4(2, 9), v6);
  // The ports run the other way here, 9 against 1, so this holds only if the address is compared
  // before the port.
  EXPECT_LT(a4(1, 9), a4(2, 1));
  EXPECT_LT(a4(1, 1), a4(1, 2));
  EXPECT_EQ(v6.to_string(), "[::1]:1");
  EXPECT_EQ(a4(3, 8443).to_string(), "127.0.0.3:8443");
}

TEST(Resolution, DuplicatesCollapseAndConnectLimitFollowsCount) {
  auto one = resolved({a4(1), a4(1)});
  ASSERT_EQ(one.addrs.size(), 1u);
  EXPECT_EQ(one.addrs[0].connect_limit, 10s);
  // Passed in descending order but stored sorted, so index 0 is a4(1). The tests below rely on
  // index i holding the i-th lowest address.
  auto two = resolved({a4(2), a4(1)});
  ASSERT_EQ(two.addrs.size(), 2u);
  EXPECT_EQ(two.addrs[0].socket, a4(1));
  EXPECT_EQ(two.addrs[1].connect_limit, 4s);
}

// Covers both ways a new answer can meet an existing list. Growing from two to three adds to it
// and keeps clients and counters, while shrinking to one makes a new entry that inherits only what
// was learned about the address.
TEST(Resolution, GrowingKeepsOldEntriesShrinkingRebuildsWithHealth) {
  auto s = resolved({a4(1), a4(2)});
  s.addrs[0].health = Health::quarantined(T0 + 30s);
  s.addrs[0].strikes = 2;
  s.addrs[1].in_flight->store(3);
  auto client1 = s.addrs[1].client;
  // The setup has already built clients, so the count restarts to measure the next call alone.
  builds = 0;
  ASSERT_TRUE(nb::apply_resolution_locked(s, kFlavor, "h", {a4(1), a4(2), a4(3)}, T0, builder()));
  EXPECT_EQ(builds, 1);  // only the new address
  ASSERT_EQ(s.addrs.size(), 3u);
  EXPECT_EQ(s.addrs[1].client, client1);
  EXPECT_EQ(s.addrs[1].in_flight->load(), 3u);
  EXPECT_TRUE(s.addrs[2].health.is(Health::State::Healthy));

  auto old_counter = s.addrs[0].in_flight;
  // The count falls to one, and a lone address has a connect limit of 10s instead of the 4s seen
  // with two. The entry gets a fresh in-flight counter, but its quarantine and two strikes carry
  // over.
  ASSERT_TRUE(nb::apply_resolution_locked(s, kFlavor, "h", {a4(1)}, T0, builder()));
  ASSERT_EQ(s.addrs.size(), 1u);
  EXPECT_EQ(s.addrs[0].connect_limit, 10s);
  EXPECT_NE(s.addrs[0].in_flight, old_counter);
  EXPECT_TRUE(s.addrs[0].health.is(Health::State::Quarantined));
  EXPECT_EQ(s.addrs[0].strikes, 2u);
}

TEST(Resolution, FailedBuildsLeaveAddressesOut) {
  nb::HostState s;
  auto failing = [](const SocketAddr&, std::chrono::milliseconds) -> player::net::HttpResult<player::net::ClientPtr> {
    return player::Err(player::net::HttpError{player::net::HttpErrorKind::Builder, false, "no"});
  };
  // With no client built the call reports failure and leaves the resolve time unset, which
  // freshness() answers with Resolve.
  EXPECT_FALSE(nb::apply_resolution_locked(s, kFlavor, "h", {a4(1)}, T0, failing));
  EXPECT_FALSE(s.resolved_at);
}

// The limits are 60 seconds and 86400 seconds, and each belongs to the later band. An age of
// 59.999s counts as 59 whole seconds and is still Fresh, while a missing time means Resolve.
TEST(Freshness, ByAgeInWholeSeconds) {
  struct Case { std::optional<nb::Clock::duration> age; nb::Freshness want; };
  for (auto c : std::vector<Case>{{std::nullopt, nb::Freshness::Resolve},
                                  {0s, nb::Freshness::Fresh},
                                  {59s + 999ms, nb::Freshness::Fresh},
                                  {60s, nb::Freshness::Refresh},
                                  {86399s, nb::Freshness::Refresh},
                                  {86400s, nb::Freshness::Resolve}}) {
    std::optional<nb::Clock::time_point> at;
    if (c.age) at = T0 - *c.age;
    EXPECT_EQ(nb::freshness(at, T0), c.want);
  }
}

TEST(Pick, PowerOfTwoPrefersFewerInFlightTieGoesToFirstDraw) {
  auto s = resolved({a4(1), a4(2)});
  s.addrs[0].in_flight->store(0);
  s.addrs[1].in_flight->store(3);
  // The address with 0 in flight must beat the one with 3 whichever of them is drawn first.
  for (std::size_t first : {0u, 1u}) {
    Draws d{{first, 0}};
    auto out = nb::pick_locked(s, T0, {}, d.fn());
    ASSERT_TRUE(out.choice);
    EXPECT_EQ(out.choice->index, 0u);
    // A pick counts itself in the chosen address's in-flight number, so this is put back to 0
    // before the second round.
    s.addrs[0].in_flight->store(0);
  }
  s.addrs[1].in_flight->store(0);
  // Both counts are now 0, so the first draw, 1, decides.
  Draws d{{1, 0}};
  EXPECT_EQ(nb::pick_locked(s, T0, {}, d.fn()).choice->index, 1u);
  EXPECT_EQ(s.addrs[1].in_flight->load(), 1u);
}

// With one address there is nothing to fall back to. Its quarantine ended a second ago, yet it is
// handed out as a plain choice, with no probe and no trial. Only the exclusion list can leave the
// pick without a choice.
TEST(Pick, SingleAddressChosenWhateverItsHealthUnlessExcluded) {
  auto s = resolved({a4(1)});
  s.addrs[0].health = Health::quarantined(T0 - 1s);
  auto out = nb::pick_locked(s, T0, {}, nb::random);
  ASSERT_TRUE(out.choice);
  EXPECT_TRUE(out.to_probe.empty());
  EXPECT_FALSE(out.choice->trial);
  std::vector<SocketAddr> ex{a4(1)};
  EXPECT_FALSE(nb::pick_locked(s, T0, ex, nb::random).choice);
}

// No address is healthy here, so the outcome does not hang on the draws and the real random
// function can be used.
TEST(Pick, TrialTakenOnceThenOthersOrLeastBad) {
  auto s = resolved({a4(1), a4(2), a4(3)});
  s.addrs[0].health = Health::quarantined(T0 + 50s);
  s.addrs[1].health = Health::trial();
  s.addrs[2].health = Health::quarantined(T0 + 20s);
  auto first = nb::pick_locked(s, T0, {}, nb::random);
  EXPECT_EQ(first.choice->index, 1u);
  EXPECT_TRUE(first.choice->trial);
  auto second = nb::pick_locked(s, T0, {}, nb::random);  // trial taken: least bad is still the trial address
  EXPECT_EQ(second.choice->index, 1u);
  EXPECT_FALSE(second.choice->trial);
  // With the trial address excluded, two quarantined ones remain. The one ending at T0 + 20s beats
  // the one ending at T0 + 50s.
  std::vector<SocketAddr> ex{a4(2)};
  EXPECT_EQ(nb::pick_locked(s, T0, ex, nb::random).choice->index, 2u);  // earliest quarantine end
  // Releasing gives the slot back without a verdict, so the address stays on trial and the next
  // pick can take it.
  nb::release_trial_locked(s, a4(2));
  EXPECT_TRUE(nb::pick_locked(s, T0, {}, nb::random).choice->trial);
}

TEST(Pick, EndedQuarantineStartsOneProbe) {
  auto s = resolved({a4(1), a4(2)});
  // An end equal to now already counts as over.
  s.addrs[0].health = Health::quarantined(T0);
  auto out = nb::pick_locked(s, T0, {}, nb::random);
  ASSERT_EQ(out.to_probe.size(), 1u);
  EXPECT_EQ(out.choice->index, 1u);
  // The first pick moved the address on to probing, so a second pick at the same instant asks for
  // no further probe.
  EXPECT_TRUE(nb::pick_locked(s, T0, {}, nb::random).to_probe.empty());
  // A good probe leads only to a trial. It takes a successful request on that trial to make the
  // address healthy and clear its strikes.
  nb::probe_outcome_locked(s, kFlavor, "h", a4(1), true, T0);
  EXPECT_TRUE(s.addrs[0].health.is(Health::State::Trial));
  nb::report_locked(s, kFlavor, "h", a4(1), true, Verdict::Success, T0);
  EXPECT_TRUE(s.addrs[0].health.is(Health::State::Healthy));
  EXPECT_EQ(s.addrs[0].strikes, 0u);
}

// Follows one address through its penalties. The third Fail, with a Neutral in between, starts the
// first quarantine of 30s, and each later one is twice as long until the cap of 300s.
TEST(Report, FailCountsConnectFailQuarantinesLengthsDoubleToCap) {
  auto s = resolved({a4(1), a4(2)});
  auto& a = s.addrs[0];
  nb::report_locked(s, kFlavor, "h", a4(1), false, Verdict::Fail, T0);
  EXPECT_TRUE(a.health.is(Health::State::Healthy));
  nb::report_locked(s, kFlavor, "h", a4(1), false, Verdict::Neutral, T0);
  nb::report_locked(s, kFlavor, "h", a4(1), false, Verdict::Fail, T0);
  EXPECT_TRUE(a.health.is(Health::State::Healthy));
  nb::report_locked(s, kFlavor, "h", a4(1), false, Verdict::Fail, T0);
  ASSERT_TRUE(a.health.is(Health::State::Quarantined));
  EXPECT_EQ(a.health.until, T0 + 30s);

  std::vector<std::chrono::seconds> lengths;
  for (int i = 0; i < 6; ++i) {
    // Takes the address out of quarantine by hand, because a failure reported during one does not
    // extend it and each round must start a new one.
    a.health = Health::probing();
    nb::report_locked(s, kFlavor, "h", a4(1), false, Verdict::ConnectFail, T0);
    lengths.push_back(std::chrono::duration_cast<std::chrono::seconds>(a.health.until - T0));
  }
  // Doubling goes on from the 30s above: 60, 120, 240, then 480 cut to 300. Strikes stop at 5
  // although seven quarantines were started.
  EXPECT_EQ(lengths, (std::vector<std::chrono::seconds>{60s, 120s, 240s, 300s, 300s, 300s}));
  EXPECT_EQ(a.strikes, 5u);
  auto until = a.health.until;
  nb::report_locked(s, kFlavor, "h", a4(1), false, Verdict::Success, T0);
  // A new 300s quarantine from here would end at T0 + 301s, but the end stays at T0 + 300s. The
  // Success just before does not shorten it either.
  nb::report_locked(s, kFlavor, "h", a4(1), false, Verdict::ConnectFail, T0 + 1s);
  EXPECT_EQ(a.health.until, until);  // never lengthened
}

TEST(Report, TrialFailQuarantinesAtOnceAndGoneAddressIsIgnored) {
  auto s = resolved({a4(1), a4(2)});
  // The argument marks the trial slot as taken, as it is after a pick. A single Fail is then
  // enough, where a healthy address stood two.
  s.addrs[0].health = Health::trial(true);
  nb::report_locked(s, kFlavor, "h", a4(1), true, Verdict::Fail, T0);
  EXPECT_TRUE(s.addrs[0].health.is(Health::State::Quarantined));
  nb::report_locked(s, kFlavor, "h", a4(9), false, Verdict::ConnectFail, T0);  // not listed
  // A lone address stays healthy even after a failed connect, which matches the pick that hands it
  // out whatever its health.
  auto one = resolved({a4(1)});
  nb::report_locked(one, kFlavor, "h", a4(1), false, Verdict::ConnectFail, T0);
  EXPECT_TRUE(one.addrs[0].health.is(Health::State::Healthy));
}

TEST(Verdicts, ForStatusAndErrors) {
  using player::net::Headers;
  Headers ra{{"Retry-After", "3"}};
  struct Case { std::uint16_t status; Headers h; Verdict want; };
  // A 503 counts against the address only without Retry-After. The header is matched in any letter
  // case, and both its forms, seconds and a date, make the answer Neutral. A plain 500 is Neutral
  // too, unlike 502 and 504.
  for (const auto& c : std::vector<Case>{{502, {}, Verdict::Fail}, {504, {}, Verdict::Fail}, {503, {}, Verdict::Fail},
                                         {503, ra, Verdict::Neutral}, {503, {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}, Verdict::Neutral},
                                         {500, {}, Verdict::Neutral},
                                         {404, {}, Verdict::Neutral}, {304, {}, Verdict::Success},
                                         {101, {}, Verdict::Success}, {200, {}, Verdict::Success}})
    EXPECT_EQ(nb::verdict_for_status(c.status, c.h), c.want) << c.status;
  using K = player::net::HttpErrorKind;
  // For a Request error the flag decides: set, it is a ConnectFail, which quarantines at once, and
  // clear, it is a Fail, which is counted first.
  EXPECT_EQ(nb::verdict_for_error({K::Request, true, ""}), Verdict::ConnectFail);
  EXPECT_EQ(nb::verdict_for_error({K::Request, false, ""}), Verdict::Fail);
  EXPECT_EQ(nb::verdict_for_error({K::Body, false, ""}), Verdict::Fail);
  EXPECT_EQ(nb::verdict_for_error({K::Builder, false, ""}), Verdict::Neutral);
  EXPECT_EQ(nb::verdict_for_error({K::Redirect, false, ""}), Verdict::Neutral);
  EXPECT_EQ(nb::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(nb::status_text(599), "599 <unknown status code>");
}

TEST(Random, BelowNAndSpread) {
  // An empty range gives 0 instead of dividing by zero.
  EXPECT_EQ(nb::random(0), 0u);
  EXPECT_EQ(nb::random(1), 0u);
  int seen[3] = {};
  for (int i = 0; i < 300; ++i) seen[nb::random(3)]++;
  // About 100 hits are expected for each value with a standard deviation near 8, so a floor of 50
  // practically never fails by chance.
  for (int n : seen) EXPECT_GT(n, 50);
}

TEST(HostKey, ExplicitPortElseTheSchemesDefault) {
  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  };
  // The expected name is lower-case and an IPv6 host loses its brackets. The scheme is matched in
  // any letter case. A scheme without a known port, or a URL without a host, gives no key.
  const Case cases[] = {
      {"https://CDN.Example.test/a", {{"cdn.example.test", 443}}},
      {"http://h.test/", {{"h.test", 80}}},
      {"wss://party.example.test/ws", {{"party.example.test", 443}}},
      {"ws://party.example.test/ws", {{"party.example.test", 80}}},
      {"WSS://party.example.test/ws", {{"party.example.test", 443}}},
      {"wss://party.example.test:8443/ws", {{"party.example.test", 8443}}},
      {"ftp://f.test/x", {{"f.test", 21}}},
      {"https://[::1]:8443/", {{"::1", 8443}}},
      {"gopher://g.test/", std::nullopt},
      {"/relative/path", std::nullopt},
  };
  for (const auto& c : cases) {
    auto k = nb::host_key(c.url);
    // Must stop the test on a mismatch: past this point a present key implies an expected one,
    // which the lines below dereference.
    ASSERT_EQ(k.has_value(), c.want.has_value()) << c.url;
    if (!k) continue;
    EXPECT_EQ(k->name, c.want->first) << c.url;
    EXPECT_EQ(k->port, c.want->second) << c.url;
  }
}
