// Progress reports: the filter of save_progress and the worker's order,
// retries and recovery, with a scripted service behind the poster seam.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "playback/progress.h"

namespace {

using namespace std::chrono_literals;
using Report = progress::Report;
// Checks progress reporting in layers, without a network: the pure filter, then the saves that
// fill the channel, then the worker that empties it. Fixture keeps the receiving end itself, so a
// test can read what was queued. WorkerRun gives that end to a real worker, whose poster is a
// Script that records each report and answers from a queue. The worker's io_context runs only
// inside drain, so reports saved between two drains are all queued before the worker sees them.
// Positions and durations are in milliseconds, and kMin is one minute.
constexpr uint64_t kMin = 60'000;

// Percentages are computed in f32 (30 of 100 minutes gives 30.000002).
bool near(const Report& a, const Report& b) {
  // Only the value gets a tolerance: 30.000002 matches 30, while 30.001 does not. Kind, id and the
  // finished flag must match exactly.
  return a.kind == b.kind && a.id == b.id && a.finished == b.finished && std::abs(a.value - b.value) < 1e-4f;
}
::testing::AssertionResult same(const std::optional<Report>& got, const std::optional<Report>& want) {
  // Two empty values count as the same. Past this check both are present or both absent, so
  // testing got alone is enough before reading want.
  if (got.has_value() != want.has_value()) return ::testing::AssertionFailure() << "presence differs";
  if (got && !near(*got, *want))
    return ::testing::AssertionFailure() << got->kind << "/" << got->id << " " << got->value << " " << got->finished;
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult same(const std::vector<Report>& got, const std::vector<Report>& want) {
  // The sizes must agree before the loop, which indexes both lists with one counter and reports
  // the first difference.
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "got " << got.size() << " reports";
  for (size_t i = 0; i < got.size(); ++i)
    if (auto r = same(std::optional<Report>(got[i]), std::optional<Report>(want[i])); !r) return r << " at " << i;
  return ::testing::AssertionSuccess();
}

TEST(Progress, ReportFilter) {
  const std::optional<progress::Item> movie = progress::Item{"movie", 7};
  using Report = progress::Report;
  // p and d are position and duration. The rows pin the edges: 5 % itself is too little, 96 % is
  // marked finished but keeps its value, and 105 % is cut to 100. The finished argument turns even
  // 3 % into 100, but it yields to a final report already sent and to a zero position or duration.
  struct Row {
    const char* name;
    std::optional<progress::Item> item;
    uint64_t p, d;
    bool final_sent, finished;
    std::optional<Report> want;
  } rows[] = {
      {"3 of 100 min", movie, 3 * kMin, 100 * kMin, false, false, std::nullopt},
      {"5 % exactly", movie, 5 * kMin, 100 * kMin, false, false, std::nullopt},
      {"30 of 100 min", movie, 30 * kMin, 100 * kMin, false, false, Report{"movie", 7, 30.0f, false}},
      {"96 of 100 min", movie, 96 * kMin, 100 * kMin, false, false, Report{"movie", 7, 96.0f, true}},
      {"past the end", movie, 105 * kMin, 100 * kMin, false, false, Report{"movie", 7, 100.0f, true}},
      {"finished", movie, 3 * kMin, 100 * kMin, false, true, Report{"movie", 7, 100.0f, true}},
      {"already finished", movie, 30 * kMin, 100 * kMin, true, true, std::nullopt},
      {"no title", std::nullopt, 30 * kMin, 100 * kMin, false, false, std::nullopt},
      {"no position", movie, 0, 100 * kMin, false, true, std::nullopt},
      {"no duration", movie, 30 * kMin, 0, false, true, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_TRUE(same(progress::progress_report(r.item, r.p, r.d, r.final_sent, r.finished), r.want)) << r.name;
}

struct Fixture {
  Fixture() {
    auto [tx, r] = player::rt::unbounded_channel<backend::ProgressMsg>();
    rx.emplace(std::move(r));
    cells = std::make_shared<backend::Backend>();
    cells->progress_tx = std::make_shared<backend::ProgressSender>(std::move(tx));
    cells->playing_item.set(progress::Item{"episode", 12});
    // With 100 minutes in all, the minutes given to at() are also the percentage: at(30) is
    // reported as 30.
    cells->duration_ms = 100 * kMin;
  }
  void at(uint64_t minutes) { cells->position_ms = minutes * kMin; }
  // Takes whatever is waiting without blocking and empties the channel, so a second call returns
  // only newer reports. Messages of another kind are taken out and dropped.
  std::vector<Report> queued() {
    std::vector<Report> out;
    while (auto m = rx->try_recv())
      if (auto* r = std::get_if<Report>(&m->body)) out.push_back(*r);
    return out;
  }
  // Optional so that it can be filled after the channel is made and reset to act as a worker that
  // has gone.
  std::optional<backend::ProgressReceiver> rx;
  std::shared_ptr<backend::Backend> cells;
};

TEST(Progress, SaveDropsRepeatsAndSilencesAfterTheFinishedReport) {
  Fixture f;
  f.at(30);
  progress::save_progress(*f.cells, false);
  progress::save_progress(*f.cells, false);  // a second pause at the same place
  f.at(96);
  progress::save_progress(*f.cells, false);  // past 95 %: finished, but not silenced
  EXPECT_FALSE(f.cells->progress_finished);
  f.at(97);
  progress::save_progress(*f.cells, true);
  f.at(98);
  progress::save_progress(*f.cells, false);
  // Five saves leave three reports: the second 30 is a repeat, and the one at 98 comes after the
  // final report. The final save at 97 is sent as 100.
  EXPECT_TRUE(same(f.queued(), std::vector<Report>{{"episode", 12, 30.0f, false},
                                             {"episode", 12, 96.0f, true},
                                             {"episode", 12, 100.0f, true}}));
  EXPECT_TRUE(f.cells->progress_finished);
}

TEST(Progress, PeriodicEveryFifteenWholeSecondsWhilePlaying) {
  Fixture f;
  const auto t0 = std::chrono::steady_clock::now();
  f.cells->open_started.set(t0);
  f.cells->is_playing = true;
  f.at(30);
  // 14,999 ms is 14 whole seconds, so nothing is due yet. Time is passed in as an argument, so the
  // test never waits.
  EXPECT_FALSE(progress::periodic_tick(*f.cells, 100 * kMin, true, t0 + 14999ms));
  EXPECT_TRUE(progress::periodic_tick(*f.cells, 100 * kMin, true, t0 + 15s));
  EXPECT_FALSE(progress::periodic_tick(*f.cells, 100 * kMin, true, t0 + 29s));
  // Moves the position so that the report due at 30 s is not dropped as a repeat of the one at 15
  // s.
  f.at(31);
  EXPECT_TRUE(progress::periodic_tick(*f.cells, 100 * kMin, true, t0 + 30s));
  f.cells->is_playing = false;
  EXPECT_FALSE(progress::periodic_tick(*f.cells, 100 * kMin, true, t0 + 60s));
  f.cells->is_playing = true;
  // 60 s is a multiple of 15, so in these calls it is the zero duration or the false flag that
  // holds the report back, not the clock.
  EXPECT_FALSE(progress::periodic_tick(*f.cells, 0, true, t0 + 60s));
  EXPECT_FALSE(progress::periodic_tick(*f.cells, 100 * kMin, false, t0 + 60s));
  EXPECT_EQ(f.queued().size(), 2u);
}

// The service as a script of answers: ok, retryable failure, final failure.
struct Script {
  enum Answer { Ok, Busy, Refused };
  std::deque<Answer> answers;
  std::vector<Report> posted;
  progress::Poster poster() {
    // The lambda captures this, so the Script must outlive the worker that uses it; the tests
    // declare it before the WorkerRun for that reason.
    return [this](const Report& r) -> player::rt::Task<progress::PostOutcome> {
      // Recorded before the answer is chosen, so posted counts tries, failed ones included.
      posted.push_back(r);
      // Once the script runs out, every further post succeeds; tests list answers only up to the
      // last failure that matters.
      Answer a = answers.empty() ? Ok : answers.front();
      if (!answers.empty()) answers.pop_front();
      if (a == Ok) co_return progress::PostOutcome{player::ok_status(), false};
      // The second field tells the worker whether to retry: true for Busy, false for Refused.
      co_return progress::PostOutcome{player::Err(player::Error(a == Busy ? "HTTP 503" : "HTTP 400")), a == Busy};
    };
  }
};

struct WorkerRun : Fixture {
  explicit WorkerRun(Script& s) {
    progress::WorkerOptions o;
    o.backoff = {10ms, 20ms};
    // The receiver moves into the worker here, so queued() must not be used on a WorkerRun; look
    // at the Script's posted list instead.
    boost::asio::co_spawn(io, progress::progress_worker(s.poster(), std::move(*rx), cells, o), boost::asio::detached);
  }
  void drain() {
    bool done = false;
    // The coroutine takes its references as parameters, not captures: the lambda object is gone
    // after this statement, while parameters live in the coroutine's frame. Both targets stay
    // valid because drain does not return before done is set.
    boost::asio::co_spawn(
        io,
        [](backend::Backend& c, bool& d) -> player::rt::Task<void> {
          co_await progress::drain_progress(c);
          d = true;
        }(*cells, done),
        boost::asio::detached);
    // An io_context that ran out of work stays stopped until restarted, and then run_one would
    // return at once without doing anything. Stepping until done also lets drain end while the
    // worker still waits for more.
    io.restart();
    while (!done) io.run_one();
  }
  boost::asio::io_context io;
};

TEST(ProgressWorker, RetriesABusyServiceAndKeepsOrder) {
  Script s;
  s.answers = {Script::Busy, Script::Ok, Script::Ok};
  WorkerRun w(s);
  w.at(30);
  progress::save_progress(*w.cells, false);
  w.drain();
  w.cells->playing_item.set(progress::Item{"movie", 3});
  w.at(40);
  progress::save_progress(*w.cells, false);
  w.drain();
  EXPECT_TRUE(same(s.posted, std::vector<Report>{{"episode", 12, 30.0f, false},
                                           {"episode", 12, 30.0f, false},
                                           {"movie", 3, 40.0f, false}}));
}

TEST(ProgressWorker, AFinallyFailedFinishedReportIsNotLost) {
  Script s;
  // Uses up the first try and both retries. The list is then empty, so the save further down
  // succeeds.
  s.answers = {Script::Busy, Script::Busy, Script::Busy};
  WorkerRun w(s);
  w.at(97);
  progress::save_progress(*w.cells, true);
  w.drain();
  EXPECT_EQ(s.posted.size(), 3u);  // one try and two retries
  // The title is still playing: its end is reported again at the next save.
  EXPECT_FALSE(w.cells->progress_finished);
  progress::save_progress(*w.cells, true);
  w.drain();
  ASSERT_EQ(s.posted.size(), 4u);
  EXPECT_TRUE(same(std::optional<Report>(s.posted.back()), Report{"episode", 12, 100.0f, true}));
  EXPECT_TRUE(w.cells->progress_finished);
}

TEST(ProgressWorker, RefusalsAreNotRetriedAndANewerReportSupersedesARetry) {
  Script s;
  // Refused ends the 30 % report after one post, although retries remain. Busy then meets the 40 %
  // report, and the empty script accepts the 50 % one.
  s.answers = {Script::Refused, Script::Busy};
  WorkerRun w(s);
  w.at(30);
  progress::save_progress(*w.cells, false);
  w.drain();
  EXPECT_EQ(s.posted.size(), 1u);
  EXPECT_FALSE(w.cells->last_progress.get());  // failed while current: the same report may go again
  w.at(40);
  progress::save_progress(*w.cells, false);
  w.at(50);
  progress::save_progress(*w.cells, false);  // queued while the 40 % report waits to retry
  w.drain();
  // 40 appears once: its retry gave way to the 50 % report already waiting. Without that, a second
  // 40 would stand before the 50.
  EXPECT_TRUE(same(s.posted, std::vector<Report>{{"episode", 12, 30.0f, false},
                                           {"episode", 12, 40.0f, false},
                                           {"episode", 12, 50.0f, false}}));
}

TEST(ProgressWorker, DrainWithoutWorkerReturns) {
  Fixture f;
  f.rx.reset();  // the worker is gone
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [](backend::Backend& c, bool& d) -> player::rt::Task<void> {
        co_await progress::drain_progress(c);
        d = true;
      }(*f.cells, done),
      boost::asio::detached);
  // run() returns when no work is left, so a drain stuck waiting for the missing worker, with
  // nothing pending, would show up as done still being false.
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace
