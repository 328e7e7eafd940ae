// Logging facade first: Qt's headers must not see fmt's names half-defined.
#include "utils/log.h"

#include "app/startup.h"

#include <fcntl.h>
#include <signal.h>

#include <functional>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QSocketNotifier>

#include "api/api_facade.h"
#include "app/registration.h"
#include "auth/auth_client.h"
#include "auth/token_roles.h"
#include "session/account_end.h"
#include "backend/build_backend.h"
#include "catalog/fill_images.h"
#include "catalog/genres.h"
#include "catalog/images/image_cache.h"
#include "net/net_context.h"
#include "playback/event_pump.h"
#include "playback/handlers.h"
#include "playback/keep_awake.h"
#include "playback/frame_handoff.h"
#include "playback/open.h"
#include "playback/player_seams.h"
#include "playback/player_setup.h"
#include "player/player.h"
#include "prefs/font_cache.h"
#include "prefs/pref_writer.h"
#include "rt/task_registry.h"
#include "playback/progress.h"
#include "gpu/gpu.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "shell/build_config.h"
#include "shell/desktop_integration.h"
#include "shell/exit_watch.h"
#include "shell/instance_lock.h"
#include "shell/logging.h"
#include "storage/secrets.h"
#include "storage/storage.h"
#include "update/apply.h"
#include "update/installed.h"
#include "update/staging.h"
#include "utils/utf8.h"
#include "window/app_window.h"
#include "window/display_fd.h"
#include "window/ui_post.h"

namespace startup {
namespace {

constexpr const char* kTarget = "quellmont_desktop";

// How long a shutdown asked for may take before the process ends anyway.
constexpr std::chrono::seconds kShutdownBound{30};

// Termination signals, caught from the first step on. Before the window
// exists a signal only marks the start as interrupted: start-up stops at the
// next step boundary and ends cleanly, so no step (a state save, a keyring
// write) is cut off halfway. Once attached to the event loop a signal closes
// the window, which takes the normal shutdown path. Either way the process
// ends within kShutdownBound: an event loop that never runs again (a UI
// thread stuck on its render thread) must not keep the instance lock.
class SignalLatch {
 public:
  SignalLatch() : deadline_(kShutdownBound) {
    if (::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_ = {-1, -1};
      return;
    }
    write_fd_ = fds_[1];
    armed_deadline_ = &deadline_;
    struct sigaction sa {};
    sa.sa_handler = &SignalLatch::on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &previous_[i]);
  }
  ~SignalLatch() {
    if (fds_[0] < 0) return;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    write_fd_ = -1;
    armed_deadline_ = nullptr;
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SignalLatch(const SignalLatch&) = delete;
  SignalLatch& operator=(const SignalLatch&) = delete;

  // The signal that arrived, or 0.
  int pending() const { return received_; }

  // From any thread: the same as SIGHUP arriving.
  void raise_hangup() { on_signal(SIGHUP); }

  // From now on a signal runs `close` on the event loop (also one that came
  // before, once the loop runs).
  void attach(QObject& context, std::function<void()> close) {
    if (fds_[0] < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context, [this, close = std::move(close)] {
      std::array<char, 64> buf;
      while (::read(fds_[0], buf.data(), buf.size()) > 0) {
      }
      close();
    });
  }

 private:
  static void on_signal(int sig) {
    const int saved = errno;
    received_ = sig;
    if (write_fd_ >= 0) {
      const char b = 1;
      (void)!::write(write_fd_, &b, 1);
    }
    if (exit_watch::Deadline* d = armed_deadline_) d->trigger();
    errno = saved;
  }

  static constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};
  static inline volatile sig_atomic_t write_fd_ = -1;
  static inline volatile sig_atomic_t received_ = 0;
  static inline exit_watch::Deadline* volatile armed_deadline_ = nullptr;
  exit_watch::Deadline deadline_;
  std::array<int, 2> fds_{-1, -1};
  std::array<struct sigaction, 3> previous_{};
  std::unique_ptr<QSocketNotifier> notifier_;
};

using LiveState = player::rt::AsyncLocked<AppState>;

player::rt::Task<AppState> copy_state(LiveState* live) {
  auto st = co_await live->lock();
  co_return *st;
}

// Volume and mute of the run into the state file. A failed save does not
// stop the shutdown, but its reason is logged.
player::rt::Task<void> persist_volume(player::rt::Runtime* rt, backend::BackendPtr b) {
  const float volume = b->audio_volume.get();
  const bool muted = b->audio_muted.load();
  auto st = co_await backend::lock_state(*b).lock();
  st->preferred_volume = volume;
  st->preferred_muted = muted;
  auto save = [snapshot = *st] { return storage::save(snapshot); };
  // Saved under the lock, so no other writer saves an older state after it.
  auto saved = co_await rt->spawn_blocking(std::move(save));
  if (!saved) QM_WARN(kTarget, "saving the state at exit: {}", logging::detailed(saved.error()));
}

player::rt::Task<void> prune_font_cache(player::rt::Runtime* rt, std::uint32_t mb) {
  auto pruning = rt->spawn_blocking([mb] { font_cache::prune_app_cache(mb); });
  co_await std::move(pruning);
}

// Everything main keeps for the run. Members are released in reverse order
// of declaration, which is the shutdown order: the back end, the player,
// the network context (closes before the runtime), the runtime (stops its
// workers, drops pending tasks and what they hold), the window, the GPU
// device, the saved graphics setting, the lock socket (last). The toolkit's
// application object outlives the window and the device's Qt instance.
struct Run {
  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // Closures still queued for the event loop hold the back end (a sign-in
  // ended by the shutdown posts its outcome); dropped first, so they do not
  // release it with the application object, after the runtime its clients
  // post their closing to.
  // The window's handlers hold it too: dropped here, so the back end goes
  // first as the order below says.
  ~Run() {
    ui::close_ui_posting();
    if (window) {
      window->clear_handlers();
      window->party().clear_handlers();
    }
    backend.reset();
    player.reset();
    // Should something still hold the player, its requests end here, while
    // the runtime their closing is posted to still runs.
    if (auto n = player_net.lock()) n->close();
  }

  std::optional<instance_lock::Lock> lock;
  std::optional<std::string> saved_graphics;
  std::unique_ptr<QGuiApplication> app;
  std::unique_ptr<exit_watch::HangupWatch> display_watch;  // on the application's connection: ends first
  std::shared_ptr<gpu::SharedGpu> gpu;
  std::unique_ptr<playback::PlayerSeams> seams;  // used by the window's handlers: outlives the window
  std::unique_ptr<ui::AppWindow> window;
  std::unique_ptr<keep_awake::KeepAwake> keep_awake;  // released before the bus goes
  std::unique_ptr<player::rt::Runtime> runtime;
  std::unique_ptr<player::net::NetScope> net;  // closes before the runtime ends
  std::shared_ptr<player::player::Player> player;  // created at start-up, before the back end
  std::weak_ptr<player::net::NetContext> player_net;  // the player's own network context
  backend::BackendPtr backend;
};

// Start-up stops at a step boundary once a signal came before the window.
bool interrupted(const SignalLatch& signals) {
  if (signals.pending() == 0) return false;
  QM_INFO(kTarget, "start-up interrupted by signal {}; exiting", static_cast<int>(signals.pending()));
  return true;
}

// A debug record at the first frame each page shows ("first frame: signin"),
// which is what start-up time is measured to.
void log_first_frames(ui::AppWindow& window) {
  auto seen = std::make_shared<std::set<std::string>>();
  QQuickWindow* native = window.window();
  QObject::connect(
      native, &QQuickWindow::frameSwapped, native,
      [seen, weak = window.as_weak()] {
        ui::AppWindow* w = weak.upgrade();
        if (w == nullptr) return;
        std::string page = w->screen();
        if (seen->insert(page).second) QM_DEBUG(kTarget, "first frame: {}", page);
      },
      Qt::QueuedConnection);
}

Outcome run_steps(Run& run, SignalLatch& signals, int& argc, char** argv) {
  // 1. Self-update: unfinished downloads and releases not newer than this
  // build are removed from the staging folder.
  if (auto dir = update::staging_dir(); dir)
    update::clean_staging(*dir, update::parse_version(build_config::kVersion).value_or(update::Version{}));

  // 2-3. Logging, desktop integration. The log files are left alone until
  // the lock is ours: a refused start must not rotate the running one's log.
  logging::init_logging_held();
  desktop_integration::install();
  // No stop before the lock step: the record of an interrupted start belongs
  // in a log file, which is only ours once the lock is.

  // 4. Single instance. Loaded once per start: the keyring is read once, and
  // an unreadable file is set aside and reported once; the lock check, the
  // graphics setting and the back end share this record.
  player::Result<AppState> loaded = storage::load();
  {
    const bool is_admin = stored_token_is_admin(loaded);
    auto taken = instance_lock::acquire(is_admin);
    if (taken.refuse) return player::ok_status();
    run.lock = std::move(taken.lock);
  }
  logging::open_held_log_file();
  // An install killed between its copy and the swap left the copy beside the
  // AppImage. Only the lock's holder clears them: an admin's second instance
  // must not take the running one's copy from under it.
  if (run.lock) {
    if (auto installed = update::installed_build()) (void)update::remove_prepared_leftovers(*installed);
  }
  if (interrupted(signals)) return player::ok_status();

  // 5. Graphics API and the shared GPU device.
  if (loaded) run.saved_graphics = loaded->graphics_backend;
  const std::vector<std::string> args(argv, argv + argc);
  const gpu::GraphicsRequest request = gpu::request_graphics_api(args, run.saved_graphics);
  QM_TRY(run.gpu, gpu::SharedGpu::create(request.api));
  QM_INFO(kTarget, "{}", gpu::graphics_startup_text(request, run.gpu->api(), run.gpu->backend()));
  if (interrupted(signals)) return player::ok_status();

  // 6. Window on the shared device.
  gpu::prepare_qt_quick();
  QM_TRY(run.app, ui::create_gui_application(argc, argv));
  if (interrupted(signals)) return player::ok_status();
  ui::install_ui_poster();
  std::optional<player::Error> attach_error;
  auto prepare = [&](QQuickWindow& w) {
    if (auto attached = run.gpu->attach_window(w); !attached) attach_error = attached.error();
  };
  QM_TRY(run.window, ui::AppWindow::create({.prepare_window = prepare}));
  if (attach_error) return player::Err(std::move(*attach_error).context("rendering the window on the shared device"));
  ui::AppWindow& window = *run.window;
  // From here a signal closes the window once the event loop runs.
  signals.attach(*run.app, [&run] { run.window->window()->close(); });
  // A display server that goes away ends the run like a hang-up, also when
  // the UI thread no longer takes events.
  run.display_watch = std::make_unique<exit_watch::HangupWatch>(ui::display_connection_fd(), [&signals] {
    QM_WARN(kTarget, "the display connection was lost; quitting");
    signals.raise_hangup();
  });

  // 7. Root properties.
  window.set_app_version(build_config::kVersion);
  window.set_platform_macos(false);
  window.set_platform_windows(false);
  window.set_preferred_graphics(gpu::preferred_graphics(run.saved_graphics));
  window.set_graphics_running(gpu::graphics_running(run.gpu->api()));

  // 8. Runtime, and the network context its clients live in.
  try {
    run.runtime = std::make_unique<player::rt::Runtime>();
  } catch (const std::exception& e) {
    return player::Err(player::Error::format("building the async runtime: {}", e.what()));
  }
  player::rt::Runtime& rt = *run.runtime;
  run.net = std::make_unique<player::net::NetScope>(rt.executor());

  // 9-11. Player creation on the shared device and frame hand-off; the
  // heads-up-display refresher plugs in here (rows 1 and 2 of the
  // registration table).
  {
    QM_TRY(std::unique_ptr<playback::AppPlayer> made, playback::create_player(rt, run.gpu));
    std::shared_ptr<playback::AppPlayer> owner = std::move(made);
    run.player = std::shared_ptr<player::player::Player>(owner, &*owner->player);
    run.player_net = owner->net->context();
  }
  run.player->set_buffer_config(
      {.max_secs = 60, .min_secs = 60, .max_bytes = 268'435'456, .network_outage_secs = 120});
  // The subtitle-font cache: the limit of the state loaded in step 4, the
  // player's folder for it, and a prune that start-up does not wait for.
  {
    const std::uint32_t font_mb = font_cache::saved_font_cache_mb(loaded);
    run.player->set_font_cache_dir(font_cache::dir_for(font_mb));
    (void)rt.spawn(prune_font_cache(&rt, font_mb), kTarget);
  }
  playback::install_frame_ready_callback(*run.player, window.as_weak());
  if (auto hooked = playback::install_rendering_notifier(window); !hooked)
    QM_WARN(kTarget, "rendering notifier unsupported ({}) — UI-present gauge disabled", hooked.error().full());

  // 12. Back end.
  QM_TRY(backend::BuiltBackend built,
         backend::build_backend({.player = run.player, .net = run.net->context(), .loaded = std::move(loaded)}));
  run.backend = built.backend;
  const backend::BackendPtr& b = run.backend;

  // 13. Image cache and catalogue loader.
  image_cache::init(std::shared_ptr<net_guard::Guard>(b->api_client, &b->api_client->guard()),
                    std::string("https://") + build_config::kApiHost, rt.blocking_executor());
  catalog::init_loader(rt.executor(), *b->host_balancer);

  // 14-15. The progress worker (with built.progress_rx) and the player event
  // pump start here.
  // Each report goes with the token of the account that played, or not at all.
  auto progress_worker = rt.spawn(progress::progress_worker(progress::api_poster(b->rest_api, progress::account_tokens(b->auth_client)),
                                                            std::move(built.progress_rx), b),
                                  kTarget);
  // The event pump, right after subscribing to the player's bus.
  auto event_pump = rt.spawn(playback::player_event_pump(run.player->bus()->subscribe(), b, window.as_weak(),
                                                         {.periodic = progress::periodic_progress_save()}),
                             kTarget);

  // 16. Saved user name and interface language, from the back end's copy.
  const AppState saved = rt.block_on(copy_state(b->app_state.get()));
  if (saved.username) window.set_username(*saved.username);
  const std::string lang = interface_language(saved);
  b->ui_lang.set(lang);
  // The genre chips are built here in the interface language (is_cs(*b)).
  window.i18n().set_lang(lang);
  catalog::set_genre_models(window, is_cs(*b));

  // 17. The sign-in form from the environment.
  const SignInFields fields = take_sign_in_env(saved.username);
  if (fields.username) window.set_username(*fields.username);
  if (fields.password) window.set_password(*fields.password);

  // 18-19. Window and party callbacks, the device and update tasks are
  // registered and started, all before the event loop (app/registration.cpp).
  // One writer of the stored preferences for the settings page and playback.
  auto pref_writer = std::make_shared<prefs_io::PrefWriter>(rt.executor(), b->app_state);
  StartedTasks started = register_handlers(
      window, {.backend = b, .executor = rt.executor(), .blocking = rt.blocking_executor(), .prefs = pref_writer});
  // Rows 37-51: playback control, over the run's player.
  {
    run.seams = std::make_unique<playback::PlayerSeams>(run.player);
    std::weak_ptr<player::player::Player> weak_player = run.player;
    auto snapshot = [weak_player] {
      auto p = weak_player.lock();
      return p ? p->debug_snapshot() : player::player::DebugSnapshot{};
    };
    (void)playback::register_playback_handlers(
        window, b, rt.executor(),
        {.transport = run.seams.get(),
         .tracks = run.seams.get(),
         .sideload = run.seams.get(),
         .snapshot = snapshot,
         .prefs = pref_writer});
    // Rows 36 and 40: open and retry_playback.
    playback::open::register_open_handlers(window, b, rt.executor());
  }

  // 20. Pending token revocations.
  rt.spawn(b->auth_client->flush_pending_revokes(), kTarget);

  // 21. Automatic sign-in: a stored session, or both fields filled.
  const bool has_session = rt.block_on(b->auth_client->has_session());
  if (should_sign_in(has_session, window.get_username(), window.get_password())) window.invoke_login();

  // The display-sleep inhibitor of playback, on the session bus.
  run.keep_awake = std::make_unique<keep_awake::KeepAwake>(QDBusConnection::sessionBus(), [w = &window] {
    if (QGuiApplication::platformName() != QStringLiteral("xcb") || !w->window()) return QString();
    return QStringLiteral("x11:%1").arg(static_cast<qulonglong>(w->window()->winId()), 0, 16);
  });
  keep_awake::install(run.keep_awake.get());

  // 22. The event loop.
  log_first_frames(window);
  const player::Status looped = window.run();
  keep_awake::install(nullptr);
  run.keep_awake->shutdown();

  // 23. The open title's position is queued for reporting.
  progress::save_progress(*b, false);
  // The room is left as the user quits, within a bound.
  try {
    rt.block_on(session::leave_party_at_exit(b));
  } catch (const std::exception& e) {
    QM_WARN(kTarget, "leaving the watch party at exit: {}", e.what());
  }

  // 24. Volume and mute.
  try {
    rt.block_on(persist_volume(&rt, b));
  } catch (const std::exception& e) {
    QM_WARN(kTarget, "saving the state at exit: {}", e.what());
  }

  // 25. Queued progress reports get at most 5 seconds.
  // Then the worker ends while the runtime still runs: the queue's last
  // sender may go only with the window's handlers, after the runtime.
  try {
    (void)rt.block_on(player::rt::timeout(std::chrono::seconds(5), progress::drain_progress(*b)));
    progress_worker.abort();
    (void)rt.block_on(player::rt::timeout(std::chrono::seconds(1), progress_worker.join()));
    event_pump.abort();
    (void)rt.block_on(player::rt::timeout(std::chrono::seconds(1), event_pump.join()));
    for (auto& task : started.tasks) {
      task.abort();
      (void)rt.block_on(player::rt::timeout(std::chrono::seconds(1), task.join()));
    }
  } catch (const std::exception& e) {
    QM_WARN(kTarget, "sending progress at exit: {}", e.what());
  }

  // Whatever still runs is ended while the runtime can unwind it: a task
  // parked in a primitive of the back end would otherwise keep the back end,
  // and with it the player and the GPU device, alive past the run.
  if (const std::size_t left = player::rt::cancel_running_tasks(rt, std::chrono::seconds(2)); left > 0)
    QM_WARN(kTarget, "shutdown: {} tasks did not end", left);

  // 26. Release: the members of Run in reverse order.
  if (!looped) return player::Err(looped.error());
  return player::ok_status();
}

// Threads that live as long as the process by design: the keyring worker
// (a stuck call may outlive the run), the signals' exit deadline (it watches
// the run's end too) and the threads GLib and Qt's D-Bus support start for
// themselves.
bool lives_with_process(std::string_view name) {
  return name == "qm-keyring" || name == "qm-exit-watch" || name == "gmain" || name == "gdbus" || name == "QDBusConnection" ||
         name.starts_with("pool");
}

// Every other thread should have ended with the run's objects; one still
// running is reported with its name.
std::vector<std::string> threads_left() {
  std::vector<std::string> names;
  std::error_code ec;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (entry.path().filename() == self) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!lives_with_process(name)) names.push_back(name.empty() ? entry.path().filename().string() : name);
  }
  return names;
}

void report_threads_left() {
  // A thread joined through a toolkit's wait (Qt's X event reader) may still
  // be on its way out for a moment after the wait returned.
  std::vector<std::string> names = threads_left();
  for (int i = 0; i < 50 && !names.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    names = threads_left();
  }
  if (names.empty()) {
    QM_INFO(kTarget, "shutdown complete: no thread of the run left");
  } else {
    QM_WARN(kTarget, "shutdown complete: threads still running: {}", fmt::join(names, ", "));
  }
}

}  // namespace

Outcome run(int argc, char** argv) {
  // argc must outlive the toolkit's application object, which keeps a reference.
  static int qt_argc = 0;
  qt_argc = argc;
  SignalLatch signals;
  Outcome outcome = player::ok_status();
  std::weak_ptr<backend::Backend> backend;
  {
    Run state;
    outcome = run_steps(state, signals, qt_argc, argv);
    backend = state.backend;
  }
  // The keyring's writes are queued, not awaited: the last one lands now.
  if (!keyring::flush(keyring::kDefaultTimeout))
    QM_WARN(kTarget, "shutdown: the keyring's last write did not finish within {} ms", keyring::kDefaultTimeout.count());
  // Whoever still holds it keeps the player and its threads too.
  if (const long held = backend.use_count(); held > 0)
    QM_WARN(kTarget, "shutdown: the back end is still referenced {} times", held);
  report_threads_left();
  // An applied update replaces the AppImage only now, with the lock free,
  // and the new build starts on its own.
  if (auto swap = update::take_swap_request()) {
    if (auto started = update::finish_swap(*swap); !started)
      QM_ERROR(kTarget, "apply update: {}", started.error().full());
    return player::ok_status();
  }
  return outcome;
}

std::string failure_text(const player::Error& error) { return "Error: " + error.full(); }

bool stored_token_is_admin(const player::Result<AppState>& state) {
  if (!state || !state->token) return false;
  return auth::token_has_role(state->token->access_token, {"admin"});
}

std::string interface_language(const AppState& state) { return state.ui_language.value_or("en"); }

SignInFields sign_in_fields(const std::optional<std::string>& saved_username, const char* env_user,
                            const char* env_pass) {
  SignInFields f;
  f.username = saved_username;
  if (env_user != nullptr && player::utf8::valid(env_user)) f.username = env_user;
  if (env_pass != nullptr && player::utf8::valid(env_pass)) f.password = env_pass;
  return f;
}

namespace {

// unsetenv only drops the pointer: the text stays in the environment block
// the kernel laid out at exec, which /proc/PID/environ shows. Every
// "NAME=..." entry there is overwritten with zero bytes as well.
void wipe_from_exec_environment(std::string_view name) {
  std::ifstream in("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return;
  // After the command name come fields 3 on; env_start and env_end are 50 and 51.
  std::istringstream fields(stat.substr(paren + 1));
  std::string field;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  for (int i = 3; i <= 51 && fields >> field; ++i) {
    if (i == 50) start = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 51) end = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (start == 0 || end <= start) return;
  const std::string prefix = std::string(name) + "=";
  char* p = reinterpret_cast<char*>(start);
  char* const stop = reinterpret_cast<char*>(end);
  while (p < stop) {
    const size_t len = ::strnlen(p, static_cast<size_t>(stop - p));
    if (len >= prefix.size() && std::memcmp(p, prefix.data(), prefix.size()) == 0) ::explicit_bzero(p, len);
    p += len + 1;
  }
}

// The password main took out of the environment, until step 17 takes it.
std::optional<std::string>& held_password() {
  static std::optional<std::string> held;
  return held;
}

}  // namespace

void take_password_env() {
  const char* pass = std::getenv("QUELLMONT_PASS");
  if (pass == nullptr) return;
  held_password() = std::string(pass);
  ::unsetenv("QUELLMONT_PASS");
  wipe_from_exec_environment("QUELLMONT_PASS");
}

SignInFields take_sign_in_env(const std::optional<std::string>& saved_username) {
  take_password_env();  // one set since main took it (tests set it late)
  std::optional<std::string> pass = std::exchange(held_password(), std::nullopt);
  SignInFields fields = sign_in_fields(saved_username, std::getenv("QUELLMONT_USER"), pass ? pass->c_str() : nullptr);
  if (pass) ::explicit_bzero(pass->data(), pass->size());
  return fields;
}

bool should_sign_in(bool has_session, std::string_view username, std::string_view password) {
  return has_session || (!username.empty() && !password.empty());
}

}  // namespace startup
