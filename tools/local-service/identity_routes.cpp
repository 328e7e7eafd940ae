/*
 * Plays an OpenID Connect token server for a fixed set of accounts. Realm holds the sessions:
 * token checks the form and the account, then issue makes an access token and a refresh token,
 * records their digests in two maps and saves them. Later requests bring a token that is hashed
 * and looked up, so userinfo, owner, logout and the refresh grant depend on digest giving the same
 * key as issue did. mu_ guards both maps, and the private methods that use them expect it to be
 * held already. register_identity_routes ties the routes and the returned lookup function to one
 * shared Realm.
 */
#include "identity_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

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

// The list is built once and never changed, so the pointers find_account gives out stay valid
// while the service runs.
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
    // Splitting comes before decoding, so an escaped %26 or %3D stays inside its name or value.
    // Without "=" the whole pair is the name and the value is empty: "a=1&a=2&b" gives a as "1"
    // and b as "".
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

std::string random_id() {
  // 18 is a multiple of three, so the base64url text is exactly 24 characters with nothing to pad.
  std::array<unsigned char, 18> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return player::base64url::encode_nopad(std::span<const uint8_t>(b.data(), b.size()));
}

// Wall-clock time rather than a steady clock, because expiry times are saved to the state file and
// compared again in a later run, and go into the tokens as Unix seconds.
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

// Tokens are held and kept only as digests: the state file gives no one a
// session.
std::string digest(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // The high half comes first, so the byte 0x3c adds "3c", and 32 bytes make 64 characters.
    // Saved sessions are found by this exact text; another form would no longer match them after a
    // restart.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

class Realm {
 public:
  explicit Realm(IdentityOptions o) : options_(std::move(o)) {
    RAND_bytes(key_.data(), static_cast<int>(key_.size()));
    if (!options_.state_dir.empty()) load();
  }

  Response token(const Request& r) {
    auto f = form_fields(r.body);
    // operator[] adds an empty entry for a field that was not sent, so a missing client_id fails
    // the same comparison as a wrong one.
    if (f["client_id"] != kClientId) return oauth_error(401, "invalid_client", "Invalid client or Invalid client credentials");
    std::lock_guard lock(mu_);
    // The reference survives the later f[...] calls, which may insert, because std::map does not
    // move its elements.
    const std::string& grant = f["grant_type"];
    if (grant == "password") {
      const Account* a = find_account(f["username"]);
      if (!a || f["password"] != a->name) return oauth_error(401, "invalid_grant", "Invalid user credentials");
      // Reached only once the password matches: a wrong password for "locked" gets the 401 above,
      // the right one this 400 with the account's own words.
      if (!a->refusal.empty()) return oauth_error(400, "invalid_grant", a->refusal);
      return issue(*a);
    }
    if (grant == "refresh_token") {
      auto it = refresh_.find(digest(f["refresh_token"]));
      if (it == refresh_.end() || (it->second.expires_at && it->second.expires_at <= now_secs()))
        return oauth_error(400, "invalid_grant", "Token is not active");
      // The lookup has to come before the erase, which destroys the user string it reads. The
      // pointer itself leads into the static account list and stays valid afterwards.
      const Account* a = find_account(it->second.user);
      refresh_.erase(it);  // rotation: the old refresh token is spent
      if (!a) {
        // issue does the saving on the normal path, so this early return must record the removal
        // itself.
        save();
        return oauth_error(400, "invalid_grant", "Token is not active");
      }
      return issue(*a);
    }
    return oauth_error(400, "unsupported_grant_type", "Unsupported grant_type");
  }

  Response logout(const Request& r) {
    auto f = form_fields(r.body);
    if (f["client_id"] != kClientId) return oauth_error(401, "invalid_client", "Invalid client or Invalid client credentials");
    std::lock_guard lock(mu_);
    // erase returns how many entries went, so 0 means a token that is unknown, already rotated or
    // already logged out. Expiry is not looked at, and access tokens are left to run out on their
    // own.
    if (refresh_.erase(digest(f["refresh_token"])) == 0)
      return oauth_error(400, "invalid_grant", "Invalid refresh token");
    save();
    Response out;
    out.status = 204;
    return out;
  }

  // Finds the token by its digest and does not check its signature, which is why access tokens
  // loaded from the state file still work although key_ is new in each run. One issued at second
  // 1000 with a lifetime of 300 is accepted through 1299 and refused from 1300.
  std::optional<std::string> owner(std::string_view token) {
    std::lock_guard lock(mu_);
    auto it = access_.find(digest(token));
    if (it == access_.end() || it->second.expires_at <= now_secs()) return std::nullopt;
    return it->second.user;
  }

  Response userinfo(const Request& r) {
    std::string_view auth = r.header("Authorization").value_or("");
    std::lock_guard lock(mu_);
    if (!auth.starts_with("Bearer ")) return oauth_error(401, "invalid_token", "Missing bearer token");
    // 7 is the length of "Bearer ", which must match in case and spacing; all that follows is
    // taken as the token.
    auto it = access_.find(digest(auth.substr(7)));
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
    // The access token checks make no exception for 0, so it means never only for entries in
    // refresh_.
    int64_t expires_at = 0;  // 0: never
  };

  // HMAC-SHA256 under key_; the 32 bytes become 43 base64url characters.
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
    // The random jti keeps apart two tokens made for one account in the same second. Without it
    // their text and digest would be equal, and both would share one entry in access_.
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
    // The signature covers the encoded header and payload with the dot between them, not the raw
    // JSON.
    return signed_part + "." + sign(signed_part);
  }

  // mu_ must be held. The plain tokens leave only in the answer; the maps get their digests.
  Response issue(const Account& a) {
    const int64_t now = now_secs();
    std::string access = jwt(a, now);
    std::string refresh = random_id();
    access_[digest(access)] = {std::string(a.name), now + options_.access_lifetime};
    // At second 1000 a lifetime of 1800 stores 2800, while a lifetime of 0 stores 0 and the entry
    // does not run out.
    refresh_[digest(refresh)] = {std::string(a.name), options_.refresh_lifetime > 0 ? now + options_.refresh_lifetime : 0};
    save();
    Value body(json::Object{{"access_token", Value(access)},
                            {"expires_in", Value(options_.access_lifetime)},
                            {"refresh_expires_in", Value(options_.refresh_lifetime)},
                            {"refresh_token", Value(refresh)},
                            {"token_type", Value(std::string("Bearer"))},
                            {"scope", Value(std::string("openid profile email offline_access"))}});
    return json_response(200, json::to_string(body));
  }

  std::filesystem::path state_file() const { return std::filesystem::path(options_.state_dir) / "sessions.json"; }

  static Value grants_json(const std::map<std::string, Grant>& grants, int64_t now) {
    json::Array out;
    for (const auto& [key, g] : grants) {
      // Expired entries are left out of the saved text but stay in the map. Testing expires_at for
      // 0 first keeps the grants that never expire.
      if (g.expires_at && g.expires_at <= now) continue;
      out.emplace_back(json::Object{
          {"digest", Value(key)}, {"user", Value(g.user)}, {"expires_at", Value(g.expires_at)}});
    }
    return Value(std::move(out));
  }

  // Keeps what is usable: an entry with a missing or wrongly typed member, an unknown account or a
  // past expiry is skipped without rejecting the rest. A null v gives an empty map, and when a
  // digest appears twice the later entry wins.
  static std::map<std::string, Grant> grants_of(const Value* v, int64_t now) {
    std::map<std::string, Grant> out;
    if (!v || !v->is_array()) return out;
    for (const Value& e : v->as_array()) {
      const Value* key = e.find("digest");
      const Value* user = e.find("user");
      const Value* expires = e.find("expires_at");
      if (!key || !key->is_string() || !user || !user->is_string() || !expires || !expires->is_number()) continue;
      if (!find_account(user->as_string())) continue;
      const auto at = static_cast<int64_t>(expires->as_number());
      if (at && at <= now) continue;
      out[key->as_string()] = {user->as_string(), at};
    }
    return out;
  }

  // mu_ held, or the constructor.
  void load() {
    std::ifstream in(state_file(), std::ios::binary);
    if (!in) return;  // a first run
    std::stringstream text;
    text << in.rdbuf();
    auto v = json::parse(text.str());
    if (!v.ok() || !v->is_object()) {
      std::fprintf(stderr, "local-service: %s is not a sessions file; starting with none\n", state_file().c_str());
      return;
    }
    const int64_t now = now_secs();
    refresh_ = grants_of(v->find("refresh"), now);
    access_ = grants_of(v->find("access"), now);
  }

  // mu_ held. A failure to keep the sessions is reported; the service goes on
  // with them in memory.
  void save() const {
    if (options_.state_dir.empty()) return;
    const int64_t now = now_secs();
    Value body(json::Object{{"refresh", grants_json(refresh_, now)}, {"access", grants_json(access_, now)}});
    const std::string text = json::to_string(body);
    std::error_code ec;
    std::filesystem::create_directories(options_.state_dir, ec);
    ::chmod(options_.state_dir.c_str(), 0700);
    const std::filesystem::path file = state_file();
    // The text goes to a neighbouring file that is then renamed over the real one, so a failed
    // write leaves the previous sessions.json as it was.
    const std::filesystem::path tmp = file.string() + ".tmp";
    bool ok = false;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);  // an old file of another mode
      // A short write counts as a failure, since cut-off JSON would be rejected by load.
      ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      // close stands first in the condition so that the descriptor is closed even when the write
      // failed.
      ok = ::close(fd) == 0 && ok;
    }
    if (ok) std::filesystem::rename(tmp, file, ec);
    // rename resets ec, so an error left by create_directories does not count here; a folder that
    // could not be made shows up as a failed open.
    if (!ok || ec) {
      std::filesystem::remove(tmp, ec);
      std::fprintf(stderr, "local-service: cannot keep the sessions in %s\n", file.c_str());
    }
  }

  IdentityOptions options_;
  // Made anew by the constructor and not written to the state file.
  std::array<unsigned char, 32> key_{};
  std::mutex mu_;
  std::map<std::string, Grant> refresh_;  // mu_
  std::map<std::string, Grant> access_;   // mu_
};

}  // namespace

TokenOwner register_identity_routes(Router& router, IdentityOptions options) {
  // The token, logout and userinfo handlers and the returned function share ownership, so the
  // Realm lives as long as the last of them.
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
