// Logging facade first: Qt's headers must not see fmt's names half-defined.
#include "utils/log.h"

#include "app/startup.h"

#include <fcntl.h>
#include <signal.h>

#include <functional>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/api_facade.h"
#include "auth/auth_client.h"
#include "auth/token_roles.h"
#include "catalog/catalogue.h"
#include "catalog/fill_images.h"
#include "catalog/genres.h"
#include "catalog/images/image_cache.h"
#include "catalog/navigation.h"
#include "net/http_error.h"
#include "net/net_context.h"
#include "session/session_handlers.h"
#include "gpu/gpu.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "shell/build_config.h"
#include "shell/desktop_integration.h"
#include "shell/instance_lock.h"
#include "shell/logging.h"
#include "storage/storage.h"
#include "utils/utf8.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace startup {
namespace {

constexpr const char* kTarget = "quellmont_desktop";

// The application state the run keeps live, behind its async mutex; the
// sign-in client and the service API client share it.
using LiveState = player::rt::AsyncLocked<AppState>;

// Turns termination signals into `close` on the event loop, so a signal takes
// the same shutdown path as the user closing the window. Installed before the
// window exists: a signal that comes early is handled once the loop runs.
class CloseOnSignal {
 public:
  CloseOnSignal(QObject& context, std::function<void()> close) {
    if (::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_ = {-1, -1};
      QM_WARN(kTarget, "termination signals keep their default action (no pipe)");
      return;
    }
    write_fd_ = fds_[1];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context, [this, close = std::move(close)] {
      std::array<char, 64> buf;
      while (::read(fds_[0], buf.data(), buf.size()) > 0) {
      }
      close();
    });
    struct sigaction sa {};
    sa.sa_handler = &CloseOnSignal::on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &previous_[i]);
  }
  ~CloseOnSignal() {
    if (fds_[0] < 0) return;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    write_fd_ = -1;
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  CloseOnSignal(const CloseOnSignal&) = delete;
  CloseOnSignal& operator=(const CloseOnSignal&) = delete;

 private:
  static void on_signal(int) {
    const int saved = errno;
    if (write_fd_ >= 0) {
      const char b = 1;
      (void)!::write(write_fd_, &b, 1);
    }
    errno = saved;
  }

  static constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};
  static inline volatile sig_atomic_t write_fd_ = -1;
  std::array<int, 2> fds_{-1, -1};
  std::array<struct sigaction, 3> previous_{};
  std::unique_ptr<QSocketNotifier> notifier_;
};

player::rt::Task<AppState> copy_state(LiveState* live) {
  auto st = co_await live->lock();
  co_return *st;
}

// Volume and mute of the run into the state file; a save error is ignored.
player::rt::Task<void> persist_volume(player::rt::Runtime* rt, LiveState* live, float volume, bool muted) {
  AppState snapshot;
  {
    auto st = co_await live->lock();
    st->preferred_volume = volume;
    st->preferred_muted = muted;
    snapshot = *st;
  }
  auto save = [snapshot] { return storage::save(snapshot); };
  auto saved = co_await rt->spawn_blocking(std::move(save));
  if (!saved) QM_WARN(kTarget, "saving the state at exit: {}", logging::detailed(saved.error()));
}

// Everything main keeps for the run. Members are released in reverse order
// of declaration, which is the shutdown order: runtime, window, GPU device,
// saved graphics setting, lock socket (last). The toolkit's application
// object outlives the window and the device's Qt instance.
struct Run {
  std::optional<instance_lock::Lock> lock;
  std::optional<std::string> saved_graphics;
  std::unique_ptr<QGuiApplication> app;
  std::shared_ptr<gpu::SharedGpu> gpu;
  std::unique_ptr<ui::AppWindow> window;
  std::unique_ptr<CloseOnSignal> close_on_signal;
  std::shared_ptr<LiveState> live;  // outlives the tasks that hold it
  std::unique_ptr<player::rt::Runtime> runtime;
  std::unique_ptr<player::net::NetScope> net;  // closes before the runtime ends
};

Outcome run_steps(Run& run, int& argc, char** argv) {
  // The self-update framework's start-up hook runs here, before logging.

  logging::init_logging();
  desktop_integration::install();

  // Loaded once per start: the keyring is read once, and an unreadable file
  // is set aside and reported once.
  player::Result<AppState> loaded = storage::load();
  {
    const bool is_admin = stored_token_is_admin(loaded);
    auto taken = instance_lock::acquire(is_admin);
    if (taken.refuse) return player::ok_status();
    run.lock = std::move(taken.lock);
  }

  if (loaded) run.saved_graphics = loaded->graphics_backend;
  const std::vector<std::string> args(argv, argv + argc);
  const gpu::GraphicsRequest request = gpu::request_graphics_api(args, run.saved_graphics);
  QM_TRY(run.gpu, gpu::SharedGpu::create(request.api));
  QM_INFO(kTarget, "{}", gpu::graphics_startup_text(request, run.gpu->api(), run.gpu->backend()));

  gpu::prepare_qt_quick();
  QM_TRY(run.app, ui::create_gui_application(argc, argv));
  run.close_on_signal = std::make_unique<CloseOnSignal>(*run.app, [&run] {
    if (run.window) {
      run.window->window()->close();
    } else {
      QCoreApplication::quit();
    }
  });
  ui::install_ui_poster();
  std::optional<player::Error> attach_error;
  auto prepare = [&](QQuickWindow& w) {
    if (auto attached = run.gpu->attach_window(w); !attached) attach_error = attached.error();
  };
  QM_TRY(run.window, ui::AppWindow::create({.prepare_window = prepare}));
  if (attach_error) return player::Err(std::move(*attach_error).context("rendering the window on the shared device"));
  ui::AppWindow& window = *run.window;

  window.set_app_version(build_config::kVersion);
  window.set_platform_macos(false);
  window.set_platform_windows(false);
  window.set_preferred_graphics(gpu::preferred_graphics(run.saved_graphics));
  window.set_graphics_running(gpu::graphics_running(run.gpu->api()));

  try {
    run.runtime = std::make_unique<player::rt::Runtime>();
  } catch (const std::exception& e) {
    return player::Err(player::Error::format("building the async runtime: {}", e.what()));
  }
  player::rt::Runtime& rt = *run.runtime;

  // Player creation on the shared device, frame hand-off and the
  // heads-up-display refresher plug in here.

  // The back end takes over the live state here; until then the run keeps
  // its own copy (defaults when the file cannot be read).
  {
    AppState initial;
    if (loaded) {
      initial = std::move(*loaded);
    } else {
      QM_WARN(kTarget, "running on default settings: {}", logging::detailed(loaded.error()));
    }
    run.live = std::make_shared<LiveState>(std::move(initial));
  }
  run.net = std::make_unique<player::net::NetScope>(rt.executor());
  // Image cache, catalogue loader, progress worker and player event pump
  // start here.

  const AppState saved = rt.block_on(copy_state(run.live.get()));
  const std::string lang = interface_language(saved);
  // The genre chips are built here in the interface language.
  window.i18n().set_lang(lang);
  catalog::set_genre_models(window, lang == "cs");

  const SignInFields fields = take_sign_in_env(saved.username);
  if (fields.username) window.set_username(*fields.username);
  if (fields.password) window.set_password(*fields.password);

  // Window and party callbacks, the device and update tasks are registered
  // and started here, all before the event loop.
  if (auto balanced = http::build_balancer(run.net->context())) {
    auto auth = auth::AuthClient::create(*balanced, run.live);
    balancer::Balancer app_balancer = *balanced;
    auto api = std::make_shared<Api>(ApiClient::create(std::move(balanced).value(), auth, run.live));

    // Catalogue: pictures share the API client's guard; the home catalogue
    // is loaded and pushed by the sign-in.
    image_cache::init(std::shared_ptr<net_guard::Guard>(api->client(), &api->client()->guard()),
                      fmt::format("https://{}", build_config::kApiHost), rt.blocking_executor());
    catalog::init_loader(rt.executor(), app_balancer);
    auto catalogue = std::make_shared<catalog::Catalogue>(api, auth, app_balancer, rt.executor(),
                                                          [lang] { return lang == "cs"; });
    catalog::register_catalog_handlers(window, catalogue);

    session::register_session_handlers(
        window, {.auth = auth,
                 .api = api,
                 .state = run.live,
                 .executor = rt.executor(),
                 .is_cs = [lang] { return lang == "cs"; },
                 .open_catalog = [catalogue](ui::AppWindow& w) { catalog::refresh_home(catalogue, w.as_weak()); },
                 .clear_history = [catalogue] { catalogue->history.clear(); }});
    boost::asio::co_spawn(rt.executor(), auth->flush_pending_revokes(), boost::asio::detached);
  } else {
    QM_WARN(kTarget, "signing in is not possible: {}", logging::detailed(balanced.error()));
  }

  if (should_sign_in(saved.token.has_value(), window.get_username(), window.get_password())) window.invoke_login();

  const player::Status looped = window.run();

  // The open title's position is queued for reporting here.
  const float volume = saved.preferred_volume.value_or(1.0f);
  try {
    rt.block_on(persist_volume(&rt, run.live.get(), volume, saved.preferred_muted));
  } catch (const std::exception& e) {
    QM_WARN(kTarget, "saving the state at exit: {}", e.what());
  }
  // Queued progress reports get at most 5 seconds here.

  if (!looped) return player::Err(looped.error());
  return player::ok_status();
}

}  // namespace

Outcome run(int argc, char** argv) {
  // argc must outlive the toolkit's application object, which keeps a reference.
  static int qt_argc = 0;
  qt_argc = argc;
  Run state;
  return run_steps(state, qt_argc, argv);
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

SignInFields take_sign_in_env(const std::optional<std::string>& saved_username) {
  SignInFields fields = sign_in_fields(saved_username, std::getenv("QUELLMONT_USER"), std::getenv("QUELLMONT_PASS"));
  ::unsetenv("QUELLMONT_PASS");
  return fields;
}

bool should_sign_in(bool has_session, std::string_view username, std::string_view password) {
  return has_session || (!username.empty() && !password.empty());
}

}  // namespace startup
