#include "identity_routes.h"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "form_decode.h"
#include "utils/base64.h"
#include "utils/json.h"
#include "utils/json_writer.h"

namespace localsvc::server {
namespace json = player::json;
using json::Value;

namespace {

constexpr std::string_view kBase = "/realms/quellmont/protocol/openid-connect/";
constexpr std::string_view kClientId = "desktop-player";

struct Account {
  std::string_view name;
  std::string_view refusal;  // non-empty: the account cannot sign in
  std::vector<std::string> roles, realm_roles, client_roles;
};

const std::vector<Account>& accounts() {
  static const std::vector<Account> all = {
      {"demo", "", {}, {"user"}, {"anime"}},
      {"admin", "", {"admin"}, {"user"}, {}},
      {"eva", "", {}, {"user"}, {}},
      {"jan", "", {}, {"user"}, {}},
      {"disabled", "Account disabled", {}, {}, {}},
      {"locked", "Account is temporarily locked", {}, {}, {}},
      {"unverified", "Account is not enabled", {}, {}, {}},
  };
  return all;
}

const Account* find_account(std::string_view name) {
  for (const Account& a : accounts())
    if (a.name == name) return &a;
  return nullptr;
}

// First value of each field; a repeated field keeps its first value.
std::map<std::string, std::string> form_fields(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

std::string random_id() {
  std::array<unsigned char, 18> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return player::base64url::encode_nopad(std::span<const uint8_t>(b.data(), b.size()));
}

int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Value strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return Value(std::move(a));
}

Response oauth_error(unsigned status, std::string_view error, std::string_view description) {
  Value body(json::Object{{"error", Value(std::string(error))}, {"error_description", Value(std::string(description))}});
  return json_response(status, json::to_string(body));
}

class Realm {
 public:
  explicit Realm(IdentityOptions o) : options_(o) {
    RAND_bytes(key_.data(), static_cast<int>(key_.size()));
  }

  Response token(const Request& r) {
    auto f = form_fields(r.body);
    if (f["client_id"] != kClientId) return oauth_error(401, "invalid_client", "Invalid client or Invalid client credentials");
    std::lock_guard lock(mu_);
    const std::string& grant = f["grant_type"];
    if (grant == "password") {
      const Account* a = find_account(f["username"]);
      if (!a || f["password"] != a->name) return oauth_error(401, "invalid_grant", "Invalid user credentials");
      if (!a->refusal.empty()) return oauth_error(400, "invalid_grant", a->refusal);
      return issue(*a);
    }
    if (grant == "refresh_token") {
      auto it = refresh_.find(f["refresh_token"]);
      if (it == refresh_.end() || (it->second.expires_at && it->second.expires_at <= now_secs()))
        return oauth_error(400, "invalid_grant", "Token is not active");
      const Account* a = find_account(it->second.user);
      refresh_.erase(it);  // rotation: the old refresh token is spent
      return issue(*a);
    }
    return oauth_error(400, "unsupported_grant_type", "Unsupported grant_type");
  }

  Response logout(const Request& r) {
    auto f = form_fields(r.body);
    if (f["client_id"] != kClientId) return oauth_error(401, "invalid_client", "Invalid client or Invalid client credentials");
    std::lock_guard lock(mu_);
    if (refresh_.erase(f["refresh_token"]) == 0) return oauth_error(400, "invalid_grant", "Invalid refresh token");
    Response out;
    out.status = 204;
    return out;
  }

  std::optional<std::string> owner(std::string_view token) {
    std::lock_guard lock(mu_);
    auto it = access_.find(std::string(token));
    if (it == access_.end() || it->second.expires_at <= now_secs()) return std::nullopt;
    return it->second.user;
  }

  Response userinfo(const Request& r) {
    std::string_view auth = r.header("Authorization").value_or("");
    std::lock_guard lock(mu_);
    if (!auth.starts_with("Bearer ")) return oauth_error(401, "invalid_token", "Missing bearer token");
    auto it = access_.find(std::string(auth.substr(7)));
    if (it == access_.end() || it->second.expires_at <= now_secs()) return oauth_error(401, "invalid_token", "Token verification failed");
    const std::string& user = it->second.user;
    Value body(json::Object{{"sub", Value("user-" + user)},
                            {"name", Value("Demo " + user)},
                            {"preferred_username", Value(user)},
                            {"email", Value(user + "@example.test")},
                            {"email_verified", Value(true)}});
    return json_response(200, json::to_string(body));
  }

 private:
  struct Grant {
    std::string user;
    int64_t expires_at = 0;  // 0: never
  };

  std::string sign(std::string_view input) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    return player::base64url::encode_nopad(std::span<const uint8_t>(mac, len));
  }

  std::string jwt(const Account& a, int64_t now) const {
    json::Object client;
    client.emplace_back(std::string(kClientId), Value(json::Object{{"roles", strings(a.client_roles)}}));
    Value payload(json::Object{{"exp", Value(now + options_.access_lifetime)},
                               {"iat", Value(now)},
                               {"jti", Value(random_id())},
                               {"iss", Value(std::string("https://localhost/realms/quellmont"))},
                               {"sub", Value("user-" + std::string(a.name))},
                               {"azp", Value(std::string(kClientId))},
                               {"preferred_username", Value(std::string(a.name))},
                               {"roles", strings(a.roles)},
                               {"realm_access", Value(json::Object{{"roles", strings(a.realm_roles)}})},
                               {"resource_access", Value(std::move(client))}});
    std::string head = player::base64url::encode_nopad(std::string_view(R"({"alg":"HS256","typ":"JWT"})"));
    std::string signed_part = head + "." + player::base64url::encode_nopad(json::to_string(payload));
    return signed_part + "." + sign(signed_part);
  }

  Response issue(const Account& a) {
    const int64_t now = now_secs();
    std::string access = jwt(a, now);
    std::string refresh = random_id();
    access_[access] = {std::string(a.name), now + options_.access_lifetime};
    refresh_[refresh] = {std::string(a.name), options_.refresh_lifetime > 0 ? now + options_.refresh_lifetime : 0};
    Value body(json::Object{{"access_token", Value(access)},
                            {"expires_in", Value(options_.access_lifetime)},
                            {"refresh_expires_in", Value(options_.refresh_lifetime)},
                            {"refresh_token", Value(refresh)},
                            {"token_type", Value(std::string("Bearer"))},
                            {"scope", Value(std::string("openid profile email offline_access"))}});
    return json_response(200, json::to_string(body));
  }

  IdentityOptions options_;
  std::array<unsigned char, 32> key_{};
  std::mutex mu_;
  std::map<std::string, Grant> refresh_;  // mu_
  std::map<std::string, Grant> access_;   // mu_
};

}  // namespace

TokenOwner register_identity_routes(Router& router, IdentityOptions options) {
  auto realm = std::make_shared<Realm>(options);
  const std::string base(kBase);
  router.add("POST", base + "token", SyncHandler([realm](const Request& r) { return realm->token(r); }));
  router.add("POST", base + "logout", SyncHandler([realm](const Request& r) { return realm->logout(r); }));
  router.add("GET", base + "userinfo", SyncHandler([realm](const Request& r) { return realm->userinfo(r); }));
  router.add("GET", "/realms/quellmont/login-actions/reset-credentials", SyncHandler([](const Request&) {
               return text_response(200, "<html><body><h1>Reset your password</h1></body></html>", "text/html; charset=utf-8");
             }));
  return [realm](std::string_view token) { return realm->owner(token); };
}

}  // namespace localsvc::server
