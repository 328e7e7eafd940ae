// build_backend: the back end of the run, made once on the main thread after
// the player exists and before any handler is registered.
#pragma once

#include <memory>

#include "api/api_client.h"
#include "auth/auth_client.h"
#include "backend/backend.h"
#include "backend/progress.h"
#include "net/net_context.h"
#include "storage/app_state.h"
#include "utils/result.h"

namespace backend {

struct BackendParts {
  // The run's player (may be null in tests).
  std::shared_ptr<player::player::Player> player;
  // The runtime's network context; the balancer's clients live in it.
  player::net::NetContextPtr net;
  // The state start-up loaded (the keyring is read once per start). An
  // error, or nothing loaded, gives the defaults: the next save overwrites
  // the file and the keyring entry.
  player::Result<AppState> loaded = player::Err(player::Error("not loaded"));
  // Tests point the clients elsewhere; defaults are the real ones.
  auth::AuthConfig auth_config;
  ApiClientConfig api_config;
};

struct BuiltBackend {
  BackendPtr backend;
  ProgressReceiver progress_rx;  // for the progress worker
};

// Fails only when the balancer cannot be built ("building HTTP client").
player::Result<BuiltBackend> build_backend(BackendParts parts);

}  // namespace backend
