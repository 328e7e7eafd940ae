/*
 * Builds a signed-in application session inside a benchmark process and drives it to a filled home
 * page. Session::open wires runtime, network, backend and window together; load_home then loads
 * the catalogue on the runtime, while spin_until keeps the event loop turning on the calling
 * thread until home_filled holds. run_home puts these steps in order and times them.
 * start_catalogue_service supplies the addresses that open needs, and its service has to stay
 * alive as long as the session uses them.
 */
#include "bench_session.h"

#include "event_spin.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "auth/auth_client.h"
#include "catalog/detail.h"
#include "catalog/fill_images.h"
#include "catalog/home_rows.h"
#include "catalog/images/image_cache.h"
#include "catalog/navigation.h"
#include "catalog/push_catalog.h"
#include "net/http_error.h"
#include "net/net_context.h"
#include "window/ui_post.h"

namespace bench {

// Defined here because the header only forward-declares NetScope, and unique_ptr needs the
// complete type to delete it. Members go in reverse order of declaration, so the runtime is
// destroyed last, after everything built on its executor.
Session::~Session() = default;

std::unique_ptr<Session> Session::open(const std::string& api_url, const std::string& origin) {
  ui::install_ui_poster();
  auto s = std::make_unique<Session>();
  s->rt = std::make_unique<player::rt::Runtime>(0, 4);
  s->net = std::make_unique<player::net::NetScope>(s->rt->executor());
  auto b = http::build_balancer(s->net->context());
  if (!b.ok()) {
    std::fprintf(stderr, "balancer: %s\n", b.error().full().c_str());
    return nullptr;
  }
  auto back = std::make_shared<backend::Backend>();
  back->ui_lang.set("en");
  back->host_balancer = std::make_shared<balancer::Balancer>(b.value());
  back->app_state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  {
    // Nothing else holds the state just made, so try_lock meets no rival. The block ends the hold
    // before the clients below are given the state.
    auto st = *back->app_state->try_lock();
    st->device_id = "dev-bench";
    st->token = StoredToken{"e30.e30.sig", "refresh", std::time(nullptr) + 3600, INT64_MAX};  // a stored session
  }
  auth::AuthConfig ac;
  // Reports success without writing anything, so the made-up session is not saved through this
  // callback; the API client gets the same.
  ac.save_state = [](const AppState&) { return player::ok_status(); };
  back->auth_client = auth::AuthClient::create(b.value(), back->app_state, std::move(ac));
  ApiClientConfig c;
  c.base_url = api_url;
  c.save_state = [](const AppState&) { return player::ok_status(); };
  // The last use of b, since it is moved from here; the balancer and the auth client above took
  // theirs first.
  back->api_client = ApiClient::create(std::move(b).value(), back->auth_client, back->app_state, std::move(c));
  back->rest_api = std::make_shared<Api>(back->api_client);
  // An aliasing pointer: it points at the guard inside the API client but shares ownership of the
  // client, so the guard stays valid while the image cache holds it.
  image_cache::init(std::shared_ptr<net_guard::Guard>(back->api_client, &back->api_client->guard()), origin,
                    s->rt->blocking_executor());
  catalog::init_loader(s->rt->executor(), *back->host_balancer);
  s->back = back;
  auto w = ui::AppWindow::create();
  if (!w.ok()) {
    std::fprintf(stderr, "window: %s\n", w.error().full().c_str());
    return nullptr;
  }
  s->window = std::move(w).value();
  s->window->window()->show();
  s->catalogue = std::make_shared<catalog::Catalogue>(back, s->rt->executor());
  catalog::register_catalog_handlers(*s->window, s->catalogue);
  catalog::register_detail_handlers(*s->window, s->catalogue);
  return s;
}

void Session::load_home() {
  // The coroutine takes everything as parameters, which are kept in its frame. Captures would live
  // in `loading`, which is gone once load_home returns, possibly before the task finishes. The
  // window is passed weakly, so the task does not own it.
  auto loading = [](backend::BackendPtr b, boost::asio::any_io_executor ex, ui::WeakWindow w) -> player::rt::Task<void> {
    auto t = catalog::load_catalog(b, ex);
    catalog::Catalog cat = co_await std::move(t);
    catalog::push_catalog(std::move(w), std::move(cat), {});
  };
  player::rt::spawn(rt->executor(), loading(back, rt->executor(), window->as_weak()), "bench");
}

bool Session::home_filled() const { return bench::home_filled(*window); }

bool home_filled(ui::AppWindow& w) {
  // Without the check for rows, a page not yet loaded would count as filled, because the loops
  // below pass when they have nothing to look at. Hero slides may be absent.
  if (w.screen() != "catalog" || w.rows_model().size() == 0) return false;
  for (auto& s : w.hero_slides_model().rows())
    if (!s.has_backdrop) return false;
  for (auto& r : w.rows_model().rows())
    for (auto& c : r.items->rows())
      if (!c.has_poster) return false;
  return true;
}

bool Session::spin_until(const std::function<bool()>& done, double seconds) {
  return spin_events_until(done, seconds);
}

namespace {
QQuickItem* find_in(QQuickItem* item, const QString& name) {
  // An invisible item ends the search of its whole subtree, so a match inside a hidden page is not
  // returned.
  if (!item->isVisible()) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* f = find_in(child, name)) return f;
  return nullptr;
}
}  // namespace

QQuickItem* Session::find(const char* name, QQuickItem* root) const {
  return find_in(root ? root : window->window()->contentItem(), QString::fromUtf8(name));
}

void Session::click(QQuickItem* item) {
  // The centre is mapped through the item's ancestors: an unscaled 100 x 40 item at (10, 20) in
  // the scene is clicked at (60, 40).
  const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  QTest::mouseClick(window->window(), Qt::LeftButton, Qt::NoModifier, at);
}

std::optional<CatalogueService> start_catalogue_service() {
  auto s = localsvc::LocalService::start(
      {.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE, "--images-dir", QM_TEST_IMAGES_DIR}});
  if (!s.ok()) {
    std::fprintf(stderr, "local service: %s\n", s.error().full().c_str());
    return std::nullopt;
  }
  auto svc = std::move(s).value();
  // Both addresses are read before svc is moved into the result; asking it for them inside the
  // braces would come after the move.
  std::string api_url = svc.url("localhost", "/api/"), origin = svc.url("localhost", "");
  return CatalogueService{std::move(svc), std::move(api_url), std::move(origin)};
}

std::optional<HomeRun> run_home(const std::string& api_url, const std::string& origin) {
  using Clock = std::chrono::steady_clock;
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  HomeRun run;
  run.session = Session::open(api_url, origin);
  if (!run.session) return std::nullopt;
  run.window_s = std::chrono::duration<double>(Clock::now() - t0).count();
  run.session->load_home();
  if (!Session::spin_until([&] { return run.session->home_filled(); }, 60)) {
    std::fprintf(stderr, "home not filled in 60 s\n");
    return std::nullopt;
  }
  // Grabbed before the clocks are read, so rendering this frame counts in wall_s and cpu_s.
  run.frame = run.session->window->window()->grabWindow();  // the frame that shows it
  run.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Process-wide, so work on the runtime's threads counts too, and cpu_s can exceed wall_s.
  run.cpu_s = cpu_seconds() - c0;
  return run;
}

}  // namespace bench
