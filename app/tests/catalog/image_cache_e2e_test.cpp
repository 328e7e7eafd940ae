/*
 * Runs the image cache against a local HTTP service and checks what a caller receives, how many
 * requests leave, and what stays on disk or is remembered as failed. The fixture gives each test a
 * fresh folder, guard and cache, and later caches made over the same folder stand in for a
 * restart. Cache, balancer and service meet on one io_context that the test thread drives itself,
 * while a small thread pool is handed to the cache as a second executor. Time for the guard comes
 * from a virtual clock, so minutes pass by advancing it, whereas service delays and the
 * cancellation timer run in real time. The service's request log is the main evidence, so tests
 * clear it before a step whose requests they count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "catalog/images/image_cache.h"
#include "net/http_error.h"
#include "net/net_context.h"
#include "net/virtual_clock.h"
#include "tools/local-service/testing/service_suite.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using image_cache::DecodedImage;
using Got = std::optional<DecodedImage>;

namespace {

class ImagesE2e : public localsvc::testing::ServiceSuite<ImagesE2e> {
 protected:
  static void SetUpTestSuite() { start_service({.extra_args = {"--images-dir", QM_TEST_IMAGES_DIR}}); }
  void SetUp() override {
    ServiceSuite::SetUp();
    auto b = http::build_balancer(net);
    ASSERT_TRUE(b.ok());
    bal.emplace(std::move(b).value());
    // Process id and test name keep parallel runs apart. The folder is emptied first because a
    // file left by an earlier run could answer a fetch that is expected to reach the service.
    dir = fs::temp_directory_path() / ("qm-images-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    guard = std::make_shared<net_guard::Guard>(vc.clock());
    images = make(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Every instance shares the fixture's guard, so breaker state carries over between them, while
  // pictures held in memory do not. An empty optional means no disk folder.
  std::shared_ptr<image_cache::Images> make(std::optional<fs::path> d) {
    return image_cache::make(std::move(d), guard, svc->url("localhost", ""), pool.get_executor());
  }
  Got fetch(const std::string& path, std::string size = "w342", image_cache::Images* im = nullptr) {
    return run_task(io, image_cache::fetch_image(im ? *im : *images, *bal, std::move(size), path));
  }
  std::vector<std::string> targets() {
    auto r = svc->requests();
    // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    if (r.ok())
      for (auto& l : *r) out.push_back(l.target);
    return out;
  }
  void fault(localsvc::Fault f, std::string prefix = "/img/") { ASSERT_TRUE(svc->set_fault(prefix, f).ok()); }

  // Members are destroyed in reverse order, so the io_context and the pool must stay declared
  // ahead of the objects that run on them, and net_scope ahead of the reference into it.
  asio::io_context io;
  player::net::NetScope net_scope{io.get_executor()};
  const player::net::NetContextPtr& net = net_scope.context();
  asio::thread_pool pool{2};
  VirtualClock vc;
  std::shared_ptr<net_guard::Guard> guard;
  std::optional<balancer::Balancer> bal;
  fs::path dir;
  std::shared_ptr<image_cache::Images> images;
};

}  // namespace

TEST_F(ImagesE2e, OnePictureForEveryFormOfItsPathAndOneRequest) {
  auto a = fetch("/m00001.jpg");  // n % 3 == 1: the JPEG variant
  ASSERT_TRUE(a);
  EXPECT_EQ(a->width, 342u);
  EXPECT_EQ(a->height, 514u);
  auto b = fetch("//m00001.jpg");
  auto c = fetch("m00001.jpg");
  ASSERT_TRUE(b && c);
  EXPECT_EQ(a->pixels, b->pixels);  // shared, not copied
  EXPECT_EQ(a->pixels, c->pixels);
  EXPECT_EQ(targets(), std::vector<std::string>{"/img/w342/m00001.jpg"});
  EXPECT_TRUE(fs::exists(dir / "w342_m00001.jpg.img"));
  EXPECT_TRUE(image_cache::cached(*images, "w342", "/m00001.jpg"));
  auto webp = fetch("/b00002.jpg", "w1280");  // a WebP under a .jpg name
  ASSERT_TRUE(webp);
  EXPECT_EQ(webp->width, 1280u);
}

TEST_F(ImagesE2e, TwentyCallersOneRequest) {
  // The delay keeps the first request open long enough for the other callers to find it in flight.
  fault({.delay_ms = 300});
  std::vector<std::future<Got>> all;
  for (int i = 0; i < 20; ++i)
    all.push_back(asio::co_spawn(io, image_cache::fetch_image(*images, *bal, "w342", "/m00004.jpg"), asio::use_future));
  // An io_context that has run out of work stays stopped, and run_one would then return at once
  // and this loop would spin for ever.
  io.restart();
  for (auto& f : all)
    while (f.wait_for(0s) != std::future_status::ready) io.run_one();
  auto first = all[0].get();
  ASSERT_TRUE(first);
  // Starts at 1 because a future's get may be called only once, and the first was consumed above.
  for (std::size_t i = 1; i < all.size(); ++i) {
    auto g = all[i].get();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->pixels, first->pixels);
  }
  EXPECT_EQ(targets().size(), 1u);
  EXPECT_TRUE(images->flights.empty());
}

TEST_F(ImagesE2e, CancelledLoaderHandsTheLoadToAWaiter) {
  // Only the first request is slow. The cancellation at 150 ms lands inside its 400 ms delay, and
  // the waiter's own request is then answered without one.
  fault({.delay_ms = 400, .times = 1});
  asio::cancellation_signal stop;
  auto first = asio::co_spawn(io, image_cache::fetch_image(*images, *bal, "w342", "/p00007.jpg"),
                              asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  auto second = asio::co_spawn(io, image_cache::fetch_image(*images, *bal, "w342", "/p00007.jpg"), asio::use_future);
  asio::steady_timer t(io, 150ms);
  t.async_wait([&](auto) { stop.emit(asio::cancellation_type::terminal); });
  io.restart();
  while (second.wait_for(0s) != std::future_status::ready) io.run_one();
  EXPECT_ANY_THROW(first.get());
  auto got = second.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 342u);
  EXPECT_EQ(targets().size(), 2u);  // the abandoned request and the waiter's own
}

TEST_F(ImagesE2e, ClientErrorsAreRememberedForFiveMinutes) {
  EXPECT_FALSE(fetch("/nothing-here.jpg"));  // 404
  EXPECT_FALSE(fetch("/nothing-here.jpg"));
  EXPECT_EQ(targets().size(), 1u);
  vc.advance(299s);
  EXPECT_FALSE(fetch("nothing-here.jpg"));
  EXPECT_EQ(targets().size(), 1u);
  // 299 s + 2 s = 301 s, just past the 300 s for which the 404 is kept.
  vc.advance(2s);
  EXPECT_FALSE(fetch("/nothing-here.jpg"));
  EXPECT_EQ(targets().size(), 2u);
}

TEST_F(ImagesE2e, RetriesFollowTheStatus) {
  struct Case {
    unsigned status;
    std::size_t requests;
    std::size_t sleeps;  // backoff waits
    bool remembered;
  };
  int n = 10;
  // A 503 is tried three times with two backoff waits, while 429 and 408 are also tried three
  // times but without a wait in the backoff range. 501 and 410 get one request, and only 410 is
  // remembered.
  for (const Case& c : std::initializer_list<Case>{
           {503, 3, 2, false}, {429, 3, 0, false}, {408, 3, 0, false}, {501, 1, 0, false}, {410, 1, 0, true}}) {
    ASSERT_TRUE(svc->clear_requests().ok());
    vc.s->sleeps.clear();
    vc.advance(600s);  // past any hold or breaker of the previous case
    fault({.status = c.status});
    std::string path = "/m" + std::to_string(n++) + ".jpg";
    EXPECT_FALSE(fetch(path)) << c.status;
    EXPECT_EQ(targets().size(), c.requests) << c.status;
    std::size_t backoffs = 0;
    // Counts only waits in the backoff range, so a recorded sleep of another length does not
    // disturb the tally.
    for (auto d : vc.s->sleeps) backoffs += d >= 750ms && d <= 2500ms;
    EXPECT_EQ(backoffs, c.sleeps) << c.status;
    // This check also guards the indexing below. The two bounds do not overlap, so the second wait
    // must be the longer one.
    if (c.sleeps == 2) {
      EXPECT_LE(vc.s->sleeps[0], 1250ms);
      EXPECT_GE(vc.s->sleeps[1], 1500ms);
    }
    ASSERT_TRUE(svc->clear_faults().ok());
    ASSERT_TRUE(svc->clear_requests().ok());
    // The service is healthy again and the clock has not been advanced here, so a missing picture
    // with no request can only come from the remembered failure.
    EXPECT_EQ(fetch(path).has_value(), !c.remembered) << c.status;
    EXPECT_EQ(targets().size(), c.remembered ? 0u : 1u) << c.status;
  }
}

TEST_F(ImagesE2e, GuardRefusalSendsNothingAndIsNotRemembered) {
  auto now = vc.s->now;
  guard->inspect([&](net_guard::State& s) { s.breaker(net_guard::Family::Img).open_until = now + 10s; });
  EXPECT_FALSE(fetch("/c09001.jpg"));
  // Unlike fetch_image, this result tells a refusal by the guard apart from a picture that could
  // not be had.
  auto refused = run_task(io, image_cache::fetch(*images, *bal, "w342", "/c09001.jpg"));
  EXPECT_TRUE(refused.refused);
  EXPECT_FALSE(refused.image);
  EXPECT_TRUE(targets().empty());
  vc.advance(11s);
  EXPECT_TRUE(fetch("/c09001.jpg"));
  EXPECT_EQ(targets().size(), 1u);
}

TEST_F(ImagesE2e, DiskRoundTripAcrossInstances) {
  ASSERT_TRUE(fetch("/s00005.jpg", "w300"));
  ASSERT_TRUE(svc->clear_requests().ok());
  // Any request would now fail, so a picture can only come from the folder.
  fault({.status = 500});
  auto again = make(dir);
  auto got = fetch("/s00005.jpg", "w300", again.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 300u);
  EXPECT_TRUE(targets().empty());
  // No disk folder: a new instance asks the service again.
  ASSERT_TRUE(svc->clear_faults().ok());
  auto memory_only = make(std::nullopt);
  EXPECT_TRUE(fetch("/s00005.jpg", "w300", memory_only.get()));
  EXPECT_EQ(targets().size(), 1u);
}

TEST_F(ImagesE2e, BadBodiesGiveNoPictureNoFileAndAreAskedAgain) {
  for (const char* bad : {"/notimage.jpg", "/truncated.jpg", "/huge.png"}) {
    ASSERT_TRUE(svc->clear_requests().ok());
    EXPECT_FALSE(fetch(bad)) << bad;
    EXPECT_FALSE(fetch(bad)) << bad;
    // Two fetches make two requests: a bad body is neither retried within a fetch nor remembered
    // after it.
    EXPECT_EQ(targets().size(), 2u) << bad;
  }
  fault({.close_after_bytes = 100});  // the connection dies in the body
  ASSERT_TRUE(svc->clear_requests().ok());
  EXPECT_FALSE(fetch("/m00010.jpg"));
  // A connection lost in the body is retried, giving three requests for one fetch.
  EXPECT_EQ(targets().size(), 3u);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(ImagesE2e, CorruptDiskFileIsReplacedByADownload) {
  ASSERT_TRUE(fetch("/m00013.jpg"));
  auto file = dir / "w342_m00013.jpg.img";
  auto size = fs::file_size(file);
  // Half a file stands for a damaged entry. The new instance below has nothing in memory and must
  // read it.
  fs::resize_file(file, size / 2);
  ASSERT_TRUE(svc->clear_requests().ok());
  auto again = make(dir);
  ASSERT_TRUE(fetch("/m00013.jpg", "w342", again.get()));
  EXPECT_EQ(targets().size(), 1u);
  EXPECT_EQ(fs::file_size(file), size);
}

TEST_F(ImagesE2e, CollidingDiskNamesNeverServeEachOther) {
  auto red = fetch("/a b.jpg");
  ASSERT_TRUE(red);
  EXPECT_EQ(red->width, 8u);
  // A new instance leaves the folder as the only store both fetches share. The widths, 8 and 6,
  // show which picture was served.
  auto other = make(dir);
  auto blue = fetch("/a_b.jpg", "w342", other.get());
  ASSERT_TRUE(blue);
  EXPECT_EQ(blue->width, 6u);
  EXPECT_EQ((std::vector<std::string>{"/img/w342/a%20b.jpg", "/img/w342/a_b.jpg"}), targets());
}

TEST_F(ImagesE2e, DotSegmentsNeverLeaveAsARequest) {
  // The first path would resolve to a picture the service does have, so its failure shows that
  // such paths are refused rather than normalised.
  for (const char* p : {"/../w342/m00001.jpg", "/a/./b.jpg", "..", "/", "/x/../../y.jpg"}) EXPECT_FALSE(fetch(p)) << p;
  EXPECT_TRUE(targets().empty());
}
