// A signed-in session in the real window against the local service: the
// backend as start-up builds it (stored token, balancer, API client, image
// cache, loader), the application's window shown, and the catalogue with the
// home and title handlers registered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QGuiApplication>
#include <QImage>

#include "bench_run.h"
#include "catalog/catalogue.h"
#include "local_service.h"
#include "rt/runtime.h"
#include "window/app_window.h"

class QQuickItem;

namespace player::net {
class NetScope;
}

namespace bench {

// The toolkit's application object of a fresh-process sample ("--one"),
// with a command line of its name alone.
class OneApp {
 public:
  explicit OneApp(const char* name) : argv_{const_cast<char*>(name), nullptr}, app_(argc_, argv_) {}

 private:
  int argc_ = 1;
  char* argv_[2];
  QGuiApplication app_;
};

struct Session {
  std::unique_ptr<player::rt::Runtime> rt;
  std::unique_ptr<player::net::NetScope> net;
  backend::BackendPtr back;
  std::unique_ptr<ui::AppWindow> window;
  std::shared_ptr<catalog::Catalogue> catalogue;

  ~Session();
  // Needs the toolkit's application object; nullptr (with a line on stderr)
  // when the window or the balancer cannot be made.
  static std::unique_ptr<Session> open(const std::string& api_url, const std::string& origin);

  // The home catalogue loaded and pushed into the window, as after sign-in.
  void load_home();
  // Every hero backdrop and row poster in place.
  bool home_filled() const;

  // Turns the event loop until `done` or `seconds` of wall time pass.
  static bool spin_until(const std::function<bool()>& done, double seconds);

  // The first visible item named `name` under `root` (the window's content when null), depth first.
  QQuickItem* find(const char* name, QQuickItem* root = nullptr) const;
  // A press and release at the item's centre, through the window system's event path.
  void click(QQuickItem* item);
};

// Every hero backdrop and row poster of the home page in place.
bool home_filled(ui::AppWindow& w);

// The local service with the test catalogue and its images, and the
// addresses a session needs of it; nothing, with a line on stderr, when it
// did not start.
struct CatalogueService {
  localsvc::LocalService svc;
  std::string api_url, origin;
};
std::optional<CatalogueService> start_catalogue_service();

// bench/home's figure in this process, from just after the toolkit's
// application object: the session opened and its window shown (window_s,
// the markup), then the home catalogue loaded until every picture is in
// place and the frame that shows it grabbed (wall_s and cpu_s from the
// start; wall_s - window_s is "catalogue to filled home"). Nothing, with a
// line on stderr, when a step failed or the home did not fill in 60 s.
struct HomeRun {
  std::unique_ptr<Session> session;
  QImage frame;
  double wall_s = 0, cpu_s = 0, window_s = 0;
};
std::optional<HomeRun> run_home(const std::string& api_url, const std::string& origin);

}  // namespace bench
