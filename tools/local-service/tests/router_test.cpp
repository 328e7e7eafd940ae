/*
 * Checks which route the router picks for a method and a path by calling find() directly, so the
 * handlers are only registered and never run.
 */
#include <gtest/gtest.h>

#include "router.h"

namespace localsvc::server {
namespace {

SyncHandler answer(unsigned status) {
  return [status](const Request&) { return text_response(status, ""); };
}

// Turns a lookup into one number: 405 or 404 for a miss, 299 for a route of any method, otherwise
// the length of the matched route's path, such as 5 for /api/.
unsigned status_of(const Router& r, std::string_view method, std::string_view path) {
  auto m = r.find(method, path);
  if (!m.route) return m.miss == Router::Miss::MethodNotAllowed ? 405 : 404;
  return m.route->method == "*" ? 299 : static_cast<unsigned>(m.route->path.size());
}

TEST(Router, ExactBeforePrefixLongestPrefixAndMethods) {
  Router r;
  r.add_prefix("GET", "/api/", answer(200));
  r.add_prefix("GET", "/api/Items/", answer(200));
  r.add("GET", "/api/Items/Latest", answer(200));
  r.add("POST", "/api/Session", answer(200));
  r.add_prefix("*", "/any/", answer(200));

  EXPECT_EQ(r.find("GET", "/api/Items/Latest").route->prefix, false);
  EXPECT_EQ(r.find("GET", "/api/Items/12").route->path, "/api/Items/");
  EXPECT_EQ(r.find("GET", "/api/Other").route->path, "/api/");
  EXPECT_EQ(r.find("HEAD", "/api/Items/12").route->path, "/api/Items/");  // GET answers HEAD
  EXPECT_EQ(r.find("POST", "/api/Session").route->method, "POST");
  EXPECT_EQ(r.find("DELETE", "/any/x").route->method, "*");
  // GET routes cover this path, so only the method is wrong.
  EXPECT_EQ(status_of(r, "POST", "/api/Items/Latest"), 405u);
  EXPECT_EQ(status_of(r, "GET", "/nothing"), 404u);
  EXPECT_EQ(status_of(r, "GET", "/api"), 404u);  // the prefix needs its slash
}

}  // namespace
}  // namespace localsvc::server
