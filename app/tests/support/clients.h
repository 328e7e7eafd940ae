// The sign-in and REST clients' configurations pointed at a local service,
// for suites that build the clients themselves (World builds its back end
// with them).
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "api/api_client.h"
#include "api/token_source.h"
#include "auth/auth_client.h"
#include "tools/local-service/testing/local_service.h"

namespace test_support {

// Where a client's state saves go: nowhere (the state stays in memory), or
// the real "state.json" and keyring start-up uses.
enum class Saves { nowhere, to_disk };

inline std::string auth_url(const localsvc::LocalService& svc) {
  return svc.url("localhost", "/realms/quellmont/protocol/openid-connect/");
}
inline std::string api_url(const localsvc::LocalService& svc) { return svc.url("localhost", "/api/"); }

// The sign-in and REST clients' configurations, pointed at `svc`.
inline auth::AuthConfig auth_config(const localsvc::LocalService& svc, Saves saves = Saves::nowhere) {
  auth::AuthConfig c;
  c.base_url = auth_url(svc);
  if (saves == Saves::nowhere) c.save_state = [](const AppState&) { return player::ok_status(); };
  return c;
}
inline ApiClientConfig api_config(const localsvc::LocalService& svc, Saves saves = Saves::nowhere) {
  ApiClientConfig c;
  c.base_url = api_url(svc);
  if (saves == Saves::nowhere) c.save_state = [](const AppState&) { return player::ok_status(); };
  return c;
}

// A sign-in that always holds the access token `token` and whose refresh
// always succeeds; `calls` counts the token requests.
struct FixedToken : TokenSource {
  explicit FixedToken(std::string t = "tok-1") : token(std::move(t)) {}
  player::rt::Task<player::Result<std::string>> ensure_token() override {
    ++calls;
    if (signed_out) co_return player::Err(player::Error("not signed in"));
    co_return token;
  }
  player::rt::Task<player::Status> refresh() override { co_return player::ok_status(); }
  player::rt::AsyncMutex& refresh_lock() override { return mu; }

  const std::string token;
  std::atomic<bool> signed_out{false};  // refuses at once, as with no session
  std::atomic<int> calls{0};
  player::rt::AsyncMutex mu;
};

}  // namespace test_support
