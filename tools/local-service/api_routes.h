// Service API stand-ins for the API client's tests: "/api/Echo/..." answers
// any method with 200 and a JSON object naming what arrived:
//   {"method":"GET","target":"/api/Echo/x?y=1","body":"..."}
// The failure modes (429 with Retry-After as seconds or a date, 503, 408, 409
// device_limit, slow and dropped answers) come from faults set on these
// paths (faults.h), so they need no routes of their own.
#pragma once

#include <string>

#include "router.h"
#include "utils/json_writer.h"

namespace localsvc::server {

inline void register_api_routes(Router& router) {
  router.add_prefix("*", "/api/Echo/", SyncHandler([](const Request& r) {
                      std::string body = "{\"method\":";
                      player::json::append_quoted(body, r.method);
                      body += ",\"target\":";
                      player::json::append_quoted(body, r.target);
                      body += ",\"body\":";
                      player::json::append_quoted(body, r.body);
                      body += "}";
                      Response out;
                      out.header("Content-Type", "application/json");
                      out.body = std::move(body);
                      return out;
                    }));
}

}  // namespace localsvc::server
