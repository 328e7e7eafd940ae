// The update checks as the window shows them: a real window (software
// scene graph), the local service over TLS serving a signed channel, and a
// fake clock for the two timed tasks. Covers the gates (pending, running),
// the outcomes with their texts in both languages, an automatic check that
// downloads, and the hourly check held back while the player page is open.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "backend/backend.h"
#include "net/http_error.h"
#include "net/net_context.h"
#include "rt/runtime.h"
#include "rt/sleep.h"
#include "support/offscreen_app.h"
#include "support/world.h"
#include "test_keys.h"
#include "update/check.h"
#include "update/mirror.h"
#include "support/log_capture.h"
#include "utils/log.h"
#include "window/app_window.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the event loop until `done` holds (every posted closure runs there).
template <class F>
bool pump_until(F done) {
  // Each round sleeps at least 1 ms, so a condition that does not come true is given up after no
  // less than six seconds.
  for (int i = 0; i < 6000 && !done(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  }
  // Asked once more, so that a condition met during the last round still counts as success.
  return done();
}

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::offscreen_app({.name = "update_check_tests"});
    root = fs::temp_directory_path() / ("qm-update-check-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "channel");
    // The channel folder is served under the prefix, so a file written to root/channel is at once
    // what the updater finds at /desktop/linux/ plus its name.
    auto started = test_support::World::start(
        {.service = {.media_dir = (root / "channel").string(), .media_prefix = "/desktop/linux/"}});
    ASSERT_TRUE(started.ok()) << started.error().full();
    world = std::move(started).value();
    auto w = ui::AppWindow::create();
    ASSERT_TRUE(w.ok()) << w.error().full();
    window = std::move(w).value();
    ui::RootObject* root_object = window->qml_root();
    // The lambdas keep the order of the texts and values, which reading the window after a check
    // could not show, since only the last one is left by then.
    QObject::connect(root_object, &ui::RootObject::update_statusChanged, root_object,
                     [this] { statuses.push_back(window->update_status()); });
    QObject::connect(root_object, &ui::RootObject::update_progressChanged, root_object,
                     [this] { progress.push_back(window->update_progress()); });

    auto balancer = http::build_balancer(world->net.context());
    ASSERT_TRUE(balancer.ok());
    // The client gets the local service's CA file because the feed and the packages are fetched
    // from it over TLS.
    auto o = player::net::client_builder(10s, localsvc::LocalService::ca_file());
    // The version counts as 0.3.21, so publishing 0.3.21 means up to date and 0.3.22 means an
    // update. The fixed path in `installed` keeps the cases independent of how the test binary
    // itself was started; cases replace `installed`, `key` and `sleep` to reach other branches.
    u = std::make_shared<update::Updater>(update::Updater{
        .backend = std::make_shared<backend::Backend>(),
        .executor = world->rt.executor(),
        .blocking = world->rt.blocking_executor(),
        .mirror_balancer = balancer.value(),
        .client = player::net::Client::build(world->net.context(), o).value(),
        .feed_url = [this] { return world->svc.url("127.0.0.1", "/desktop/linux/"); },
        .key = key.pub(),
        .current = {0, 3, 21},
        .installed = [] { return player::Result<fs::path>(fs::path("/opt/q.AppImage")); },
        .staging = root / "updates",
        .sleep = [](std::chrono::steady_clock::duration d) { return player::rt::sleep(d); },
    });
    // The cases compare whole texts, so the language is set rather than left to a default.
    u->backend->ui_lang.set("en");
  }
  // Runs even when SetUp stopped at a failed assertion, so `world` may still be null here. The
  // window goes first: its signal handlers write into this fixture's vectors.
  void TearDown() override {
    window.reset();
    // The service ends here; the runtime after the updater, with the fixture.
    if (world) (void)world->svc.stop();
    fs::remove_all(root);
  }

  // Puts one release of 3 MiB (3,145,728 bytes) into the channel. The fixed seed gives the same
  // bytes on each run, and size and hash come from the same buffer, so the signed entry matches
  // the file. The feed is overwritten, so it lists just the release published last.
  void publish(const std::string& version) {
    std::mt19937 gen(7);
    std::string payload(3u << 20, '\0');
    for (auto& c : payload) c = static_cast<char>(gen());
    const std::string file = "quellmont-" + version + ".AppImage";
    // The unnamed stream closes at the end of the statement, so the whole package is on disk
    // before the feed that names it is written.
    std::ofstream(root / "channel" / file, std::ios::binary) << payload;
    std::ofstream(root / "channel" / "releases.linux.json")
        << R"({"releases":[)" + key.entry(version, file, payload.size(), update_test::sha256_hex(payload)) + "]}";
  }
  // One check run to its end, with the window's closures delivered.
  void check(bool manual) {
    std::atomic<bool> done{false};
    // The coroutine takes its data as parameters, which are copied into its frame. Captures would
    // live in the lambda object, which is gone after this statement while the task still runs.
    auto task = world->rt.spawn(
        [](update::UpdaterPtr u, ui::WeakWindow w, bool manual, std::atomic<bool>* done) -> player::rt::Task<void> {
          co_await update::do_update_check(u, w, manual);
          done->store(true);
        }(u, window->as_weak(), manual, &done));
    // The check runs on the runtime's threads but posts its window updates to this one, so this
    // thread has to keep handling events instead of blocking on the task.
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    // A last posted closure may still be queued behind the flag.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  std::size_t service_requests() {
    auto r = world->svc.requests();
    return r.ok() ? r.value().size() : 0;
  }

  fs::path root;
  update_test::TestKey key;
  std::unique_ptr<test_support::World> world;
  std::unique_ptr<ui::AppWindow> window;
  // Declared after `world`, so it is destroyed before it: the updater holds executors and a client
  // that belong to the world's runtime and network scope.
  update::UpdaterPtr u;
  // Texts in the order the window showed them; a case clears the list between checks to look at
  // one check alone.
  std::vector<std::string> statuses;
  std::vector<double> progress;
};

TEST_F(UpdateCheck, ManualOutcomesAndTheirTextsInBothLanguages) {
  publish("0.3.21");
  check(true);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Checking…", "You're up to date"}));
  EXPECT_FALSE(window->update_busy());
  // A manual check that finds nothing shows -1 while it asks and 0 once it is over.
  EXPECT_EQ(progress, (std::vector<double>{-1, 0}));

  // The same updater now answers in Czech, so the language is looked up for each check and not
  // fixed when the updater is built.
  u->backend->ui_lang.set("cs");
  statuses.clear();
  check(true);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Kontroluji…", "Aplikace je aktuální"}));

  u->backend->ui_lang.set("en");
  statuses.clear();
  u->installed = [] { return player::Result<fs::path>(player::Err(player::Error("APPIMAGE is not set"))); };
  check(true);
  EXPECT_EQ(window->update_status(),
            "updates unavailable (not an installed build): APPIMAGE is not set");
  // `installed` still fails from the step before, yet the text names the key: a missing key is
  // reported ahead of a missing installation.
  u->key.reset();
  check(true);
  EXPECT_EQ(window->update_status(),
            "updates unavailable (not an installed build): this build has no update key");

  // In Czech the window's line is Czech, its cause too; the log line stays English.
  {
    player::testing::LogCapture log;
    u->backend->ui_lang.set("cs");
    check(true);
    log.stop();
    EXPECT_EQ(window->update_status(),
              "aktualizace nejsou k dispozici (nejde o nainstalované sestavení): toto sestavení nemá klíč aktualizací");
    EXPECT_TRUE(log.has("update check: updates unavailable (not an installed build): this build has no update key"))
        << log.text();
  }
  u->backend->ui_lang.set("en");

  // An automatic check that fails clears the line.
  u->key = key.pub();
  // Key and installation are both good again, so the check gets as far as the feed, which the next
  // line cuts off after its first brace.
  u->installed = [] { return player::Result<fs::path>(fs::path("/opt/q.AppImage")); };
  std::ofstream(root / "channel" / "releases.linux.json") << "{";
  check(true);
  // rfind with position 0 tests for a prefix; the rest of the line is the cause and is left open.
  EXPECT_EQ(window->update_status().rfind("update check: reading the release feed", 0), 0u)
      << window->update_status();
  check(false);
  EXPECT_EQ(window->update_status(), "");
  EXPECT_FALSE(window->update_ready());
  EXPECT_FALSE(u->backend->pending_update.with([](auto& p) { return p.has_value(); }));
}

TEST_F(UpdateCheck, AutomaticCheckDownloadsThenEveryCheckIsANoOp) {
  publish("0.3.22");
  player::testing::LogCapture log;
  // 0.3.22 is above the updater's 0.3.21, so this check goes on to download without being asked.
  check(false);
  log.stop();
  ASSERT_FALSE(statuses.empty()) << log.text();
  // An automatic check shows no "Checking…", so the download's text comes first.
  EXPECT_EQ(statuses.front(), "Downloading update 0.3.22…");
  EXPECT_EQ(statuses.back(), "Update 0.3.22 ready — restart to install");
  EXPECT_TRUE(window->update_ready());
  EXPECT_FALSE(window->update_busy());
  // Progress rises to 1 and goes back to 0 when done, every value in range.
  ASSERT_GE(progress.size(), 2u);
  // The last value is the reset to 0 and is left out: 0.5, 1, 0 passes because 0.5, 1 is sorted.
  // The size check above keeps both this range and the size() - 2 index valid.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end() - 1));
  EXPECT_EQ(progress[progress.size() - 2], 1.0);
  EXPECT_EQ(progress.back(), 0);
  for (double p : progress) EXPECT_TRUE(p >= 0 && p <= 1) << p;
  auto pending = u->backend->pending_update.with([](auto& p) { return p; });
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->version, "0.3.22");
  EXPECT_TRUE(fs::exists(pending->package_path));

  // Pending: a manual check changes nothing and asks nothing.
  statuses.clear();
  // Forgets the requests of the download, so the count below covers the manual check alone.
  ASSERT_TRUE(world->svc.clear_requests().ok());
  check(true);
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(service_requests(), 0u);
  EXPECT_EQ(window->update_status(), "Update 0.3.22 ready — restart to install");
}

TEST_F(UpdateCheck, ManualCheckWhileOneRunsDoesNothing) {
  publish("0.3.22");
  // Setting the flag by hand stands for a running check, with no second task to time.
  u->backend->update_checking.store(true);
  check(true);
  EXPECT_TRUE(statuses.empty());
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(service_requests(), 0u);
  // A check that is turned away must leave the flag alone; clearing it would let another check in
  // beside the one that set it.
  EXPECT_TRUE(u->backend->update_checking.load());
}

TEST_F(UpdateCheck, HourlyCheckWaitsInMinuteStepsWhileThePlayerPageIsOpen) {
  publish("0.3.21");
  window->set_screen("player");
  struct Clock {
    std::mutex m;
    std::vector<std::chrono::seconds> slept;
  };
  auto clock = std::make_shared<Clock>();
  ui::WeakWindow weak = window->as_weak();
  // Notes the requested time and returns at once, so hours pass in moments. The first call is the
  // hour, calls two to four are the minutes. It runs on a runtime thread while the test reads the
  // list, hence the mutex.
  u->sleep = [clock, weak](std::chrono::steady_clock::duration d) -> player::rt::Task<void> {
    std::size_t n;
    {
      // The lock's block ends before the co_await below, so the mutex is not held while the task
      // is suspended.
      std::lock_guard lock(clock->m);
      clock->slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      n = clock->slept.size();
    }
    // The third minute leaves the player page; the second hour never ends.
    if (n == 4) weak.post([](ui::AppWindow& w) { w.set_screen("catalog"); });
    // From the fifth call on it really sleeps, which parks the loop instead of letting it spin and
    // add entries.
    if (n > 4) co_await player::rt::sleep(std::chrono::hours(1));
  };
  auto task = world->rt.spawn(update::hourly_update_check(u, weak));
  auto slept = [&] {
    std::lock_guard lock(clock->m);
    return clock->slept;
  };
  ASSERT_TRUE(pump_until([&] { return slept().size() >= 5; }));
  // One hour, three minutes held back by the player page, then the check and the next full hour.
  EXPECT_EQ(slept(), (std::vector<std::chrono::seconds>{3600s, 60s, 60s, 60s, 3600s}));
  // The automatic check ran in between: nothing new, so no text.
  EXPECT_TRUE(statuses.empty());
  // The task is parked in its long sleep; abort ends it, and the join makes sure it is finished
  // before the fixture is taken down.
  task.abort();
  (void)world->rt.block_on(task.join());
}

TEST_F(UpdateCheck, MirrorListIsOptionalAndItsFailuresAreLoggedOnce) {
  constexpr const char* kTarget = "quellmont_desktop::update_mirror";
  player::testing::LogCapture log(kTarget);
  const std::string url = world->svc.url("127.0.0.1", "/desktop/linux/mirror.linux.json");
  // Serves `body` as the mirror list, or no file at all when it is empty, and drops earlier log
  // lines so that each fetch is judged by its own.
  auto fetch = [&](const std::string& body) {
    if (body.empty()) {
      fs::remove(root / "channel" / "mirror.linux.json");
    } else {
      std::ofstream(root / "channel" / "mirror.linux.json") << body;
    }
    (void)log.take();
    // No window is involved, so blocking is fine here. The extra slashes must be trimmed, as the
    // logged URL is expected with a single one.
    return world->rt.block_on(update_mirror::fetch(u->mirror_balancer, u->feed_url() + "//", "linux"));
  };
  using L = player::log::Level;
  using Line = player::testing::LogCapture::Line;
  auto good = fetch(R"({"base":"https://r2.example/x/","files":["a"]})");
  ASSERT_TRUE(good.has_value());
  // The slash at the end of the base is dropped.
  EXPECT_EQ(good->base, "https://r2.example/x");
  EXPECT_TRUE(log.lines().empty()) << log.text();
  EXPECT_FALSE(fetch("").has_value());
  // A missing list is normal and logged at Debug; the unreadable ones below are logged at Warn.
  EXPECT_EQ(log.lines(), (std::vector<Line>{{L::Debug, kTarget, "update mirror " + url + ": HTTP 404"}})) << log.text();
  // Cut-off JSON, a base that is not https, no base at all, and a list that is too long: 21
  // characters plus 65,536 spaces, which JSON itself would allow.
  for (const std::string& bad : {std::string("{"), std::string(R"({"base":"http://r2.example"})"),
                                std::string(R"({"files":[]})"), R"({"base":"https://r2"})" + std::string(64 << 10, ' ')}) {
    EXPECT_FALSE(fetch(bad).has_value());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << bad.substr(0, 40);
    EXPECT_EQ(lines[0].level, L::Warn);
    EXPECT_EQ(lines[0].message.rfind("update mirror " + url + ": unreadable: ", 0), 0u) << lines[0].message;
  }
}

}  // namespace
