// The settings page's controllers as start-up registers them, in a real
// window (offscreen) over a real player, against the local service over TLS,
// with a real "state.json" and keyring entry in throwaway XDG folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "app/registration.h"
#include "catalog/fill_images.h"
#include "catalog/home_rows.h"
#include "catalog/images/image_cache.h"
#include "playback/player_setup.h"
#include "player/player.h"
#include "prefs/font_cache.h"
#include "prefs/pref_handlers.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "rt/timeout.h"
#include "storage/storage.h"
#include "support/log_capture.h"
#include "support/qt_spin.h"
#include "support/gpu_main.h"
#include "support/shared_gpu.h"
#include "support/world.h"
#include "utils/json.h"
#include "window/app_window.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using playback::testing::shared_gpu;
using playback::testing::spin_until;

namespace {

// The path by which tests break or delay the user info and look for its request in the service's
// log.
constexpr const char* kUserInfo = "/realms/quellmont/protocol/openid-connect/userinfo";

// The world (service and runtime) is shared by the suite, while the window, player, back end and
// folders are new for each test. A test calls start() with the state to begin from, drives the
// page through the window's invoke functions, and reads results from the window, the live state,
// the stored file, the log or the service's requests. Handlers finish their work in the
// background, so results are mostly waited for with until().
class Prefs : public test_support::WorldSuite<Prefs> {
 protected:
  // One world for the suite: the catalogue's picture loader keeps the
  // executor it was first given.
  static void SetUpTestSuite() { start_world({.workers = 3}); }

  void SetUp() override {
    WorldSuite::SetUp();
    // Process id and test name together keep parallel runs and the tests of one run out of each
    // other's files.
    root = fs::temp_directory_path() / ("qm-prefs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    // The folders and variables have to be in place before start(), which saves and loads the
    // state through them.
    for (const char* d : {"config", "cache", "data"}) fs::create_directories(root / d);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    capture.emplace();
  }

  // What start-up does up to the event loop, from `initial` saved to disk.
  void start(AppState initial) {
    initial.device_id = "dev-prefs";
    // Saved and loaded again rather than used directly, so the test begins from what survives the
    // file, as start-up does.
    ASSERT_TRUE(storage::save(initial).ok());
    player::Result<AppState> loaded = storage::load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();

    auto made = ui::AppWindow::create();
    ASSERT_TRUE(made.ok()) << made.error().full();
    win = std::move(made).value();
    auto created = playback::create_player(world->rt, shared_gpu());
    ASSERT_TRUE(created.ok()) << created.error().full();
    app = std::move(created).value();
    player = std::make_shared<player::player::Player>(app->player->clone());
    // Takes the load result and not the state, because a failed load has a limit of its own (500).
    // A limit of 0 gives no folder and leaves the player without a cache.
    player->set_font_cache_dir(font_cache::dir_for(font_cache::saved_font_cache_mb(loaded)));

    // Saves go to disk here, which is what lets stored() see the effect of a handler.
    auto built = world->backend({.loaded = *loaded,
                                 .ui_lang = initial.ui_language.value_or("en"),
                                 .player = player,
                                 .saves = test_support::Saves::to_disk});
    ASSERT_TRUE(built.ok()) << built.error().full();
    b = built->backend;
    // Static, so the loader is set up by the first start() in the process and left alone by later
    // ones; exchange() reads the flag and sets it in one step.
    static bool loader_ready = false;
    if (!std::exchange(loader_ready, true)) {
      // The pointer leads to the guard but shares ownership of the API client, so the guard stays
      // valid for the loader after the first test has dropped its back end.
      image_cache::init(std::shared_ptr<net_guard::Guard>(b->api_client, &b->api_client->guard()),
                        world->svc.url("localhost", ""), world->rt.blocking_executor());
      catalog::init_loader(world->rt.executor(), *b->host_balancer);
    }
    // The returned tasks are kept because TearDown() has to abort and join them.
    started = startup::register_handlers(*win, {.backend = b, .executor = world->rt.executor(),
                                                .blocking = world->rt.blocking_executor()});
  }

  // The order matters. Handlers go first, so that the window starts nothing new; then the
  // background tasks are stopped while the back end and player they use still exist; then those
  // are released. The window outlives them, since changes already posted to it may still have to
  // run, and the folders go last.
  void TearDown() override {
    // Null when the test ended before start() had made a window.
    if (win) {
      win->clear_handlers();
      win->party().clear_handlers();
    }
    if (world) {
      for (auto& t : started.tasks) {
        // Abort only asks the task to stop; the join waits for it, at most a second so that a
        // stuck task cannot hang the suite.
        t.abort();
        (void)world->rt.block_on(player::rt::timeout(1s, t.join()));
      }
      (void)player::rt::cancel_running_tasks(world->rt, 2s);
    }
    capture.reset();
    b.reset();
    player.reset();
    // Runs the changes already posted to the window while it still exists.
    playback::testing::spin_for(20);
    app.reset();
    win.reset();
    fs::remove_all(root);
  }

  // Polls with Qt's events running, so posted window changes can land between checks. The 20 s are
  // an upper limit for a loaded machine; it returns as soon as the condition holds.
  bool until(const std::function<bool()>& done) { return spin_until(done, 20s); }

  void sign_in() {
    win->set_username("demo");
    win->set_password("demo");
    win->invoke_login();
    // Waits for the screen and the e-mail together; the e-mail comes from the user info, which
    // needs a request of its own.
    ASSERT_TRUE(until([&] { return win->screen() == "catalog" && win->profile_email() == "demo@example.test"; }))
        << "screen " << win->screen() << ", " << logged();
  }

  // The stored file as JSON; null when it cannot be read.
  player::json::Value stored() {
    std::ifstream in(root / "config" / "quellmont-desktop" / "state.json");
    std::stringstream text;
    text << in.rdbuf();
    // A file that does not parse gives null and not a failure, so a caller that polls simply tries
    // again.
    auto v = player::json::parse(text.str());
    return v.ok() ? std::move(v).value() : player::json::Value();
  }
  // Turns a stored value into text that can be compared and printed. A key that is absent gives
  // "(missing)" and a JSON null gives "null", so the two can be told apart; numbers are cut to
  // whole ones, and lists and objects give "?".
  std::string stored_text(std::string_view key) {
    const player::json::Value v = stored();
    const player::json::Value* m = v.is_object() ? v.find(key) : nullptr;
    if (m == nullptr) return "(missing)";
    if (m->is_null()) return "null";
    if (m->is_string()) return m->as_string();
    if (m->is_bool()) return m->as_bool() ? "true" : "false";
    if (m->is_number()) return std::to_string(static_cast<long long>(m->as_number()));
    return "?";
  }
  // Waits for the state's lock on the calling thread, so it must not be called while the test
  // itself holds that lock: it would wait forever.
  AppState live() { return world->rt.block_on(copy_live(b)); }
  // Takes the pointer by value, so the coroutine keeps the back end alive for as long as it runs.
  static player::rt::Task<AppState> copy_live(backend::BackendPtr b) {
    auto st = co_await b->app_state->lock();
    co_return *st;
  }
  // Returns when the push has finished, but its window changes are posted; call settle() before
  // reading the window.
  void push_profile() {
    world->rt.block_on(prefs::push_profile_and_prefs(win->as_weak(), b, world->rt.blocking_executor()));
  }
  // Lets posted window changes run.
  void settle() { playback::testing::spin_for(50); }

  bool has_row_titled(const std::string& title) {
    for (const auto& row : win->rows_model().rows())
      if (row.title == title) return true;
    return false;
  }
  std::size_t requested_count(std::string_view prefix) { return localsvc::testing::logged(world->svc, prefix).size(); }
  bool requested(std::string_view target) { return !localsvc::testing::logged_at(world->svc, target).empty(); }
  // The text goes back to SetUp(), so a message from an earlier step of the same test matches as
  // well.
  std::string logged() { return capture->text(); }
  bool logged_has(std::string_view text) { return logged().find(text) != std::string::npos; }

  fs::path root;
  std::unique_ptr<ui::AppWindow> win;
  std::unique_ptr<playback::AppPlayer> app;
  std::shared_ptr<player::player::Player> player;
  backend::BackendPtr b;
  startup::StartedTasks started;
  std::optional<player::testing::LogCapture> capture;
};

TEST_F(Prefs, LanguageChoicesAreStoredInClickOrderAndTheCatalogueFollows) {
  start({});
  sign_in();
  // Put in by hand so that the language change has something to clear.
  b->loaded_grids.with([](auto& g) { g.insert("movies:popular"); });
  b->nav_history.with([](auto& h) { h.push_back(backend::NavDetail{"movie", 1}); });
  // The state is busy while both choices come in: they must still land in
  // the order they were made.
  {
    // With the lock held neither choice can be written yet. What is checked inside the block is
    // therefore what the handler does at once, without the state: switch the language and forget
    // the loaded grids and the history. Leaving the block lets both writes go ahead.
    auto held = world->rt.block_on(b->app_state->lock());
    win->invoke_lang_changed("cs");
    win->invoke_lang_changed("en");
    EXPECT_TRUE(b->ui_lang.is("en"));
    EXPECT_TRUE(b->loaded_grids.get().empty());
    EXPECT_TRUE(b->nav_history.get().empty());
  }
  ASSERT_TRUE(until([&] { return stored_text("ui_language") == "en" && live().ui_language == "en"; }))
      << stored_text("ui_language");
  // Read without a wait of its own, so it has to be in the file as soon as "ui_language" is.
  EXPECT_EQ(stored_text("language"), "en");
  // The home rows come back in the language chosen last.
  ASSERT_TRUE(until([&] { return has_row_titled(catalog::row_label(catalog::kHomeRows[4], false)); }));
  win->invoke_lang_changed("cs");
  // The second argument of row_label() picks the Czech title. Row 4 serves as the marker because
  // its title differs between the two languages.
  ASSERT_TRUE(until([&] { return has_row_titled(catalog::row_label(catalog::kHomeRows[4], true)); }));
  EXPECT_EQ(stored_text("language"), "cs");
}

TEST_F(Prefs, AFailedReloadKeepsTheHomeRowsAndWarns) {
  start({});
  sign_in();
  ASSERT_TRUE(until([&] { return !win->rows_model().rows().empty(); }));
  const auto before = win->rows_model().rows().size();
  // Only the catalogue's requests fail; the choice itself needs no service and is still stored.
  ASSERT_TRUE(world->svc.set_fault("/api/", {.status = 503}).ok());
  win->invoke_lang_changed("cs");
  // The warning marks the end of the reload. Comparing the rows earlier would pass simply because
  // nothing had happened yet.
  ASSERT_TRUE(until([&] { return logged_has("WARN quellmont_desktop reload after language change: "); })) << logged();
  settle();
  EXPECT_EQ(win->rows_model().rows().size(), before);
  EXPECT_EQ(stored_text("ui_language"), "cs");
}

TEST_F(Prefs, AnOlderLanguagesCatalogueThatComesBackLastIsDropped) {
  start({});
  sign_in();
  ASSERT_TRUE(until([&] { return !win->rows_model().rows().empty(); }));
  // The Czech reload's rows are slow; the English one after it is not.
  ASSERT_TRUE(world->svc.set_fault("/api/", {.delay_ms = 1500, .times = 8}).ok());
  win->invoke_lang_changed("cs");
  ASSERT_TRUE(until([&] { return requested_count("/api/") >= 8; }));
  // The Czech requests are already on their way with their delay; clearing the fault now lets the
  // English ones overtake them.
  ASSERT_TRUE(world->svc.clear_faults().ok());
  win->invoke_lang_changed("en");
  // Logged when the late Czech answer is thrown away, so from here on the rows can be checked for
  // good.
  ASSERT_TRUE(until([&] { return logged_has("DEBUG quellmont_desktop reload after language change: cs dropped"); })) << logged();
  settle();
  EXPECT_TRUE(has_row_titled(catalog::row_label(catalog::kHomeRows[4], false)));
  EXPECT_FALSE(has_row_titled(catalog::row_label(catalog::kHomeRows[4], true)));
}

// No sign-in: the choice is stored without an account. The file is read straight after the log
// line, so the save has to come before the message.
TEST_F(Prefs, GraphicsChoiceIsOnlyStored) {
  start({});
  win->invoke_graphics_changed("dx12");
  ASSERT_TRUE(until([&] { return logged_has("INFO quellmont_desktop graphics API set to dx12 (applies after a restart)"); }));
  EXPECT_EQ(stored_text("graphics_backend"), "dx12");
  win->invoke_graphics_changed("vulkan");
  ASSERT_TRUE(until([&] { return stored_text("graphics_backend") == "vulkan"; }));
}

TEST_F(Prefs, SubtitleColourNamesAndTheirStoredValue) {
  struct Case {
    const char* name;
    player::renderers::SubtitleStyle::Rgba fill;
    const char* stored;
  };
  // Names are matched exactly: "Yellow" is drawn in white like an unknown name, yet stored as it
  // was given. Only "default" is turned into an absent value, which the file shows as null; the
  // empty text stays an empty text.
  const Case cases[] = {{"yellow", {255, 204, 0, 255}, "yellow"},
                        {"green", {64, 255, 64, 255}, "green"},
                        {"Yellow", {255, 255, 255, 255}, "Yellow"},
                        {"", {255, 255, 255, 255}, ""},
                        {"default", {255, 255, 255, 255}, "null"}};
  start({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto style = prefs::subtitle_style_for(c.name);
    EXPECT_EQ(style.fill, c.fill);
    EXPECT_EQ(style.shadow, (player::renderers::SubtitleStyle::Rgba{0, 0, 0, 255}));
    EXPECT_EQ(style.size_scale, 1.0f);
    EXPECT_EQ(style.placement, 0);
    win->invoke_sub_color_changed(c.name);
    ASSERT_TRUE(until([&] { return stored_text("preferred_subtitle_color") == c.stored; }))
        << stored_text("preferred_subtitle_color");
  }
  // "default" is absent in the state: the next push shows "default".
  win->set_preferred_subtitle_color("green");
  push_profile();
  settle();
  EXPECT_EQ(win->preferred_subtitle_color(), "default");
}

TEST_F(Prefs, SwitchesAreStoredNegatedWhereTheyAreOffSwitches) {
  struct Case {
    // The last two are the positions of switches whose window properties end in "_off" but hold
    // true for on. The file keeps the opposite: native_on true is stored as
    // "preferred_native_hdr_off" false.
    bool hdr, switching, decode_8bit, native_on, spatial_on;
  };
  // The second row is the first one inverted, so each switch is stored both ways and a value that
  // never changes cannot pass.
  const Case cases[] = {{true, false, true, true, false}, {false, true, false, false, true}};
  start({});
  for (const Case& c : cases) {
    win->set_preferred_hdr(c.hdr);
    win->set_preferred_switching(c.switching);
    win->set_preferred_hdr_decode_8bit(c.decode_8bit);
    win->set_preferred_native_hdr_off(c.native_on);
    win->set_preferred_spatial_audio_off(c.spatial_on);
    win->invoke_prefs_changed();
    auto tf = [](bool v) { return std::string(v ? "true" : "false"); };
    // One call stores the five switches together, so they are waited for as one condition.
    ASSERT_TRUE(until([&] {
      return stored_text("preferred_hdr") == tf(c.hdr) && stored_text("preferred_switching") == tf(c.switching) &&
             stored_text("preferred_hdr_decode_8bit") == tf(c.decode_8bit) &&
             stored_text("preferred_native_hdr_off") == tf(!c.native_on) &&
             stored_text("preferred_spatial_audio_off") == tf(!c.spatial_on);
    })) << stored_text("preferred_hdr") << stored_text("preferred_switching") << stored_text("preferred_hdr_decode_8bit")
        << stored_text("preferred_native_hdr_off") << stored_text("preferred_spatial_audio_off");
    // Pushed back after a sign-in, the page shows what it stored.
    win->set_preferred_hdr(!c.hdr);
    // The page is turned to the opposite first; only a push that negates the stored value back can
    // restore it.
    win->set_preferred_native_hdr_off(!c.native_on);
    win->set_preferred_spatial_audio_off(!c.spatial_on);
    push_profile();
    settle();
    EXPECT_EQ(win->preferred_hdr(), c.hdr);
    EXPECT_EQ(win->preferred_native_hdr_off(), c.native_on);
    EXPECT_EQ(win->preferred_spatial_audio_off(), c.spatial_on);
  }
}

TEST_F(Prefs, UserInfoFailuresLeaveEmptyTextsAndTheRestFilled) {
  struct Case {
    const char* what;
    localsvc::Fault fault;
  };
  // Different ways for the answer to be unusable. In "wrong type" the name is a proper text but
  // must still come out empty: one bad field discards the whole answer. The last body is valid
  // JSON that is refused for its size alone.
  const Case cases[] = {
      {"401", {.status = 401, .body = R"({"error":"invalid_token"})"}},
      {"HTML 502", {.status = 502, .body = "<html><body><h1>502 Bad Gateway</h1></body></html>"}},
      {"not JSON", {.status = 200, .body = "{\"email\": "}},
      {"wrong type", {.status = 200, .body = R"({"email": 5, "name": "x"})"}},
      {"over 64 KiB", {.status = 200, .body = R"({"email":"a@b","name":")" + std::string(70'000, 'n') + "\"}"}},
  };
  // These differ from what the window is set to in the loop (yellow against green, 0 against 7),
  // so a match proves that the push filled them in despite the failed request.
  AppState s;
  s.preferred_hdr = false;
  s.preferred_native_hdr_off = true;
  s.preferred_subtitle_color = "yellow";
  s.subtitle_font_cache_mb = 0;
  start(s);
  sign_in();
  EXPECT_EQ(win->profile_username(), "demo");
  EXPECT_EQ(win->profile_name(), "Demo demo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(world->svc.set_fault(kUserInfo, c.fault).ok());
    // Old texts have to be emptied and not left standing, or the page would show a profile it
    // could not load.
    win->set_profile_email("stale");
    win->set_profile_name("stale");
    win->set_preferred_subtitle_color("green");
    win->set_preferred_font_cache_mb(7);
    win->set_preferred_native_hdr_off(true);
    win->set_font_cache_size("");
    push_profile();
    settle();
    // The user name does not depend on the user info and survives its failure.
    EXPECT_EQ(win->profile_username(), "demo");
    EXPECT_EQ(win->profile_email(), "");
    EXPECT_EQ(win->profile_name(), "");
    EXPECT_EQ(win->preferred_subtitle_color(), "yellow");
    EXPECT_EQ(win->preferred_font_cache_mb(), 0);
    EXPECT_EQ(win->preferred_native_hdr_off(), false);
    EXPECT_EQ(win->font_cache_size(), "0 kB");
    ASSERT_TRUE(world->svc.clear_faults().ok());
  }
  // The failures are passed over without a word about the user info in the log.
  EXPECT_FALSE(logged_has("userinfo")) << logged();
}

TEST_F(Prefs, ASwitchFlippedWhileTheProfileLoadsIsNotUndone) {
  start({});
  sign_in();
  // Forgets the sign-in's own request, so the wait below can only be ended by the push under test.
  ASSERT_TRUE(world->svc.clear_requests().ok());
  ASSERT_TRUE(world->svc.set_fault(kUserInfo, {.delay_ms = 1500}).ok());
  // Spawned and not run through push_profile(), which would block this thread until the push is
  // over and leave no moment to flip the switch.
  auto pushing = world->rt.spawn(prefs::push_profile_and_prefs(win->as_weak(), b, world->rt.blocking_executor()));
  ASSERT_TRUE(until([&] { return requested(kUserInfo); }));
  win->set_preferred_hdr(false);
  win->invoke_prefs_changed();
  // The flip is in the state while the push still waits for its answer. The push has to read the
  // settings after that; a copy taken before the request would put the old value back.
  ASSERT_TRUE(until([&] { return !live().preferred_hdr; }));
  (void)world->rt.block_on(pushing.join());
  settle();
  EXPECT_FALSE(win->preferred_hdr());
  EXPECT_EQ(stored_text("preferred_hdr"), "false");
}

TEST_F(Prefs, APushOfASupersededSignInIsDropped) {
  start({});
  sign_in();
  // The sign-in's own push lands first (late on a loaded machine), so the
  // name below can only come from the push under test.
  ASSERT_TRUE(until([&] { return win->profile_name() == "Demo demo"; })) << win->profile_name();
  ASSERT_TRUE(world->svc.clear_requests().ok());
  ASSERT_TRUE(world->svc.set_fault(kUserInfo, {.delay_ms = 1000}).ok());
  // Emptied after the sign-in's push has landed; a name that shows up later was written by the
  // superseded push.
  win->set_profile_name("");
  auto pushing = world->rt.spawn(prefs::push_profile_and_prefs(win->as_weak(), b, world->rt.blocking_executor()));
  ASSERT_TRUE(until([&] { return requested(kUserInfo); }));
  (void)b->auth_client->begin_attempt();  // a sign-out and a new sign-in began
  (void)world->rt.block_on(pushing.join());
  // A posted change must get its chance to land before its absence means anything.
  settle();
  EXPECT_EQ(win->profile_name(), "");
}

TEST_F(Prefs, FontCacheLimitAndClear) {
  AppState s;
  s.subtitle_font_cache_mb = 100;
  start(s);
  const fs::path folder = root / "cache" / "quellmont-desktop" / "subtitle-fonts";
  EXPECT_EQ(player->slots().font_cache_dir.get(), std::optional<fs::path>(folder));
  std::ofstream(folder / "a.font") << std::string(3000, 'x');
  std::ofstream(folder / "b.font") << std::string(2000, 'x');

  // -5 counts as 0, which turns the cache off. The player loses its folder during the call itself,
  // while the prune and the save follow in the background.
  win->invoke_font_cache_limit_changed(-5);
  EXPECT_EQ(player->slots().font_cache_dir.get(), std::nullopt);
  ASSERT_TRUE(until([&] { return win->font_cache_size() == "0 kB"; })) << win->font_cache_size();
  EXPECT_EQ(stored_text("subtitle_font_cache_mb"), "0");
  // Only the files go; the folder stays, ready for the cache to be turned on again.
  EXPECT_TRUE(fs::is_directory(folder));

  win->invoke_font_cache_limit_changed(200);
  EXPECT_EQ(player->slots().font_cache_dir.get(), std::optional<fs::path>(folder));
  std::ofstream(folder / "c.font") << std::string(1500, 'x');
  win->set_font_cache_size("");
  // 1500 bytes are rounded up to 2 kB for the page.
  ASSERT_TRUE(until([&] { return win->font_cache_size() == "2 kB"; })) << win->font_cache_size();
  win->i18n().set_lang("cs");
  std::ofstream(folder / "d.font") << std::string(1'572'864, 'x');
  win->invoke_font_cache_clear();
  // 1500 + 1,572,864 bytes are 1537.5 kB: the log line cuts the fraction off, whereas the page's
  // text rounds up.
  ASSERT_TRUE(until([&] { return logged_has("subtitle font cache: cleared 2 files (1537 kB)"); })) << logged();
  ASSERT_TRUE(until([&] { return win->font_cache_size() == "0 kB"; }));
  EXPECT_EQ(stored_text("subtitle_font_cache_mb"), "200");
  // Exactly 1.5 MiB, shown with a comma as the window is now in Czech; a push has to measure the
  // folder afresh too.
  std::ofstream(folder / "e.font") << std::string(1'572'864, 'x');
  push_profile();
  settle();
  EXPECT_EQ(win->font_cache_size(), "1,5 MB");
}

TEST_F(Prefs, OnlyTheNewestLimitPrunes) {
  AppState s;
  s.subtitle_font_cache_mb = 500;
  start(s);
  const fs::path folder = root / "cache" / "quellmont-desktop" / "subtitle-fonts";
  std::ofstream(folder / "a.font") << std::string(3000, 'x');
  {
    // Both changes wait for the state: the first one's prune (limit 0)
    // would empty the folder the second one (500 MB) keeps.
    auto held = world->rt.block_on(b->app_state->lock());
    win->invoke_font_cache_limit_changed(0);
    win->invoke_font_cache_limit_changed(500);
  }
  // 3000 bytes show as 3 kB; "0 kB" here would mean that the first change had pruned.
  ASSERT_TRUE(until([&] { return stored_text("subtitle_font_cache_mb") == "500" && win->font_cache_size() == "3 kB"; }))
      << win->font_cache_size();
  // Gives a late prune of the first change time to do its damage before the file is looked for.
  settle();
  EXPECT_TRUE(fs::exists(folder / "a.font"));
}

TEST_F(Prefs, SaveFailuresAreWarned) {
  start({});
  // A folder where "state.json" goes: every save fails.
  const fs::path file = root / "config" / "quellmont-desktop" / "state.json";
  // start() has already saved a file there, so it has to make way first. The entry inside keeps
  // the folder from being removed like an empty one.
  fs::remove(file);
  fs::create_directories(file / "blocker");
  win->invoke_sub_color_changed("green");
  win->invoke_font_cache_limit_changed(100);
  win->invoke_prefs_changed();
  win->invoke_graphics_changed("vulkan");
  win->invoke_lang_changed("cs");
  for (const char* w : {"WARN quellmont_desktop saving subtitle colour: ", "WARN quellmont_desktop saving font cache limit: ",
                        "WARN quellmont_desktop saving prefs: ", "WARN quellmont_desktop saving graphics API: ",
                        "WARN quellmont_desktop saving language: "}) {
    // An EXPECT, so that one absent warning does not hide the others.
    EXPECT_TRUE(until([&] { return logged_has(w); })) << w << "\n" << logged();
  }
  // The choices stay in memory for the next save.
  const AppState s = live();
  EXPECT_EQ(s.preferred_subtitle_color, "green");
  EXPECT_EQ(s.subtitle_font_cache_mb, 100u);
  EXPECT_EQ(s.graphics_backend, "vulkan");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // start() takes its GPU from shared_gpu(), so the tests have to run inside this call.
  return playback::testing::run_offscreen_on_shared_gpu("prefs_controllers_tests");
}
