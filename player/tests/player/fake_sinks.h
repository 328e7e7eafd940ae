// Fixed-answer outputs for the player's tests: every report is a field the
// test sets, and a test's own stand-in overrides only what it scripts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "player/sinks.h"

namespace player::player::test {

class FixedTexture : public VideoTexture {
 public:
  FixedTexture(uint32_t w, uint32_t h) : w_(w), h_(h) {}
  uint32_t width() const override { return w_; }
  uint32_t height() const override { return h_; }

 private:
  uint32_t w_, h_;
};

class FixedOffscreen : public OffscreenTarget {
 public:
  // Holds a single callback: a later call replaces the earlier one, and an empty function removes
  // it.
  void set_on_ready(OnReady cb) override {
    std::lock_guard lock(m);
    on_ready = std::move(cb);
  }
  std::shared_ptr<VideoTexture> current_texture() override { return texture; }
  // Copies the callback under the lock and calls it after the lock is released. The mutex is not
  // recursive, so a callback that called set_on_ready while it was still held would deadlock.
  void publish() {
    OnReady cb;
    {
      std::lock_guard lock(m);
      cb = on_ready;
    }
    if (cb) cb();
  }

  std::mutex m;
  OnReady on_ready;
  // Public so that a test can compare the pointer a player hands out with this one, not just its
  // size.
  std::shared_ptr<VideoTexture> texture = std::make_shared<FixedTexture>(1280, 720);
};

class FixedVideoSink : public VideoSink {
 public:
  // Finishes as soon as it is awaited and ignores the new size, so the texture keeps its 1280x720.
  rt::Task<void> change_frame_size(uint32_t, uint32_t) override { co_return; }
  std::string debug_output() override { return output; }
  void queue_subtitle_cues(std::vector<parsers::vtt::VttCue>&&) override {}
  void set_subtitle_pts(int64_t) override {}
  void clear_subtitles() override {}
  size_t add_subtitle_font(std::vector<uint8_t>&&) override { return 0; }
  void set_subtitle_style(const renderers::SubtitleStyle&) override {}
  std::shared_ptr<OffscreenTarget> offscreen() override { return target; }

  std::string output = "Vulkan Vulkan  surface 1280x720 - -";
  // Setting this to null makes offscreen() return null, which is how a test gets a sink without an
  // offscreen target.
  std::shared_ptr<FixedOffscreen> target = std::make_shared<FixedOffscreen>();
};

class FixedAudioSink : public AudioSink {
 public:
  void set_volume(float) override {}
  // The one setter here that keeps its argument; tests read it back through the paused field.
  void set_paused(bool p) override { paused.store(p); }
  uint32_t clock_epoch() override { return 0; }
  std::string debug_output() override { return output; }
  std::optional<std::pair<float, float>> last_peak_db() override { return peak; }
  bool is_passthrough() override { return false; }
  void set_passthrough(std::shared_ptr<AudioPassthrough>) override {}
  uint64_t output_latency_ms() override { return latency_ms; }
  std::optional<uint64_t> played_since_flush_ms() override { return played; }
  std::optional<uint64_t> consumed_since_flush_ms() override { return played; }
  void flush() override {}
  std::optional<uint64_t> played_ms() override { return played; }
  uint32_t sample_rate() override { return 48'000; }
  uint16_t channels() override { return 2; }

  std::string output = "ALSA \"null\"  2 ch 48000 Hz  latency 0 ms  paused";
  std::optional<std::pair<float, float>> peak;
  // Backs all three position reports, played and consumed since the flush and played in total, so
  // they always agree. It stays empty, meaning no report, until a test sets it.
  std::optional<uint64_t> played;
  uint64_t latency_ms = 0;
  // Atomic because the player may set it from a runtime thread while the test thread reads it.
  std::atomic<bool> paused{false};  // the last set_paused
};

}  // namespace player::player::test
