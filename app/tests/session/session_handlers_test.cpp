/*
 * Drives the login, logout, device and forgot-password handlers through an offscreen window
 * against a running local service, and checks what the window shows afterwards. A test calls an
 * invoke method on the window, the network work runs on an io_context thread, and its results come
 * back through the Qt event loop, which moves only while the test pumps it. The stored token and
 * device id sit in one locked AppState shared by the identity client, the API client and the
 * tests. Handlers must be registered before they are invoked, and tests that need other hooks
 * register them again from a kept copy of the dependencies.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <QCoreApplication>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http_error.h"
#include "rt/notify.h"
#include "session/device_rows.h"
#include "session/device_tasks.h"
#include "session/session_handlers.h"
#include "support/clients.h"
#include "support/log_capture.h"
#include "support/offscreen_app.h"
#include "tools/local-service/testing/service_suite.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Completes at once, for an end_account hook whose whole effect is a count taken before the task
// is returned.
player::rt::Task<void> nothing() { co_return; }

// The account's work of a sign-out, running until the gate opens.
player::rt::Task<void> held_until(player::rt::Notify& gate, std::atomic<bool>& began) {
  // Raised before the wait, so a test that sees it knows the work has started and is held at the
  // gate.
  began = true;
  auto waiting = gate.notified();
  co_await std::move(waiting);
}

// The service is started once for the suite, while state, clients, window and runtime thread are
// built anew for each test. Tests that want a different hook copy base_deps, change one field and
// register again.
class SessionHandlers : public localsvc::testing::ServiceSuite<SessionHandlers> {
 protected:
  static void SetUpTestSuite() { start_service(localsvc::testing::catalogue_service()); }
  void SetUp() override {
    // The Qt application has to exist before a window is created or events are processed.
    test_support::offscreen_app({.name = "session_tests"});
    ServiceSuite::SetUp();
    state = std::make_shared<player::rt::AsyncLocked<AppState>>();
    auto b = http::build_balancer(net);
    ASSERT_TRUE(b.ok());
    auth::AuthConfig c = test_support::auth_config(*svc);
    // The limit is read here, so a derived fixture must change identity_limit before it calls this
    // SetUp.
    c.request_limit = identity_limit;
    // Both clients use the same balancer; this call has to come first because the next line moves
    // it out of b.
    client = auth::AuthClient::create(b.value(), state, std::move(c));
    api = std::make_shared<Api>(ApiClient::create(std::move(b).value(), client, state, test_support::api_config(*svc)));
    auto w = ui::AppWindow::create();
    ASSERT_TRUE(w.ok()) << w.error().full();
    window = std::move(w).value();
    // From here tasks run on this thread; the work guard keeps run() from returning while nothing
    // is queued.
    worker = std::thread([this] { io.run(); });
    session::SessionDeps d;
    d.auth = client;
    d.api = api;
    d.state = state;
    d.executor = io.get_executor();
    d.is_cs = [this] { return czech.load(); };
    d.clear_history = [this] { ++history_clears; };
    d.profile_and_prefs = [this](ui::WeakWindow) -> player::rt::Task<void> {
      ++profile_fills;
      co_return;
    };
    // With sh -c, the first word after the script becomes $0 and the next $1. The output file is
    // therefore $0, and the address that the handler adds at the end arrives as $1 and is appended
    // to the file.
    d.browser_command = {"sh", "-c", "printf %s \"$1\" >> \"$0\"", opened_file};
    // Passed without a move, because the same d is kept on the next line as the starting point for
    // later registrations.
    deps = session::register_session_handlers(*window, d);
    base_deps = std::move(d);
  }
  // The window goes first, on the thread that made it. Then the guard is dropped and io stopped,
  // so run() returns without waiting for tasks still suspended. The join must come before the
  // members are destroyed: destroying a joinable std::thread ends the process. The joinable check
  // covers a SetUp that stopped before starting the thread.
  void TearDown() override {
    capture.reset();
    window.reset();
    work.reset();
    io.stop();
    if (worker.joinable()) worker.join();
  }
  // Runs the event loop until `done` holds or `limit` passes.
  template <class F>
  bool until(F done, std::chrono::seconds limit = 10s) {
    // The condition is tested before any event is processed, so one that already holds returns
    // true without pumping. It is evaluated on the test's thread, which lets it read the window
    // directly.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Runs what the runtime has posted to the event loop by now.
  void pump_posted() {
    // A fixed 200 ms of pumping, for checks that nothing changes: there until() would return at
    // once, as its condition already holds.
    const auto end = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // One guard: a second try_lock while the first is held finds it taken.
  bool signed_in() {
    // False means either that no token is stored or that the lock is held elsewhere at that
    // moment; true means a token was there.
    auto g = state->try_lock();
    return g && g->get().token.has_value();
  }
  // Fills in both fields, so it works after a sign-out has emptied the password. A failed ASSERT
  // here leaves this helper, not the calling test.
  void sign_in() {
    window->set_username("demo");
    window->set_password("demo");
    window->invoke_login();
    ASSERT_TRUE(until([&] { return window->screen() == "catalog"; }));
  }
  // Runs a task on the runtime thread and waits for it.
  template <class T>
  T run(player::rt::Task<T> task) {
    // Blocks the test's thread without processing Qt events, so the task must be able to finish
    // without the event loop. Calling it on the runtime thread would deadlock, since that thread
    // has to run the task. An exception from the task is rethrown by get().
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
  // Whether a task whose result cannot be made empty succeeded.
  template <class T>
  bool run_ok(player::rt::Task<T> task) {
    // Reduces the result to a bool inside the coroutine, so the future never carries the original
    // type. The task is a parameter so that it lives in the coroutine's own frame.
    auto wrap = [](player::rt::Task<T> t) -> player::rt::Task<bool> {
      auto r = co_await std::move(t);
      co_return r.ok();
    };
    return run(wrap(std::move(task)));
  }
  // Looks at what the service has logged, so a test interested in one step clears the requests
  // before it.
  bool requested(std::string_view target) { return !localsvc::testing::logged_at(*svc, target).empty(); }
  std::string logged() { return capture->text(); }
  // Keeps the order of the rows, so comparing two of these lists also compares their order.
  std::vector<std::string> settings_ids() {
    std::vector<std::string> ids;
    for (const auto& r : window->settings_devices_model().rows()) ids.push_back(r.id);
    return ids;
  }

  std::chrono::milliseconds identity_limit = auth::kIdentityRequestLimit;
  asio::io_context io;
  // io is declared above because this guard and net_scope are initialised from it, and members are
  // destroyed in reverse order. Optional, so that TearDown can release it early.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{std::in_place, io.get_executor()};
  player::net::NetScope net_scope{io.get_executor()};
  const player::net::NetContextPtr& net = net_scope.context();
  std::shared_ptr<player::rt::AsyncLocked<AppState>> state;
  std::shared_ptr<auth::AuthClient> client;
  std::shared_ptr<Api> api;
  std::unique_ptr<ui::AppWindow> window;
  std::thread worker;
  // This flag and the counters are atomic, so hooks may use them from the runtime thread while the
  // test reads or sets them.
  std::atomic<bool> czech{false};
  std::atomic<int> history_clears{0};
  std::atomic<int> profile_fills{0};
  // The process id keeps test processes running side by side from sharing the file. Within one
  // process all tests get the same path.
  const std::string opened_file = ::testing::TempDir() + "session_opened_" + std::to_string(::getpid());
  session::SessionDeps base_deps;
  std::shared_ptr<const session::SessionDeps> deps;
  // Filled just by tests that check the log; logged() needs it to hold a value.
  std::optional<player::testing::LogCapture> capture;
};

// Identity requests limited to 2 s in all, so that a trickle passes it soon.
class SessionHandlersSlowIdentity : public SessionHandlers {
 protected:
  // The limit is set first because the base SetUp copies it into the client's configuration.
  void SetUp() override {
    identity_limit = 2s;
    SessionHandlers::SetUp();
  }
};

// A token answer sent at 2 bytes a second: the sign-in ends at the limit
// with the service-unavailable text, in either language, and the page stays.
TEST_F(SessionHandlersSlowIdentity, ATricklingSignInEndsWithTheServiceUnavailableText) {
  // No times value is given, so the same fault meets both rounds of the loop.
  ASSERT_TRUE(svc->set_fault("/realms/quellmont/protocol/openid-connect/token", {.trickle_bps = 2}).ok());
  for (const bool in_czech : {false, true}) {
    czech = in_czech;
    window->set_username("demo");
    window->set_password("demo");
    window->invoke_login();
    // Read before any event is processed, so it is still the progress text the handler set at
    // once. Waiting for a change from it works in either language.
    const std::string waiting = window->login_status();
    ASSERT_TRUE(until([&] { return window->login_status() != waiting; }, 60s));
    EXPECT_EQ(window->login_status(), in_czech ? "Přihlašovací server je nedostupný — zkuste to za chvíli"
                                               : "Sign-in service is unavailable — try again shortly");
    EXPECT_EQ(window->screen(), "login");
    EXPECT_FALSE(signed_in());
  }
  czech = false;
}

TEST_F(SessionHandlers, SignInFailureSuccessAndSignOut) {
  window->set_username("demo");
  window->set_password("wrong");
  window->invoke_login();
  // No event has been processed since the click, so the handler itself must have set this text,
  // not a posted result.
  EXPECT_EQ(window->login_status(), "signing in…");
  ASSERT_TRUE(until([&] { return window->login_status() != "signing in…"; }));
  EXPECT_EQ(window->login_status(), "Wrong username or password");
  EXPECT_EQ(window->screen(), "login");

  czech = true;
  // The fields still hold the wrong password, so the same refusal comes back, now in Czech.
  window->invoke_login();
  EXPECT_EQ(window->login_status(), "přihlašování…");
  ASSERT_TRUE(until([&] { return window->login_status() != "přihlašování…"; }));
  EXPECT_EQ(window->login_status(), "Nesprávné jméno nebo heslo");
  czech = false;

  window->set_password("demo");
  window->invoke_login();
  ASSERT_TRUE(until([&] { return window->screen() == "catalog"; }));
  EXPECT_EQ(window->tab(), "home");
  EXPECT_EQ(window->login_status(), "");
  EXPECT_EQ(window->password(), "demo");  // kept until sign-out
  EXPECT_GE(history_clears.load(), 1);
  // Waited for separately: the catalogue showing does not by itself prove that the profile task
  // has run.
  ASSERT_TRUE(until([&] { return profile_fills == 1; }));

  // Moves off the home tab, so that the return to it at sign-out can be seen.
  window->set_tab("movies");
  window->invoke_logout();
  // At once, before the session has ended.
  EXPECT_EQ(window->screen(), "login");
  EXPECT_EQ(window->tab(), "home");
  EXPECT_EQ(window->password(), "");
  EXPECT_EQ(window->username(), "demo");
  ASSERT_TRUE(until([&] { return !signed_in(); }));
}

// The session found gone while signed in brings the sign-in page back with
// the reason; found gone after a sign-out it changes nothing.
TEST_F(SessionHandlers, ASessionGoneWhileSignedInBringsBackTheSignInPage) {
  std::atomic<int> ended{0};
  {
    // This window's handlers again, with the end of what the session carried.
    session::SessionDeps d = base_deps;
    d.end_account = [&](ui::AppWindow&, std::uint64_t) {
      ++ended;
      return nothing();
    };
    // Replaces the handlers from SetUp with ones that count the ends of the account; the count and
    // the captures must outlive their use.
    deps = session::register_session_handlers(*window, std::move(d));
  }
  struct Case {
    const char* name;
    std::optional<localsvc::Fault> refusal;  // none: the stored session is simply gone
    const char* text;
  };
  // The first two differ just in the description inside the refusal, which selects the text: an
  // inactive token reads as an expired session, a disabled account is named with the service's own
  // words. The third has no refusal and gives the expired text too.
  const Case cases[] = {
      {"refused", localsvc::Fault{.status = 400, .body = R"({"error":"invalid_grant","error_description":"Token is not active"})"},
       "Your session has expired — enter your password again"},
      {"disabled", localsvc::Fault{.status = 400, .body = R"({"error":"invalid_grant","error_description":"Account disabled"})"},
       "Account is disabled (Account disabled)"},
      {"none left", std::nullopt, "Your session has expired — enter your password again"},
  };
  int expected_ends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal of the previous round sits on the token endpoint, which sign_in() also uses, so
    // it has to be cleared before signing in again.
    ASSERT_TRUE(svc->clear_faults().ok());
    sign_in();
    window->set_tab("movies");
    if (c.refusal) {
      // Set after the sign-in, so it strikes the resume alone.
      ASSERT_TRUE(svc->set_fault("/realms/quellmont/protocol/openid-connect/token", *c.refusal).ok());
      EXPECT_FALSE(run_ok(client->resume()));
    } else {
      // Drops the token behind the client's back, so ensure_token() fails for want of a session,
      // with no refusal set on the service.
      state->try_lock()->get().token.reset();
      EXPECT_FALSE(run_ok(client->ensure_token()));
    }
    ASSERT_TRUE(until([&] { return window->screen() == "login"; }));
    EXPECT_EQ(window->login_status(), c.text);
    EXPECT_EQ(window->tab(), "home");
    EXPECT_EQ(window->username(), "demo");
    EXPECT_EQ(window->password(), "");
    // One end for each case: the count is 1, 2 and 3 after the three rounds. A repeated notice of
    // the same lost session would show here.
    EXPECT_EQ(ended.load(), ++expected_ends);
  }

  // After a sign-out (which ends the account's work itself) the missing
  // session is no news.
  ASSERT_TRUE(svc->clear_faults().ok());
  sign_in();
  window->invoke_logout();
  ASSERT_TRUE(until([&] { return !signed_in(); }));
  EXPECT_FALSE(run_ok(client->ensure_token()));
  pump_posted();
  EXPECT_EQ(window->login_status(), "");
  // The sign-out takes the count from 3 to 4, and the missing session found after it must add
  // nothing.
  EXPECT_EQ(ended.load(), expected_ends + 1);
}

TEST_F(SessionHandlers, OverTheLimitOpensTheDevicePageAndARemovalCarriesOn) {
  state->try_lock()->get().device_id = "this-device";
  // Answers false once, so the sign-in is stopped by the limit while a later check gets the
  // service's real answer.
  ASSERT_TRUE(svc->set_fault("/api/Device/InLimit", {.status = 200, .body = "false", .times = 1}).ok());
  window->set_username("demo");
  window->set_password("demo");
  window->invoke_login();
  ASSERT_TRUE(until([&] { return window->screen() == "devices"; }));
  EXPECT_EQ(window->login_status(), "");
  const auto& rows = window->devices_model().rows();
  ASSERT_FALSE(rows.empty());
  const ui::DeviceItem* other = nullptr;
  for (const auto& r : rows)
    if (r.removable) other = &r;
  ASSERT_NE(other, nullptr);
  // Copied out of the row, because other points into the model, whose rows may be replaced once a
  // removal starts.
  const std::string id = other->id;

  // A refused removal shows the service's error; a good one opens the catalogue.
  ASSERT_TRUE(svc->set_fault("/api/Device/Remove", {.status = 403, .times = 1}).ok());
  window->invoke_remove_device(id);
  EXPECT_EQ(window->devices_message(), "Removing…");
  ASSERT_TRUE(until([&] { return window->devices_message() != "Removing…"; }));
  EXPECT_EQ(window->screen(), "devices");
  // The profile is not filled while the device page holds the user back; the fill comes with the
  // catalogue below.
  EXPECT_EQ(profile_fills, 0);
  // The same id works again, as the refused attempt left the device registered and the fault was
  // spent.
  window->invoke_remove_device(id);
  ASSERT_TRUE(until([&] { return window->screen() == "catalog"; }));
  ASSERT_TRUE(until([&] { return profile_fills == 1; }));
}

TEST(DeviceRows, DescriptionNameAndRemovability) {
  using api::models::DeviceResponse;
  auto dev = [](std::string id, std::string name, std::string ua, std::string ip, std::string last) {
    DeviceResponse d;
    d.device_id = std::move(id);
    d.device_name = std::move(name);
    d.user_agent = std::move(ua);
    d.ip = std::move(ip);
    d.last_usage = std::move(last);
    return d;
  };
  // Given out of order on purpose. By last use the result is "me" (June), "a" (May), then
  // "Manager", which has no time. The first entry also has an empty name, spaces round its
  // address, and seconds that are cut: 12:34:56 is shown as 12:34.
  std::vector<DeviceResponse> in = {
      dev("a", "", "", " 10.0.0.5 ", "2024-05-01T12:34:56Z"),
      dev("Manager", "x", "", "", ""),
      dev("me", "Desk", "", "", "2024-06-01T08:00:00Z"),
  };
  // Even when not marked as protected, this entry must come out as not removable and with its
  // fixed name instead of "x".
  in[1].is_protected = false;
  auto rows = session::device_rows(in, std::string("me"), false);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "me");  // most recently used first
  EXPECT_TRUE(rows[0].current);
  EXPECT_FALSE(rows[0].removable);
  EXPECT_EQ(rows[1].id, "a");
  EXPECT_EQ(rows[1].name, "Unknown device");
  EXPECT_TRUE(rows[1].detail.ends_with("10.0.0.5 · last used 2024-05-01 12:34")) << rows[1].detail;
  EXPECT_TRUE(rows[1].removable);
  EXPECT_EQ(rows[2].name, "Quellmont Manager");
  EXPECT_EQ(rows[2].platform, "manager");
  EXPECT_FALSE(rows[2].removable);
  // Without an own device id the order stays the same, so index 1 is still "a".
  auto cs_rows = session::device_rows(in, std::nullopt, true);
  EXPECT_EQ(cs_rows[1].name, "Neznámé zařízení");
  EXPECT_NE(cs_rows[1].detail.find("naposledy použito 2024-05-01 12:34"), std::string::npos);
}

TEST_F(SessionHandlers, SignOutDuringASignInWins) {
  // Holds the token answer for 500 ms, so the sign-out below falls while the sign-in is still
  // waiting.
  ASSERT_TRUE(svc->set_fault("/realms/quellmont/protocol/openid-connect/token", {.delay_ms = 500, .times = 1}).ok());
  window->set_username("demo");
  window->set_password("demo");
  window->invoke_login();
  window->invoke_logout();
  // Longer than the 500 ms delay, so the late answer has time to arrive before the checks. No
  // events run meanwhile; whatever was posted is handled by the processEvents call below.
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(until([&] { return true; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(window->screen(), "login");
  EXPECT_EQ(window->login_status(), "");
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(profile_fills, 0);
}

// A sign-out ends the session here first; the account's work runs after it
// with that session's token only, and a sign-in clicked while the work
// hangs neither waits for it nor is ended by it.
TEST_F(SessionHandlers, ASignOutEndsTheSessionFirstAndASignInNeverWaitsForItsWork) {
  // A device the suite registers anyway: the account's device limit holds.
  state->try_lock()->get().device_id = "this-device";
  player::rt::Notify gate;
  std::atomic<bool> began{false};
  std::atomic<std::uint64_t> ended_gen{0};
  {
    session::SessionDeps d = base_deps;
    // Records which session's generation is handed to the account's work, then leaves that work
    // hanging on the gate.
    d.end_account = [&](ui::AppWindow&, std::uint64_t gen) {
      ended_gen = gen;
      return held_until(gate, began);
    };
    deps = session::register_session_handlers(*window, std::move(d));
  }
  sign_in();
  // Taken before the sign-out, to compare with the generation the hook receives and to ask for the
  // ended session's token afterwards.
  const std::uint64_t first = client->generation();
  const std::optional<std::string> first_token = run(client->valid_access_token());
  ASSERT_TRUE(first_token);
  window->invoke_logout();
  EXPECT_EQ(window->screen(), "login");
  ASSERT_TRUE(until([&] { return began.load(); }));
  EXPECT_EQ(ended_gen.load(), first);
  EXPECT_FALSE(signed_in());  // stored no more: a quit now keeps nothing
  // The work has the ended session's token, and only for that session.
  EXPECT_EQ(run(client->token_for(first)), first_token);

  // Just the password is typed again, since a sign-out keeps the username.
  window->set_password("demo");
  window->invoke_login();
  ASSERT_TRUE(until([&] { return window->screen() == "catalog" && signed_in(); })) << window->login_status();
  EXPECT_TRUE(began.load());  // the work still hangs
  const std::optional<std::string> second = run(client->token_for(client->generation()));
  ASSERT_TRUE(second);
  EXPECT_NE(second, first_token);
  // The old generation now yields no token at all, although a new session is stored.
  EXPECT_EQ(run(client->token_for(first)), std::nullopt);  // never the next account's
  // Lets the first session's work finish; the pumping after it gives that end a chance to disturb
  // the new session, which must stay signed in.
  gate.notify_one();
  pump_posted();
  EXPECT_TRUE(signed_in());
  window->invoke_logout();
  ASSERT_TRUE(until([&] { return !signed_in(); }));
  // The second sign-out goes through the same hook, so its work needs a release of its own.
  gate.notify_one();
}

// Gives an empty string for a file that does not exist yet, so a test can poll it until the opener
// has written.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The opener runs as a program whose exit is awaited: one that cannot start
// or ends in failure is logged, one that succeeds is not.
TEST_F(SessionHandlers, ForgotPasswordRunsTheOpenerAndLogsItsFailure) {
  // Starts before the first opener runs, so that the success can later be shown to have logged
  // nothing.
  capture.emplace();
  // The opener appends to the file, so text left from before would end up in front of the address.
  std::remove(opened_file.c_str());
  // A marker: the handler must leave the login status as it was.
  window->set_login_status("x");
  window->invoke_forgot_password();
  ASSERT_TRUE(until([&] { return !read_file(opened_file).empty(); }));
  const std::string url = read_file(opened_file);
  EXPECT_TRUE(url.starts_with("https://"));
  EXPECT_TRUE(url.ends_with("/realms/quellmont/login-actions/reset-credentials?client_id=account-console")) << url;
  EXPECT_EQ(window->login_status(), "x");
  EXPECT_EQ(window->screen(), "login");

  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string warning;
  };
  // The first warning carries the exit status and the program's error output up to the line end.
  // The second stops after the path, as the rest is the system's own wording.
  const Case cases[] = {
      {"fails", {"sh", "-c", "echo 'no method available for opening' >&2; exit 3"},
       "WARN quellmont_desktop forgot password: open browser: sh exited with status 3: no method available for opening\n"},
      {"missing", {"/nonexistent/opener"}, "WARN quellmont_desktop forgot password: open browser: /nonexistent/opener: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session::SessionDeps d = base_deps;
    d.browser_command = c.command;
    session::register_session_handlers(*window, std::move(d));
    window->invoke_forgot_password();
    EXPECT_TRUE(until([&] { return logged().find(c.warning) != std::string::npos; })) << logged();
  }
  // The opener that succeeded logged nothing.
  size_t warnings = 0;
  // Three openers ran, one successful and two failing, so two mentions are expected; a third would
  // come from the success.
  const std::string log = logged();
  for (size_t at = log.find("open browser"); at != std::string::npos; at = log.find("open browser", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 2u) << log;
}

TEST_F(SessionHandlers, DeviceLimitRefusalOpensTheDevicePageFromBrowsingPagesOnly) {
  state->try_lock()->get().device_id = "this-device";
  sign_in();
  // Applies once, so each use of refuse_once() has to set it again.
  const localsvc::Fault refusal{.status = 409, .body = R"({"error":"device_limit"})", .times = 1};
  auto refuse_once = [&] {
    EXPECT_TRUE(svc->set_fault("/api/movie/1/detail", refusal).ok());
    // Holds the API client by value, which keeps it alive in the coroutine frame for as long as
    // the request runs.
    auto detail = [](std::shared_ptr<Api> a) -> player::rt::Task<bool> {
      auto getting = a->movie_detail(1);
      auto got = co_await std::move(getting);
      co_return got.ok();
    };
    EXPECT_FALSE(run(detail(api)));
  };

  // A refusal before the watcher waits is kept for it.
  refuse_once();
  EXPECT_EQ(window->screen(), "catalog");
  // Old texts in both fields, so that opening the device page can be seen to clear them.
  window->set_login_status("stale");
  window->set_devices_message("stale");
  auto watcher = session::start_device_limit_watcher(deps, window->as_weak());
  ASSERT_TRUE(until([&] { return window->screen() == "devices"; }));
  EXPECT_FALSE(window->devices_model().rows().empty());
  EXPECT_EQ(window->devices_message(), "");
  EXPECT_EQ(window->login_status(), "");

  // Whether a refusal may take the user from this page to the device page. Playback, login and the
  // device page itself must stay put.
  struct Case {
    const char* screen;
    bool opens;
  };
  for (const Case c : {Case{"player", false}, Case{"login", false}, Case{"devices", false}, Case{"detail", true},
                       Case{"person", true}}) {
    SCOPED_TRACE(c.screen);
    // Emptied so that filled rows can only come from this round.
    window->set_devices({});
    window->set_screen(c.screen);
    // Forgets earlier requests, so the wait below sees this round's fetch and not a previous one.
    ASSERT_TRUE(svc->clear_requests().ok());
    refuse_once();
    // The list is requested on all five pages, also on those that must not change, so this shows
    // that the watcher has reacted before the outcome is checked.
    ASSERT_TRUE(until([&] { return requested("/api/Device/Devices"); }));
    if (c.opens) {
      ASSERT_TRUE(until([&] { return window->screen() == "devices"; }));
      EXPECT_FALSE(window->devices_model().rows().empty());
    } else {
      // The condition is purely a time, so until() pumps events for the full 400 ms and a wrong
      // page change would have time to show.
      const auto end = std::chrono::steady_clock::now() + 400ms;
      ASSERT_TRUE(until([&] { return std::chrono::steady_clock::now() > end; }));
      EXPECT_EQ(window->screen(), c.screen);
      EXPECT_TRUE(window->devices_model().rows().empty());
    }
  }

  // Shutdown: its wait holds the dependencies from inside the API client's
  // own signal, so only aborting it lets them go.
  watcher.abort();
  ASSERT_TRUE(until([&] { return watcher.is_finished(); }));
}

TEST_F(SessionHandlers, SettingsDeviceListAndItsRemoval) {
  capture.emplace();
  state->try_lock()->get().device_id = "this-device";
  sign_in();
  const ui::WeakWindow weak = window->as_weak();

  // Loading shows while the answer is on its way.
  ASSERT_TRUE(svc->set_fault("/api/Device/Devices", {.delay_ms = 400, .times = 1}).ok());
  session::refresh_settings_devices(deps, weak);
  ASSERT_TRUE(until([&] { return window->settings_devices_loading(); }));
  ASSERT_TRUE(until([&] { return !window->settings_devices_loading(); }));
  std::vector<std::string> ids = settings_ids();
  // At least this device and one to remove, so the list is still not empty after the removal
  // below.
  ASSERT_GE(ids.size(), 2u);
  std::string other;
  for (const auto& r : window->settings_devices_model().rows())
    if (r.removable) other = r.id;
  ASSERT_FALSE(other.empty());

  // A refused removal is logged and the list comes back with the device.
  ASSERT_TRUE(svc->set_fault("/api/Device/Remove", {.status = 403, .times = 1}).ok());
  // Emptied first, so that the wait for rows ends on the reloaded list and not at once on the old
  // one.
  window->set_settings_devices({});
  window->invoke_remove_settings_device(other);
  ASSERT_TRUE(until([&] { return !settings_ids().empty(); }));
  EXPECT_EQ(settings_ids(), ids);
  EXPECT_NE(logged().find("WARN quellmont_desktop settings device remove: "), std::string::npos) << logged();

  window->invoke_remove_settings_device(other);
  // With three devices at the start this waits for two; the loop below then checks that the right
  // one went.
  ASSERT_TRUE(until([&] { return settings_ids().size() == ids.size() - 1; }));
  for (const auto& id : settings_ids()) EXPECT_NE(id, other);
  EXPECT_FALSE(window->settings_devices_loading());
  EXPECT_EQ(window->screen(), "catalog");

  // A failed fetch (the client remembers it for a while: last here) gives an
  // empty list and still ends the loading.
  ASSERT_TRUE(svc->set_fault("/api/Device/Devices", {.status = 403}).ok());
  session::refresh_settings_devices(deps, weak);
  // One device or more was left before this, so an empty list is a real change made by the failed
  // fetch.
  ASSERT_TRUE(until([&] { return settings_ids().empty(); }));
  EXPECT_FALSE(window->settings_devices_loading());
}

}  // namespace
