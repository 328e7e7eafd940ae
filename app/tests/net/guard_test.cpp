/*
 * Checks the network guard, which decides whether a call may go out, must wait or is refused. The
 * GuardState tests drive State directly and hand it the time with each call, so they need no
 * clock: outcomes go in through record, and check or pace_step shows their effect. The Guard tests
 * go through the asynchronous admission instead, on a virtual clock that notes the sleeps asked
 * for. There an admitted call yields a ticket, which is finished with an outcome or dropped.
 */
#include <gtest/gtest.h>

#include "net/net_guard.h"
#include "net/virtual_clock.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using net_guard::Blocked;
using net_guard::Family;
using net_guard::Outcome;
using net_guard::State;

namespace {

// An hour past the clock's epoch, so that T0 minus a window of 30 or 60 s is still a positive
// time.
const net_guard::Instant T0 = net_guard::Instant{} + 1h;

// An empty result means the call is let through, so EXPECT_FALSE(check(...)) expects admission. If
// the call is let through as a breaker's trial, `trial` is set, and the caller must hand that flag
// back to record.
std::optional<Blocked> check(State& s, net_guard::Instant now, Family f, bool* trial = nullptr) {
  return s.check(now, f, true, trial);
}

}  // namespace

// The budget is shared: Api and Link spend it, and Manifest and Img are refused as well. Api gets
// four failures here, one short of the five that open a breaker, so the refusals come from the
// budget.
TEST(GuardState, FourClientErrorsWithin10sRefuseEveryFamilyAndWarnOnce) {
  player::testing::LogCapture quiet("quellmont_desktop::net_guard");
  State s(T0);
  auto logs = s.record(T0, Family::Api, false, Outcome::status(404));
  s.record(T0 + 1s, Family::Link, false, Outcome::status(403));
  s.record(T0 + 2s, Family::Api, false, Outcome::status(410));
  EXPECT_FALSE(check(s, T0 + 3s, Family::Manifest));
  auto fourth = s.record(T0 + 3s, Family::Api, false, Outcome::status(400));
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_EQ(fourth[0], "network guard: 4xx budget spent, holding calls for up to 10 s");
  EXPECT_TRUE(s.record(T0 + 4s, Family::Api, false, Outcome::status(404)).empty());  // fifth: no second warning
  EXPECT_EQ(check(s, T0 + 5s, Family::Manifest), Blocked::budget());
  EXPECT_EQ(check(s, T0 + 9999ms, Family::Img), Blocked::budget());
  // the oldest (T0) is 10 s old at T0+10s; four remain until T0+11s
  EXPECT_EQ(check(s, T0 + 10s, Family::Api), Blocked::budget());
  // The 403 of T0+1s is now exactly 10 s old and no longer counts, which leaves the three from
  // T0+2s, T0+3s and T0+4s.
  EXPECT_FALSE(check(s, T0 + 11s, Family::Api));
}

TEST(GuardState, ExpectedNotFoundAndImagesStayOutOfTheBudget) {
  State s(T0);
  // The last argument marks the 404 as expected, which keeps it out of both the 4xx budget and the
  // breaker's failures.
  for (int i = 0; i < 6; ++i) s.record(T0 + i * 1ms, Family::Api, false, Outcome::status(404, {}, true));
  for (int i = 0; i < 6; ++i) s.record(T0 + i * 1ms, Family::Img, false, Outcome::status(404));
  EXPECT_TRUE(s.recent_4xx.empty());
  EXPECT_FALSE(check(s, T0 + 1s, Family::Api));
  EXPECT_TRUE(s.breaker(Family::Api).failures.empty());
  // for images a 404 is still a failure of their family
  EXPECT_EQ(check(s, T0 + 1s, Family::Img), Blocked::breaker(Family::Img));
}

TEST(GuardState, BreakerOpensHalfOpensAndDoublesOnFailedTrial) {
  State s(T0);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.record(T0 + i * 1s, Family::Link, false, Outcome::transport_failure()).empty());
  // The fifth failure within the window opens the breaker, here from T0+4s until T0+14s.
  auto opened = s.record(T0 + 4s, Family::Link, false, Outcome::transport_failure());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "network guard: Link breaker open for 10 s");
  EXPECT_EQ(check(s, T0 + 5s, Family::Link), Blocked::breaker(Family::Link));
  EXPECT_FALSE(check(s, T0 + 5s, Family::Api));

  bool trial = false;
  // At exactly T0+14s the rest is over, and the first caller is let through as the trial. Later
  // callers are refused until its outcome is recorded.
  EXPECT_FALSE(check(s, T0 + 14s, Family::Link, &trial));
  EXPECT_TRUE(trial);
  EXPECT_EQ(check(s, T0 + 14s, Family::Link), Blocked::breaker(Family::Link));  // one trial at a time
  EXPECT_EQ(s.check(T0 + 14s, Family::Link, false, nullptr), Blocked::breaker(Family::Link));
}

TEST(GuardState, TrialOutcomes) {
  // Five failures at T0: the Api breaker is open until T0+10s.
  auto opened = [] {
    State s(T0);
    for (int i = 0; i < 5; ++i) s.record(T0, Family::Api, false, Outcome::transport_failure());
    return s;
  };
  {  // failed trial: 20 s, then 40 s
    State s = opened();
    bool trial = false;
    ASSERT_FALSE(check(s, T0 + 10s, Family::Api, &trial));
    // The new rest counts from the time of the failure, not from the admission: T0+11s + 20 s =
    // T0+31s, so T0+30s is still refused.
    auto logs = s.record(T0 + 11s, Family::Api, trial, Outcome::status(503));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "network guard: Api breaker open for 20 s");
    EXPECT_EQ(check(s, T0 + 30s, Family::Api), Blocked::breaker(Family::Api));
    ASSERT_FALSE(check(s, T0 + 31s, Family::Api, &trial));
    EXPECT_EQ(s.record(T0 + 31s, Family::Api, trial, Outcome::status(500))[0], "network guard: Api breaker open for 40 s");
  }
  {  // successful trial closes and restores 10 s
    State s = opened();
    bool trial = false;
    ASSERT_FALSE(check(s, T0 + 10s, Family::Api, &trial));
    s.record(T0 + 10s, Family::Api, trial, Outcome::status(200));
    EXPECT_FALSE(s.breaker(Family::Api).open_until);
    EXPECT_EQ(s.breaker(Family::Api).open_for, 10s);
  }
  {  // 401 on the trial frees it; the breaker stays half-open
    State s = opened();
    bool trial = false;
    ASSERT_FALSE(check(s, T0 + 10s, Family::Api, &trial));
    // A 401 tells neither success nor failure of the family: open_until stays set but the trial
    // flag is cleared, so the next caller becomes a new trial at the same instant.
    s.record(T0 + 10s, Family::Api, trial, Outcome::status(401));
    EXPECT_FALSE(s.breaker(Family::Api).trial);
    EXPECT_TRUE(s.breaker(Family::Api).open_until);
    EXPECT_FALSE(check(s, T0 + 10s, Family::Api, &trial));
    EXPECT_TRUE(trial);
  }
}

// While a trial runs, every outcome of the family, the trial's or that of a
// request admitted before the breaker opened.
TEST(GuardState, OutcomesDuringATrial) {
  // One outcome recorded while a trial is out, and the breaker expected afterwards. A failure
  // reopens the breaker for 20 s and a success closes it, whichever request it came from. A
  // neutral answer frees the trial only when the trial itself got it; from an earlier request it
  // changes nothing, so callers are still refused because the trial is running.
  struct Case {
    const char* name;
    bool by_trial;
    Outcome outcome;
    bool open;        // refused right after (at T0 + 11 s)
    int open_for_s;   // the breaker's next rest
    bool trial_left;  // the trial flag afterwards
  };
  const Case cases[] = {
      {"trial fails", true, Outcome::status(503), true, 20, false},
      {"earlier request fails", false, Outcome::status(500), true, 20, false},
      {"earlier request, transport failure", false, Outcome::transport_failure(), true, 20, false},
      {"earlier request, 404", false, Outcome::status(404), true, 20, false},
      {"trial succeeds", true, Outcome::status(200), false, 10, false},
      {"earlier request succeeds", false, Outcome::status(204), false, 10, false},
      {"trial answers 401", true, Outcome::status(401), false, 10, false},
      {"earlier request answers 409", false, Outcome::status(409), true, 10, true},
      {"earlier request, expected 404", false, Outcome::status(404, {}, true), true, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s(T0);
    for (int i = 0; i < 5; ++i) s.record(T0, Family::Api, false, Outcome::transport_failure());
    bool trial = false;
    ASSERT_FALSE(check(s, T0 + 10s, Family::Api, &trial));
    ASSERT_TRUE(trial);
    // A failure recorded here reopens the breaker until T0+30s, so the check at T0+11s falls well
    // inside the new rest.
    s.record(T0 + 10s, Family::Api, c.by_trial, c.outcome);
    const auto& b = s.breaker(Family::Api);
    EXPECT_EQ(b.trial, c.trial_left);
    EXPECT_EQ(b.open_for, std::chrono::seconds(c.open_for_s));
    // Half-open (after a freed trial) admits a new trial; open or trial refuses.
    EXPECT_EQ(s.check(T0 + 11s, Family::Api, false, nullptr).has_value(), c.open);
  }
}

TEST(GuardState, FailuresOlderThan30sDoNotCount) {
  State s(T0);
  for (int i = 0; i < 4; ++i) s.record(T0, Family::Api, false, Outcome::transport_failure());
  // The four failures at T0 are 1 ms too old, so this one stands alone and opens nothing. In the
  // second state they are exactly 30 s old, still count, and make this the fifth.
  EXPECT_TRUE(s.record(T0 + 30001ms, Family::Api, false, Outcome::transport_failure()).empty());
  State t(T0);
  for (int i = 0; i < 4; ++i) t.record(T0, Family::Api, false, Outcome::transport_failure());
  EXPECT_EQ(t.record(T0 + 30s, Family::Api, false, Outcome::transport_failure()).size(), 1u);  // exactly 30 s stays
}

TEST(GuardState, HoldsFromRetryAfter) {
  State s(T0);
  // A 429 without Retry-After holds for 30 s, and a longer wait than 120 s is cut to 120 s. The
  // later 5 s would end at T0+6s, before the hold already set, so it is ignored.
  s.record(T0, Family::Api, false, Outcome::status(429));
  EXPECT_EQ(s.hold_until, T0 + 30s);
  s.record(T0, Family::Api, false, Outcome::status(429, 3600s));
  EXPECT_EQ(s.hold_until, T0 + 120s);
  s.record(T0 + 1s, Family::Api, false, Outcome::status(429, 5s));
  EXPECT_EQ(s.hold_until, T0 + 120s);  // never shortened
  State t(T0);
  // Unlike a 429, a 503 holds calls only when it names a wait; without one it is just a failure
  // for the breaker.
  t.record(T0, Family::Api, false, Outcome::status(503));
  EXPECT_FALSE(t.hold_until);
  EXPECT_EQ(t.breaker(Family::Api).failures.size(), 1u);
  t.record(T0, Family::Api, false, Outcome::status(503, 7s));
  EXPECT_EQ(t.hold_until, T0 + 7s);
  t.record(T0, Family::Api, false, Outcome::status(401));
  EXPECT_EQ(t.breaker(Family::Api).failures.size(), 2u);
}

TEST(GuardState, NewNamesArePacedByTheBucket) {
  State s(T0);
  // The bucket starts with 18 tokens and a new name costs one. The first step pays, sets `paid`
  // and returns the wait; the second, with `paid` set, returns nothing, which means the call may
  // go.
  for (int i = 0; i < 18; ++i) {
    bool paid = false;
    EXPECT_EQ(s.pace_step(T0, Family::Api, "n" + std::to_string(i), paid), net_guard::Duration::zero());
    EXPECT_FALSE(s.pace_step(T0, Family::Api, "n" + std::to_string(i), paid));
  }
  bool paid = false;
  // The bucket is empty, so this name takes it to -1, and at one token a second the debt is paid
  // off in 1 s. The next name goes to -2 and waits 2 s.
  EXPECT_EQ(s.pace_step(T0, Family::Api, std::string("n19"), paid), 1s);
  paid = false;
  EXPECT_EQ(s.pace_step(T0, Family::Api, std::string("n20"), paid), 2s);
  paid = false;
  EXPECT_EQ(s.pace_step(T0, Family::Api, std::string("n3"), paid), net_guard::Duration::zero());  // seen 0 s ago
  paid = false;
  EXPECT_EQ(s.pace_step(T0, Family::Img, std::nullopt, paid), net_guard::Duration::zero());  // images never pay
  // 18 tokens less 20 new names; the repeat and the image cost nothing.
  EXPECT_DOUBLE_EQ(s.tokens, -2.0);
  // a repeat 60 s later counts as new again
  paid = false;
  EXPECT_EQ(s.pace_step(T0 + 60s, Family::Api, std::string("n3"), paid), net_guard::Duration::zero());
  EXPECT_DOUBLE_EQ(s.tokens, 17.0);  // min(-2 + 60, 18) - 1
}

TEST(Guard, AdmissionWaitsOutHoldsAndTokenDebtOnItsClock) {
  VirtualClock vc;
  net_guard::Guard g(vc.clock());
  boost::asio::io_context io;
  auto admit = [&](std::string url) { return run_task(io, g.admit_path(std::move(url))); };
  // Spends the 18 tokens without moving the clock, so the next new name has to wait. Each ticket
  // is finished at once, which gives its permit back.
  for (int i = 0; i < 18; ++i) {
    auto t = admit("Movie/" + std::to_string(i));
    ASSERT_TRUE(t.ok());
    std::move(t).value().finish(Outcome::status(200));
  }
  EXPECT_TRUE(vc.s->sleeps.empty());
  auto t19 = admit("Movie/new19");
  ASSERT_TRUE(t19.ok());
  ASSERT_EQ(vc.s->sleeps.size(), 1u);
  EXPECT_EQ(vc.s->sleeps[0], 1s);
  std::move(t19).value().finish(Outcome::status(429, 3s));

  // Images pay no token, so the 3 s sleep comes from the hold of the 429 alone.
  auto img = run_task(io, g.admit_inner(Family::Img, std::nullopt));
  ASSERT_TRUE(img.ok());
  ASSERT_EQ(vc.s->sleeps.size(), 2u);
  EXPECT_EQ(vc.s->sleeps[1], 3s);  // images wait for the hold too
}

TEST(Guard, HalfOpenTrialAdmitsOneAndDroppedTicketFreesIt) {
  VirtualClock vc;
  net_guard::Guard g(vc.clock());
  boost::asio::io_context io;
  for (int i = 0; i < 5; ++i) {
    auto t = run_task(io, g.admit_path("link/A"));
    ASSERT_TRUE(t.ok());
    std::move(t).value().finish(Outcome::transport_failure());
  }
  auto refused = run_task(io, g.admit_path("link/A"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Blocked::breaker(Family::Link));
  // The open breaker belongs to Link; this path counts as Api and passes.
  EXPECT_TRUE(run_task(io, g.admit_path("Movie/1")).ok());
  vc.advance(10s);
  {
    auto trial = run_task(io, g.admit_path("link/A"));
    ASSERT_TRUE(trial.ok());
    EXPECT_TRUE(trial->trial());
    EXPECT_EQ(run_task(io, g.admit_path("link/B")).error(), Blocked::breaker(Family::Link));
    EXPECT_EQ(g.refusal(Family::Link), Blocked::breaker(Family::Link));
  }  // dropped unfinished
  // Dropping the ticket freed the trial without counting as a failure: a failed trial would have
  // kept the family closed for another 20 s.
  auto again = run_task(io, g.admit_path("link/A"));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->trial());
  std::move(again).value().finish(Outcome::status(200));
  EXPECT_FALSE(g.refusal(Family::Link));
}

TEST(Guard, PermitsAreHeldUntilTicketsEnd) {
  VirtualClock vc;
  net_guard::Guard g(vc.clock());
  boost::asio::io_context io;
  std::vector<net_guard::Ticket> held;
  // Six tickets take up the permits. They share one name, so pacing adds no wait and the seventh
  // call can be stopped by the permits alone.
  for (int i = 0; i < 6; ++i) held.push_back(std::move(run_task(io, g.admit_path("Movie/1")).value()));
  bool seventh = false;
  boost::asio::co_spawn(io, [&]() -> player::rt::Task<void> {
    auto t = co_await g.admit_path("Movie/1");
    seventh = t.ok();
  }, boost::asio::detached);
  // An io_context that has run out of work stays stopped until restart. The two run_for limits are
  // real time, not the virtual clock's.
  io.restart();
  io.run_for(50ms);
  EXPECT_FALSE(seventh);
  std::move(held.back()).finish(Outcome::status(200));
  held.pop_back();
  io.restart();
  io.run_for(200ms);
  EXPECT_TRUE(seventh);
  // A permit is free by now, as the seventh ticket ended with its coroutine, yet an unadmitted
  // ticket holds none.
  EXPECT_FALSE(g.unadmitted(Family::Api).has_permit());
}
