// The route table: method + exact path or path prefix -> handler.
//
// Each area of the service adds its routes with a register_*_routes(Router&,
// ...) function in its own source file (media_routes.h, admin_routes.h).
// Lookup: exact routes before prefix routes, the longest prefix winning; a
// route for "GET" also answers "HEAD"; method "*" matches any method.
// Built before serving starts, then only read, on the io thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http_message.h"

namespace localsvc::server {

// A handler may suspend (timers, other I/O); the request outlives the call.
using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;
using SyncHandler = std::function<Response(const Request&)>;

struct Route {
  std::string method;  // "GET", "POST", ... or "*"
  std::string path;    // exact path, or prefix when prefix is true
  bool prefix = false;
  Handler handler;
};

class Router {
 public:
  void add(std::string method, std::string path, Handler handler);
  void add(std::string method, std::string path, SyncHandler handler);
  void add_prefix(std::string method, std::string prefix, Handler handler);
  void add_prefix(std::string method, std::string prefix, SyncHandler handler);

  enum class Miss { None, NotFound, MethodNotAllowed };
  struct Match {
    const Route* route = nullptr;
    Miss miss = Miss::None;
  };
  Match find(std::string_view method, std::string_view path) const;

  // Every route, in the order added.
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// Answers the router's lookup: 404/405 texts, or the handler's answer.
boost::asio::awaitable<Response> dispatch(const Router& router, const Request& request);

}  // namespace localsvc::server
