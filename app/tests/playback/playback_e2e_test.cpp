// Progress reports and skip markers against the local service: what reaches
// the wire (its request log) under faults, and what is kept of the answers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/api_facade.h"
#include "playback/progress.h"
#include "playback/skip.h"
#include "support/clients.h"
#include "support/io_api.h"
#include "tools/local-service/testing/service_suite.h"
#include "utils/json.h"

using namespace std::chrono_literals;
using player::rt::Task;

namespace {

// Runs the progress worker and the skip loader against a local service and checks both ends: the
// requests the service logged and the state left behind in the shared cells. A progress report
// goes from save_progress through a channel to the worker and out by the API poster, so
// drain_progress has to finish before the log is read. Skip data goes the other way, from
// load_skip into a state that reset has first tied to a title. The service starts once for the
// suite, while the client API is set up anew for each test.
class PlaybackE2e : public localsvc::testing::ServiceSuite<PlaybackE2e>, protected test_support::IoApi {
 protected:
  static void SetUpTestSuite() { start_service(localsvc::testing::catalogue_service()); }
  void SetUp() override {
    ServiceSuite::SetUp();
    ASSERT_TRUE(start_api(*svc, "dev-playback"));
  }
  std::vector<localsvc::LoggedRequest> requests(std::string_view target) {
    return localsvc::testing::logged_at(*svc, target);
  }
};

TEST_F(PlaybackE2e, ProgressRetriesABusyServiceThenRecoversAfterAFinalFailure) {
  auto [tx, rx] = player::rt::unbounded_channel<backend::ProgressMsg>();
  auto cells = std::make_shared<backend::Backend>();
  cells->progress_tx = std::make_shared<backend::ProgressSender>(std::move(tx));
  progress::WorkerOptions o;
  // Two waits allow two retries, so a report is tried at most three times; the fault with times =
  // 3 below uses up exactly those tries.
  o.backoff = {20ms, 40ms};
  boost::asio::co_spawn(io, progress::progress_worker(progress::api_poster(api), std::move(rx), cells, o),
                        boost::asio::detached);
  cells->playing_item.set(progress::Item{"movie", 1002});
  cells->duration_ms = 100 * 60'000;
  cells->position_ms = 50 * 60'000;
  // Bodies are compared as exact text, so key order and the form of the number count too. 50 of
  // 100 minutes must come out as 50.0.
  const std::string body50 = R"({"finished":false,"media":{"id":1002,"type":"movie"},"value":50.0})";

  // 503 once, then 200: one retry.
  ASSERT_TRUE(svc->set_fault("/api/progress/save", {.status = 503, .times = 1}).ok());
  progress::save_progress(*cells, false);
  run(progress::drain_progress(*cells));
  auto sent = requests("/api/progress/save");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, body50);
  }

  // Three 503s: given up; the title is still playing, so the same report
  // goes again at the next save, and the service gets the finished one in order.
  ASSERT_TRUE(svc->clear_requests().ok());
  // The position has to move first: a save at the old place would repeat the 50 % report and be
  // dropped before it reached the worker.
  cells->position_ms = 75 * 60'000;
  ASSERT_TRUE(svc->set_fault("/api/progress/save", {.status = 503, .times = 3}).ok());
  progress::save_progress(*cells, false);
  run(progress::drain_progress(*cells));
  EXPECT_EQ(requests("/api/progress/save").size(), 3u);
  progress::save_progress(*cells, false);
  progress::save_progress(*cells, true);
  run(progress::drain_progress(*cells));
  sent = requests("/api/progress/save");
  // The log was not cleared after the three failed tries, so entries 0 to 2 are those and the two
  // new reports are 3 and 4.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3].body, R"({"finished":false,"media":{"id":1002,"type":"movie"},"value":75.0})");
  EXPECT_EQ(sent[4].body, R"({"finished":true,"media":{"id":1002,"type":"movie"},"value":100.0})");
  EXPECT_TRUE(cells->progress_finished);
}

// An episode the generated catalogue gives markers.
int32_t episode_with_markers() {
  std::ifstream f(QM_TEST_CATALOGUE_FILE);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  const auto at = text.find("\"episode:");
  if (at == std::string::npos) return 0;
  // The search text is nine characters long with its opening quote, so +9 lands on the first
  // digit, and atoi stops at the first character that is no digit. A file that cannot be read
  // gives empty text and so 0, which the caller rejects.
  return std::atoi(text.c_str() + at + 9);
}

TEST_F(PlaybackE2e, MarkersAndNextEpisodeOfTheCurrentTitleOnly) {
  const int32_t ep = episode_with_markers();
  ASSERT_GT(ep, 0);
  auto shared = [] { return std::make_shared<skip::SharedSkipState>(backend::LockRank::SkipState); };
  auto state = shared();
  // The state must name its title before the load, since answers are kept only for the title it
  // names at that point.
  state->with([&](skip::SkipState& s) { skip::reset(s, "episode", ep); });
  run(skip::load_skip(api, state, "episode", ep));
  const skip::SkipState got = state->get();
  ASSERT_EQ(got.markers.size(), 2u);
  EXPECT_EQ(got.markers[0].kind, "intro");
  EXPECT_EQ(got.markers[1].kind, "credits");
  auto item = run(api->episode(ep));
  ASSERT_TRUE(item.ok());
  auto next = run(api->next_episode(item->parent_id.value_or(0), ep));
  // The expected value comes from asking the API directly. If that lookup fails, the loader must
  // have left the field empty as well.
  EXPECT_EQ(got.next_episode, next.ok() ? std::optional<int32_t>(next->id) : std::nullopt);

  // Another title opened meanwhile: the answers are dropped.
  auto stale = shared();
  stale->with([&](skip::SkipState& s) { skip::reset(s, "movie", 1001); });
  run(skip::load_skip(api, stale, "episode", ep));
  EXPECT_TRUE(stale->get().markers.empty());
  EXPECT_FALSE(stale->get().next_episode);

  // A failing marker lookup means no markers, nothing else.
  vc.advance(11s);
  ASSERT_TRUE(svc->set_fault("/api/marker/", {.status = 500}).ok());
  auto failed = shared();
  failed->with([&](skip::SkipState& s) { skip::reset(s, "episode", ep); });
  run(skip::load_skip(api, failed, "episode", ep));
  EXPECT_TRUE(failed->get().markers.empty());
  // Compared with the first load's result, to show that the marker fault leaves the next-episode
  // lookup untouched.
  EXPECT_EQ(failed->get().next_episode, got.next_episode);

  // A movie never looks up a next episode.
  ASSERT_TRUE(svc->clear_requests().ok());
  auto movie = shared();
  movie->with([&](skip::SkipState& s) { skip::reset(s, "movie", 1001); });
  run(skip::load_skip(api, movie, "movie", 1001));
  auto all = svc->requests();
  ASSERT_TRUE(all.ok());
  for (const auto& r : *all) EXPECT_EQ(r.target.find("/api/episode"), std::string::npos) << r.target;
}

}  // namespace
