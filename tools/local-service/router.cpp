/*
 * Keeps the routes in one vector and finds the one for a request by scanning it, first for exact
 * paths and then for prefixes. Plain handlers are wrapped as coroutines when added, so dispatch
 * awaits a single kind of handler.
 */
#include "router.h"

namespace localsvc::server {
namespace {

Handler wrap(SyncHandler h) {
  // The coroutine reads h from this closure, not from a copy of its own, so the route must stay in
  // place until the handler has finished.
  return [h = std::move(h)](const Request& r) -> boost::asio::awaitable<Response> {
    co_return h(r);
  };
}

bool method_matches(std::string_view route, std::string_view method) {
  return route == "*" || route == method || (route == "GET" && method == "HEAD");
}

}  // namespace

void Router::add(std::string method, std::string path, Handler handler) {
  routes_.push_back({std::move(method), std::move(path), false, std::move(handler)});
}
void Router::add(std::string method, std::string path, SyncHandler handler) {
  add(std::move(method), std::move(path), wrap(std::move(handler)));
}
void Router::add_prefix(std::string method, std::string prefix, Handler handler) {
  routes_.push_back({std::move(method), std::move(prefix), true, std::move(handler)});
}
void Router::add_prefix(std::string method, std::string prefix, SyncHandler handler) {
  add_prefix(std::move(method), std::move(prefix), wrap(std::move(handler)));
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
  // Set once a route fits the path whatever its method, which makes a miss 405 instead of 404. An
  // exact path with the wrong method still lets a prefix route answer.
  bool path_known = false;
  for (const auto& r : routes_) {
    if (r.prefix || r.path != path) continue;
    path_known = true;
    if (method_matches(r.method, method)) return {&r, Miss::None};
  }
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (!r.prefix || !path.starts_with(r.path)) continue;
    path_known = true;
    if (!method_matches(r.method, method)) continue;
    // For "/a/b/c", prefix "/a/b/" (5) beats "/a/" (3); between equal prefixes the first added
    // stays.
    if (!best || r.path.size() > best->path.size()) best = &r;
  }
  if (best) return {best, Miss::None};
  return {nullptr, path_known ? Miss::MethodNotAllowed : Miss::NotFound};
}

boost::asio::awaitable<Response> dispatch(const Router& router, const Request& request) {
  auto m = router.find(request.method, request.path);
  if (m.route) co_return co_await m.route->handler(request);
  if (m.miss == Router::Miss::MethodNotAllowed) co_return text_response(405, "method not allowed\n");
  co_return text_response(404, "not found\n");
}

}  // namespace localsvc::server
