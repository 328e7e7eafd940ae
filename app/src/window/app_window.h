// The program's one window: the root component of the markup with its
// properties, callbacks and row models (WindowInterface, generated), the two
// globals I18n and PartyUi, and the page it shows chosen by `screen`.
//
// Thread: created, used and destroyed on the event-loop (main) thread. Other
// threads hold only a WeakWindow and post closures to the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QUrl>

#include "utils/result.h"
#include "window_generated.h"

class QGuiApplication;
class QQmlEngine;
class QQuickWindow;

namespace ui {

class AppWindow;

// The toolkit's application object, made without the toolkit's own abort when
// no display can be reached: that becomes an error instead. Call once, on the
// main thread, before AppWindow::create. argc/argv must outlive the result.
player::Result<std::unique_ptr<QGuiApplication>> create_gui_application(int& argc, char** argv);

// A handle that does not keep the window alive. Copyable and movable across
// threads; upgrade() only on the event-loop thread (elsewhere it gives null).
class WeakWindow {
 public:
  WeakWindow() = default;
  AppWindow* upgrade() const;
  // Posts `fn` to the event loop, where it runs only if the window still
  // exists; false when no poster is installed (nothing will run).
  bool post(std::function<void(AppWindow&)> fn) const;

 private:
  friend class AppWindow;
  explicit WeakWindow(std::weak_ptr<AppWindow*> token) : token_(std::move(token)) {}
  std::weak_ptr<AppWindow*> token_;
};

class AppWindow final : public WindowInterface {
 public:
  struct Options {
    // Called with the window before its native window is created: the place
    // to hand it the shared GPU device (graphics device, Vulkan instance).
    std::function<void(QQuickWindow&)> prepare_window;
    // The root markup; the built-in one when empty (tests load their own).
    QUrl source;
  };

  // "new": builds the root with all defaults, the globals and the native
  // window; the sign-in page exists when this returns. Needs a QGuiApplication.
  static player::Result<std::unique_ptr<AppWindow>> create(Options options = {});
  ~AppWindow();

  // Shows the window, runs the event loop until the window closes or the
  // loop quits, hides the window.
  player::Status run();

  QQuickWindow* window() const { return window_; }
  QQmlEngine& engine() const { return *engine_; }
  WeakWindow as_weak() const { return WeakWindow(token_); }

  I18n& i18n() { return *i18n_; }
  PartyUi& party() { return party_; }
  template <class Global>
  Global& global();

 private:
  AppWindow();
  player::Status load(const Options& options);

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<I18n> i18n_ = std::make_unique<I18n>();
  PartyUi party_;
  QQuickWindow* window_ = nullptr;  // owned by engine_'s object tree
  std::shared_ptr<AppWindow*> token_;
};

template <>
inline I18n& AppWindow::global<I18n>() { return i18n(); }
template <>
inline PartyUi& AppWindow::global<PartyUi>() { return party(); }

// The built-in root markup.
QUrl app_window_source();

}  // namespace ui
