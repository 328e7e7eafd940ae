/*
 * Builds the application's player on the shared GPU device and takes it down in a fixed order. The
 * network scope comes first because the player is made from its context; the HTTP client and the
 * runtime are then set on the finished player, before the caller receives it.
 */
#include "playback/player_setup.h"

#include <string_view>

#include "net/http_client.h"
#include "renderers/audio/audio_renderer.h"
#include "shell/build_config.h"

namespace playback {

player::renderers::GpuDevicePtr player_device(const std::shared_ptr<gpu::SharedGpu>& gpu) {
  auto d = std::make_shared<player::renderers::GpuDevice>();
  d->instance = gpu->instance();
  d->physical = gpu->adapter();
  d->device = gpu->device();
  d->queue = gpu->queue();
  d->queue_family = gpu->queue_family();
  d->api_version = gpu->api_version();
  d->max_texture_2d = gpu->max_texture_2d();
  d->queue_mutex = gpu->queue_mutex();
  d->shares_queue = gpu->shares_queue();
  d->extensions = gpu->device_extensions();
  d->owner = gpu;
  return d;
}

AppPlayer::~AppPlayer() {
  // The player was built on the network scope's context, so it has to go first. Spelling the order
  // out keeps it independent of the order of the members.
  player.reset();
  net.reset();
}

player::Result<std::unique_ptr<AppPlayer>> create_player(player::rt::Runtime& rt,
                                                         const std::shared_ptr<gpu::SharedGpu>& gpu) {
  auto out = std::make_unique<AppPlayer>();
  out->net = std::make_unique<player::net::NetScope>(rt.executor());
  std::shared_ptr<player::player::AudioSink> audio = player::renderers::audio::AudioRenderer::create();
  // On failure this returns the error at once; the half-built AppPlayer then holds only its
  // network scope, and its destructor copes with the empty player.
  QM_TRY(auto made, player::player::Player::new_offscreen(out->net->context(), player_device(gpu), kInitialVideoWidth,
                                                          kInitialVideoHeight, std::move(audio)));
  out->player.emplace(std::move(made));
  // Media comes from the same service as the API: trust the same extra CA
  // (a local build's own certificate authority).
  if (std::string_view(build_config::kExtraCaFile).size() > 0)
    out->player->slots().http =
        player::net::HttpClient::create(out->net->context(), {.ca_file = build_config::kExtraCaFile});
  // The pipelines' blocking work runs on the run's pool.
  out->player->set_runtime(&rt);
  return out;
}

}  // namespace playback
