/*
 * Builds the back end from the bottom up: the balancer first, since both clients are made on it,
 * then the auth client, the API client that uses it, and the facade over that. One AppState is
 * shared by both clients and the backend, and lock_state is the way to it that checks the lock
 * order first.
 */
#include "backend/build_backend.h"

#include <utility>

#include "api/api_facade.h"
#include "net/http_error.h"
#include "rt/mutex.h"
#include "rt/notify.h"

namespace backend {

Backend::Backend() : open_lock(std::make_shared<player::rt::AsyncMutex>()) { ui_lang.set("en"); }
Backend::~Backend() = default;

player::rt::AsyncLocked<AppState>& lock_state(const Backend& b) {
  lock_order::expect_none_held("app_state");
  return *b.app_state;
}

player::Result<BuiltBackend> build_backend(BackendParts parts) {
  auto [tx, rx] = player::rt::unbounded_channel<ProgressMsg>();

  AppState state;
  if (parts.loaded) state = std::move(parts.loaded).value();
  // Volume and mute are read here because the state is moved away two lines below.
  const float volume = state.preferred_volume.value_or(1.0f);
  const bool muted = state.preferred_muted;
  auto live = std::make_shared<player::rt::AsyncLocked<AppState>>(std::move(state));

  auto balanced = http::build_balancer(std::move(parts.net));
  if (!balanced) return player::Err(std::move(balanced).error().context("building HTTP client"));
  auto balancer = std::make_shared<balancer::Balancer>(std::move(balanced).value());

  auto b = std::make_shared<Backend>();
  b->host_balancer = balancer;
  b->auth_client = auth::AuthClient::create(*balancer, live, std::move(parts.auth_config));
  b->api_client = ApiClient::create(*balancer, b->auth_client, live, std::move(parts.api_config));
  // Shares ownership with api_client while pointing at its member, so a holder of device_limit
  // keeps the whole client alive.
  b->device_limit = std::shared_ptr<player::rt::Notify>(b->api_client, &b->api_client->device_limit());
  b->rest_api = std::make_shared<Api>(b->api_client);
  b->app_state = std::move(live);
  b->player_handle = std::move(parts.player);
  b->progress_tx = std::make_shared<ProgressSender>(std::move(tx));
  b->audio_volume.set(volume);
  b->audio_muted.store(muted);
  return BuiltBackend{std::move(b), std::move(rx)};
}

}  // namespace backend
