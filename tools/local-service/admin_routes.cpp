/*
 * Binds the admin endpoints to the request log, the fault table and the link shapes, which the
 * handlers capture by reference and share. Reads serialise the current entries on each call. Posts
 * parse the whole body before storing its elements one by one, so a parse error is answered while
 * the table is still untouched.
 */
#include "admin_routes.h"

#include <fmt/format.h>

#include "utils/json_writer.h"

namespace localsvc::server {
namespace {

// The message goes through the JSON writer instead of being pasted into a literal, because callers
// put parser error text into it.
Response error_json(unsigned status, std::string_view message) {
  player::json::Writer w;
  w.begin_object().key("error").write_string(message).end_object();
  return json_response(status, w.take());
}

Response ok_json() { return json_response(200, "{\"ok\":true}"); }

}  // namespace

void register_admin_routes(Router& router, RequestLog& log, FaultTable& faults, LinkShapes& links) {
  router.add("GET", "/health", SyncHandler([](const Request&) { return json_response(200, "{\"status\":\"ok\"}"); }));
  router.add("GET", "/requests", SyncHandler([&log](const Request&) {
    return json_response(200, requests_to_json(log.entries()));
  }));
  router.add("POST", "/requests/clear", SyncHandler([&log](const Request&) {
    log.clear();
    return ok_json();
  }));
  router.add("GET", "/faults", SyncHandler([&faults](const Request&) {
    return json_response(200, faults_to_json(faults.faults()));
  }));
  router.add("POST", "/faults", SyncHandler([&faults](const Request& r) {
    auto parsed = faults_from_json_text(r.body);
    if (!parsed.ok()) return error_json(400, fmt::format("bad fault: {}", parsed.error().full()));
    // Elements are moved out of the parsed list, which is local to this call and not used again.
    for (auto& f : *parsed) faults.set(std::move(f));
    return ok_json();
  }));
  router.add("POST", "/faults/clear", SyncHandler([&faults](const Request&) {
    faults.clear();
    return ok_json();
  }));
  router.add("GET", "/link", SyncHandler([&links](const Request&) {
    return json_response(200, links_to_json(links.shapes()));
  }));
  router.add("POST", "/link", SyncHandler([&links](const Request& r) {
    auto parsed = links_from_json_text(r.body);
    if (!parsed.ok()) return error_json(400, fmt::format("bad link: {}", parsed.error().full()));
    for (auto& s : *parsed) links.set(std::move(s));
    return ok_json();
  }));
  router.add("POST", "/link/clear", SyncHandler([&links](const Request&) {
    links.clear();
    return ok_json();
  }));
}

}  // namespace localsvc::server
