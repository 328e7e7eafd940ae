/*
 * Turns a link reference into a media URL with an expiry time. The table is read from disk once,
 * at registration, and the handler shares it read-only; link_key reduces each request path to a
 * key for the lookup. That key has the same "id:ref" form as the names in the file, so the two
 * must change together.
 */
#include "link_routes.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "media_routes.h"
#include "utils/json.h"
#include "utils/json_writer.h"
#include "utils/rfc3339.h"

namespace localsvc::server {

LinkTable load_link_table(const std::string& media_dir) {
  LinkTable table;
  std::ifstream in(media_dir + "/links.json", std::ios::binary);
  if (!in) return table;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = player::json::parse(text.str());
  if (!doc.ok() || !doc->is_object()) {
    std::fprintf(stderr, "local-service: links.json unreadable, no media links\n");
    return table;
  }
  for (const auto& [key, value] : doc->as_object()) {
    // An entry whose value is not a string is left out and the others are kept.
    if (value.is_string()) table.emplace(key, value.as_string());
  }
  return table;
}

std::optional<std::string> link_key(std::string_view rest) {
  auto slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  auto id = rest.substr(0, slash);
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto ref = percent_decode(rest.substr(slash + 1));
  // Tested after decoding, so %2F counts as a slash too. "41/title%2Da" passes and gives the key
  // "41:title-a".
  if (!ref || ref->empty() || ref->find('/') != std::string::npos) return std::nullopt;
  return std::string(id) + ":" + *ref;
}

void register_link_routes(Router& router, LinkOptions options) {
  auto table = std::make_shared<const LinkTable>(load_link_table(options.media_dir));
  router.add_prefix("GET", "/api/Link/", SyncHandler([table, options](const Request& req) {
    auto key = link_key(std::string_view(req.path).substr(std::string_view("/api/Link/").size()));
    // A malformed path and an unknown key both become end(), so they get the same 404.
    auto it = key ? table->find(*key) : table->end();
    if (it == table->end()) return json_response(404, R"({"error":"no such link"})");
    auto host = req.header("Host").value_or("localhost");
    auto valid_until = std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() + std::chrono::hours(1));
    player::json::Writer w(false);
    w.begin_object();
    w.key("link");
    // The prefix has to supply the slashes around it, because the table's paths are relative.
    w.write_string("https://" + std::string(host) + options.media_prefix + it->second);
    w.key("validUntil");
    w.write_string(player::rfc3339::format_seconds(valid_until));
    w.end_object();
    return json_response(200, w.take());
  }));
}

}  // namespace localsvc::server
