// The engine's seams to its outputs. The video renderer implements VideoSink
// (and owns an OffscreenTarget); the audio renderer implements AudioSink.
// The player holds both behind shared pointers for its whole life.
//
// Every operation may be called from any engine task or thread at any time,
// concurrently with the others; implementations lock what they need and
// never block for long (no operation waits for the device). None throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/task.h"

namespace player::parsers::vtt {
struct VttCue;
}
namespace player::renderers {
struct SubtitleStyle;
}

namespace player::player {

// A texture of the offscreen ring, shared with the interface. Handles stay
// valid after the ring is rebuilt (they are reference-counted).
class VideoTexture {
 public:
  virtual ~VideoTexture() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
};

// The ring of output textures the renderer draws into and the interface
// shows. Only the handle's part is declared here; the renderer adds
// acquire/publish/resize on its implementation.
class OffscreenTarget {
 public:
  using OnReady = std::function<void()>;
  virtual ~OffscreenTarget() = default;
  // Runs after each published frame on the publishing task, with no lock
  // held (it may call current_texture). Replaces an earlier callback.
  virtual void set_on_ready(OnReady callback) = 0;
  // The newest published texture, or slot 0 before the first publish. Never null.
  virtual std::shared_ptr<VideoTexture> current_texture() = 0;
};

class VideoSink {
 public:
  virtual ~VideoSink() = default;
  // Tells the subtitle overlay (if any) at once; the returned task queues
  // the size for the renderer, waiting while its queue is full.
  virtual rt::Task<void> change_frame_size(uint32_t width, uint32_t height) = 0;
  // One line for the heads-up display.
  virtual std::string debug_output() = 0;
  // Takes the cues; an empty list is dropped without creating the overlay.
  virtual void queue_subtitle_cues(std::vector<parsers::vtt::VttCue>&& cues) = 0;
  // The shown position in ms; never creates the overlay.
  virtual void set_subtitle_pts(int64_t position_ms) = 0;
  // Never creates the overlay.
  virtual void clear_subtitles() = 0;
  // The number of font faces added; 0 for a font already known.
  virtual size_t add_subtitle_font(std::vector<uint8_t>&& font_bytes) = 0;
  virtual void set_subtitle_style(const renderers::SubtitleStyle& style) = 0;
  // The offscreen ring, or null for a renderer without one.
  virtual std::shared_ptr<OffscreenTarget> offscreen() = 0;
};

// An alternative sink in place of the device output; nothing installs one.
class AudioPassthrough {
 public:
  virtual ~AudioPassthrough() = default;
};

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void set_volume(float volume) = 0;  // clamped to 0…1
  virtual void set_paused(bool paused) = 0;
  // Bumped each time the stream is rebuilt after it died.
  virtual uint32_t clock_epoch() = 0;
  virtual std::string debug_output() = 0;
  // (left, right) dBFS of the last block, once measured.
  virtual std::optional<std::pair<float, float>> last_peak_db() = 0;
  virtual bool is_passthrough() = 0;
  // Replaces the slot; un-pauses when it empties it, pauses when it fills it.
  virtual void set_passthrough(std::shared_ptr<AudioPassthrough> passthrough) = 0;
  virtual uint64_t output_latency_ms() = 0;  // 0 until measured
  // Nothing while the output rate is 0.
  virtual std::optional<uint64_t> played_since_flush_ms() = 0;
  virtual std::optional<uint64_t> consumed_since_flush_ms() = 0;
  // Starts a new flush generation; older chunks are dropped by the output.
  virtual void flush() = 0;
  virtual std::optional<uint64_t> played_ms() = 0;
  // The rate and channel count all decoded audio is converted to.
  virtual uint32_t sample_rate() = 0;
  virtual uint16_t channels() = 0;
};

}  // namespace player::player
