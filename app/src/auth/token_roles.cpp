/*
 * Searches the payload of an access token for one of several role names. The middle part is cut
 * out, decoded and parsed, then three claim locations are tried in turn, and the first match ends
 * the search. Each failure on the way gives false, so a caller cannot tell a malformed token from
 * a missing role.
 */
#include "auth/token_roles.h"

#include <string>
#include <vector>

#include "utils/base64.h"
#include "utils/json.h"

namespace auth {
namespace {

namespace json = player::json;

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Non-arrays and non-string elements are skipped, not errors.
bool array_matches(const json::Value* v, std::span<const std::string_view> wanted) {
  // Accepts null so that the result of find can be passed straight in when a claim is absent.
  if (v == nullptr || !v->is_array()) return false;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) continue;
    for (auto w : wanted) {
      if (iequals_ascii(e.as_string(), w)) return true;
    }
  }
  return false;
}

}  // namespace

bool token_has_role(std::string_view token, std::span<const std::string_view> wanted) {
  if (wanted.empty()) return false;
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view payload = token.substr(dot + 1);
  // "a.b.c" leaves "b"; with no second dot, as in "a.b", the whole rest is taken.
  if (size_t next = payload.find('.'); next != std::string_view::npos) payload = payload.substr(0, next);

  // Token parts are base64url without padding, so a part ending in "=" is refused.
  auto bytes = player::base64::decode(payload, player::base64::Alphabet::UrlSafe, player::base64::Padding::Forbidden);
  if (!bytes) return false;
  auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc || !doc->is_object()) return false;

  if (array_matches(doc->find("roles"), wanted)) return true;
  if (const json::Value* realm = doc->find("realm_access")) {
    if (array_matches(realm->find("roles"), wanted)) return true;
  }
  if (const json::Value* clients = doc->find("resource_access"); clients != nullptr && clients->is_object()) {
    // The client's name is ignored: a wanted role held for any client counts.
    for (const auto& [name, client] : clients->as_object()) {
      if (array_matches(client.find("roles"), wanted)) return true;
    }
  }
  return false;
}

}  // namespace auth
