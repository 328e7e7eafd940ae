/*
 * Assembles the shared state behind a playback handle and gives the host its small setters and
 * getters. from_renderers fills one Slots object with the services and outputs and wraps it in a
 * Player; new_offscreen builds a video renderer first and then takes the same path. The remaining
 * methods work through that shared object, so a change made on one copy of the handle shows on its
 * clones.
 */
#include "player/player.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "player/sync/lipsync_probe.h"
#include "renderers/audio/audio_renderer.h"
#include "renderers/video_renderer.h"
#include "utils/log.h"

namespace player::player {

namespace {
constexpr std::string_view kTarget = "player::player";
}

std::string BufferConfig::to_string() const {
  return fmt::format("BufferConfig {{ max_secs: {}, min_secs: {}, max_bytes: {}, network_outage_secs: {} }}",
                     max_secs, min_secs, max_bytes, network_outage_secs);
}

Player Player::from_renderers(net::NetContextPtr net, std::shared_ptr<VideoSink> video,
                              std::shared_ptr<AudioSink> audio, net::HttpClientOptions http_options) {
  auto s = std::make_shared<Slots>();
  s->stats = std::make_shared<StatsState>();
  s->stats->debug.set_position_source(s->position_ms);
  s->bus = std::make_shared<EventBus>(EventBus::kCapacity, s->stats);
  s->bus->send(events::Idle{});
  // net is moved into the HTTP client on the next line, so its executor must be read first.
  s->executor = net->executor();
  s->http = net::HttpClient::create(std::move(net), std::move(http_options));
  // Present with any value, even empty.
  s->force_8bit = std::getenv("PLAYER_VT_FORCE_8BIT") != nullptr;
  s->video = std::move(video);
  // The probe's sample time line restarts with each flush of the output.
  if (auto probe = sync::lipsync_probe::probe())
    if (auto out = std::dynamic_pointer_cast<renderers::audio::AudioRenderer>(audio))
      out->set_probe_hooks([probe] { probe->on_flush(); }, [probe] { return probe->hud(); });
  s->audio = std::move(audio);
  return Player(std::move(s));
}

Result<Player> Player::new_offscreen(net::NetContextPtr net, renderers::GpuDevicePtr device,
                                     uint32_t width, uint32_t height, std::shared_ptr<AudioSink> audio) {
  QM_TRY(auto video, renderers::VideoRenderer::new_offscreen(std::move(device), net->executor(), width, height));
  return from_renderers(std::move(net), std::move(video), std::move(audio));
}

// Each test sits one above its floor, so the result equals a maximum with 2, 1 MiB and 5: max_secs
// 0 becomes 2, while 3 stays 3. min_secs is stored as given.
void Player::set_buffer_config(BufferConfig c) {
  if (c.max_secs < 3) c.max_secs = 2;
  if (c.max_bytes < 1'048'577) c.max_bytes = 1'048'576;
  if (c.network_outage_secs < 6) c.network_outage_secs = 5;
  QM_INFO(kTarget, "[buffer] config {}", c.to_string());
  s_->buffer_config.set(c);
}

void Player::set_frame_ready_callback(std::function<void()> callback) {
  auto target = s_->video ? s_->video->offscreen() : nullptr;
  if (!target) return;
  target->set_on_ready(std::move(callback));
}

std::shared_ptr<VideoTexture> Player::current_video_texture() const {
  auto target = s_->video ? s_->video->offscreen() : nullptr;
  if (!target) {
    QM_ERROR(kTarget, "current_video_texture requires offscreen mode");
    std::abort();
  }
  return target->current_texture();
}

void Player::emit_error(PlayerErrorKind kind, std::string message) {
  s_->bus->send(events::Error{kind, std::move(message)});
}

void Player::set_start_position(std::chrono::nanoseconds position) { s_->start_position.set(position); }

// Only swaps the slot. A task that took the earlier signal keeps that object and is not woken
// here, so a caller that wants it to end must signal the earlier one as well.
std::shared_ptr<StopSignal> Player::new_stop_signal() {
  auto fresh = std::make_shared<StopSignal>();
  s_->stop.set(fresh);
  return fresh;
}

std::optional<double> typical_segment_secs(std::span<const tracks::Segment> segments) {
  std::vector<double> secs;
  // first() is undefined for a count above the span's size, so the count is clamped for short
  // lists.
  for (const auto& seg : segments.first(std::min<size_t>(segments.size(), 16))) {
    if (seg.end > seg.start) secs.push_back(std::chrono::duration<double>(seg.end - seg.start).count());
  }
  if (secs.empty()) return std::nullopt;
  std::sort(secs.begin(), secs.end());
  // Durations 2, 4, 6 and 8 give index 2, hence 6.
  return secs[secs.size() / 2];
}

}  // namespace player::player
