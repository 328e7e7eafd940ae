// The sign-in and REST clients' configurations pointed at a local service,
// for suites that build the clients themselves (World builds its back end
// with them).
#pragma once

#include <string>

#include "api/api_client.h"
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

}  // namespace test_support
