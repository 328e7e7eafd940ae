// Logging facade first, then Qt.
#include "utils/log.h"

#include "window/app_window.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QThread>

#include "window/ui_post.h"
#include "window_module.h"

namespace ui {

namespace {

constexpr const char* kTarget = "quellmont_desktop::window";
constexpr const char* kIconPath = ":/qt/qml/Quellmont/assets/logo.png";
// The face the markup is drawn with: Czech diacritics, the arrows and dashes
// of the texts; the symbols it lacks fall back through fontconfig.
constexpr const char* kFontFamily = "Noto Sans";
constexpr int kDefaultFontPx = 15;

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Platforms that need a display server to be reachable.
bool needs_display(std::string_view platform) {
  return platform.empty() || platform.starts_with("xcb") || platform.starts_with("wayland");
}

QtMessageHandler g_previous_handler = nullptr;

// While the application object is built the toolkit aborts when no platform
// plugin can start; end with the error instead.
void startup_message_handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "Error: the window system is not available: %s\n", msg.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (g_previous_handler != nullptr) g_previous_handler(type, ctx, msg);
}

// The markup's preferred and minimum sizes can be larger than the screen (a
// small screen, or a large scale factor): the first size fits the screen's
// free area, in its top-left corner, so no page's controls open off-screen.
void fit_to_screen(QQuickWindow& w) {
  // The offscreen platform's screen is a stand-in no one sees.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  const QScreen* screen = w.screen();
  if (screen == nullptr) return;
  const QRect free = screen->availableGeometry();
  if (free.isEmpty()) return;
  const QSize wanted = w.size();
  const QSize fitted = wanted.boundedTo(free.size());
  if (fitted == wanted) return;
  w.setMinimumSize(w.minimumSize().boundedTo(fitted));
  QM_INFO(kTarget, "window: {}x{} does not fit the screen's {}x{}; opening at {}x{}", wanted.width(),
          wanted.height(), free.width(), free.height(), fitted.width(), fitted.height());
  w.resize(fitted);
  w.setPosition(free.topLeft());
}

}  // namespace

player::Result<std::unique_ptr<QGuiApplication>> create_gui_application(int& argc, char** argv) {
  const char* platform_env = std::getenv("QT_QPA_PLATFORM");
  const std::string_view platform = platform_env != nullptr ? platform_env : "";
  if (needs_display(platform) && !env_set("WAYLAND_DISPLAY") && !env_set("DISPLAY")) {
    return player::Err(player::Error("no display: neither WAYLAND_DISPLAY nor DISPLAY is set"));
  }
  g_previous_handler = qInstallMessageHandler(startup_message_handler);
  auto app = std::make_unique<QGuiApplication>(argc, argv);
  qInstallMessageHandler(g_previous_handler);
  return app;
}

AppWindow* WeakWindow::upgrade() const {
  auto* app = QCoreApplication::instance();
  if (app == nullptr || QThread::currentThread() != app->thread()) return nullptr;
  auto token = token_.lock();
  return token ? *token : nullptr;
}

bool WeakWindow::post(std::function<void(AppWindow&)> fn) const {
  return post_to_ui([weak = *this, fn = std::move(fn)] {
    if (AppWindow* w = weak.upgrade()) fn(*w);
  });
}

QUrl app_window_source() { return QUrl(QStringLiteral("qrc:/qt/qml/Quellmont/AppWindow.qml")); }

AppWindow::AppWindow() : token_(std::make_shared<AppWindow*>(this)) {}

AppWindow::~AppWindow() {
  token_.reset();
  if (window_ != nullptr) {
    window_->hide();
    delete window_;
    window_ = nullptr;
  }
  engine_.reset();
}

player::Result<std::unique_ptr<AppWindow>> AppWindow::create(Options options) {
  if (QGuiApplication::instance() == nullptr) {
    return player::Err(player::Error("the windowing backend is not initialised"));
  }
  std::unique_ptr<AppWindow> w(new AppWindow());
  QM_TRY_STATUS(w->load(options));
  return w;
}

player::Status AppWindow::load(const Options& options) {
  QFont font(QString::fromLatin1(kFontFamily));
  font.setPixelSize(kDefaultFontPx);
  QGuiApplication::setFont(font);

  engine_ = std::make_unique<QQmlEngine>();
  prepare_engine(*engine_);
  install_globals(*engine_, qml_root(), i18n_->qml_object(), party_.qml_object());

  const QUrl source = options.source.isEmpty() ? app_window_source() : options.source;
  QQmlComponent component(engine_.get(), source);
  if (component.isError()) {
    return player::Err(player::Error::format("loading the window markup: {}", component.errorString().toStdString()));
  }
  QObject* object = component.create();
  if (object == nullptr) {
    return player::Err(player::Error::format("creating the window: {}", component.errorString().toStdString()));
  }
  window_ = qobject_cast<QQuickWindow*>(object);
  if (window_ == nullptr) {
    delete object;
    return player::Err(player::Error("creating the window: the root markup is not a window"));
  }
  window_->setIcon(QIcon(QString::fromLatin1(kIconPath)));
  if (options.prepare_window) options.prepare_window(*window_);
  fit_to_screen(*window_);
  window_->create();
  if (window_->handle() == nullptr) {
    return player::Err(player::Error("creating the native window failed"));
  }
  return player::ok_status();
}

player::Status AppWindow::run() {
  window_->show();
  const int rc = QGuiApplication::exec();
  if (window_ != nullptr) window_->hide();
  if (rc != 0) return player::Err(player::Error::format("the event loop ended with status {}", rc));
  return player::ok_status();
}

}  // namespace ui
