// The two decoder seams of the player and the records that pass through them.
//
// Calling order every decoder relies on: configure first; then, any number of
// times, submit followed by try_recv until it answers nothing ready;
// signal_end_of_stream once at the end of the input, then try_recv until
// nothing ready. A decoder may give zero, one or several frames per sample and
// may hold frames back, but never loses one it has decoded: frames taken out
// of the codec while accepting input come first from later try_recv calls.
//
// Ownership: a decoder is a unique object, used by one task at a time and
// moved between owners (factory → pipeline → decoder task → hand-over slot);
// it must be movable between threads. The records are plain values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/codec_config.h"
#include "utils/result.h"

struct AVFrame;

namespace player::rt {
class Notify;
}

namespace player::decoders {

class SharedHwDevice;

enum class AudioCodec : uint8_t { Aac, Ac3, Eac3 };
// "Aac", "Ac3", "Eac3".
std::string_view debug_name(AudioCodec codec);

enum class TransferFunction : uint8_t { Sdr, Pq, Hlg };
// "Sdr", "Pq", "Hlg".
std::string_view debug_name(TransferFunction tf);

// The colour description of a stream; one 32-bit word of four 8-bit fields.
struct ColourDesc {
  uint8_t bit_depth = 8;  // 8 or 10
  TransferFunction transfer = TransferFunction::Sdr;
  bool bt2020 = false;
  bool full_range = false;
  bool operator==(const ColourDesc&) const = default;
};
static_assert(sizeof(ColourDesc) == 4);

struct VideoDecoderParams {
  std::vector<std::vector<uint8_t>> parameter_sets;  // VPS, SPS, PPS without start codes
  std::vector<uint8_t> hvcc_record;
  std::optional<parsers::codec_config::DoviConfig> dovi_record;
  uintptr_t window_handle = 0;  // not owned; always 0 here
  // Not owned, may be null. The FFmpeg decoder takes its device when it is
  // made (the play call's factory), so it does not read this.
  const SharedHwDevice* device = nullptr;
  ColourDesc colour;
  uint32_t width = 0;  // coded size of the representation
  uint32_t height = 0;
  uint32_t max_width = 0;  // largest size this title may bring
  uint32_t max_height = 0;
  bool dolby_vision = false;
  uint8_t dolby_vision_profile = 0;
  bool h264 = false;
  bool force_8bit = false;
};

struct AudioDecoderParams {
  std::vector<uint8_t> extradata;  // for AAC the AudioSpecificConfig; may be empty
  uint32_t source_rate = 0;
  uint32_t output_rate = 0;
  uint16_t source_channels = 0;
  uint16_t output_channels = 0;
  AudioCodec codec = AudioCodec::Aac;
};

// Frame kinds: 2 is a VA-API surface (hardware frames context attached);
// 1 is a CPU picture (yuv420p or yuv420p10le) from a software decoder.
inline constexpr uint32_t kFrameKindCpu = 1;
inline constexpr uint32_t kFrameKindVaapi = 2;

// One decoded picture. Consumers treat `frame` as read-only; the last holder
// of the handle releases the surface back to the decoder's pool.
struct DecodedVideoFrame {
  int64_t pts_us = 0;  // media time line
  int64_t second_time = 0;  // 0 for FFmpeg decoders
  std::shared_ptr<AVFrame> frame;
  uint32_t width = 0;
  uint32_t height = 0;
  ColourDesc colour;
  uint32_t kind = kFrameKindVaapi;
};

// Decoded, converted audio: interleaved f32 in the output channel count and
// rate of the AudioDecoderParams; never empty.
struct DecodedAudioFrame {
  std::vector<float> samples;
  int64_t pts_ms = 0;  // 0 when the decoder reported no time
};

// decoders::DECODER_OUT_CHANNELS (player/stats.h) is written by the FFmpeg
// audio decoder whenever it builds its converter.

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A hardware video decoder. Every operation is called from a runtime task;
// try_recv never waits. Errors carry their display text.
class HwVideoDecoder {
 public:
  virtual ~HwVideoDecoder() = default;
  // Short display name, used in error texts and the statistics.
  virtual std::string_view name() const = 0;
  // Extra context for decode::decoder_error, or empty.
  virtual std::string error_context() const = 0;
  // Prepares for a stream; again on a configured decoder replaces its state.
  virtual Status configure(VideoDecoderParams params) = 0;
  // Whether the decoder switched to `params` in place and may be kept.
  virtual bool try_reconfigure(const VideoDecoderParams& params) = 0;
  // One access unit: one MP4 sample of 4-byte length-prefixed NAL units.
  virtual Status submit(std::span<const uint8_t> sample, int64_t pts_us) = 0;
  // A frame, or none when the decoder needs input (or is drained).
  virtual Result<std::optional<DecodedVideoFrame>> try_recv() = 0;
  virtual Status flush() = 0;
  // Whether output arrives through callbacks and the task must yield turns.
  virtual bool wants_event_loop() const = 0;
  virtual void signal_end_of_stream() = 0;
  // Frames already come in presentation order: no reorder depth needed.
  virtual bool outputs_in_order() const = 0;
  virtual void set_stop_signal(StopFlag stop) = 0;
  // Raised when output becomes available (event-loop decoders only).
  virtual std::shared_ptr<rt::Notify> output_ready() const = 0;
};

// An audio decoder; same calling rules as above.
class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  virtual bool wants_event_loop() const = 0;
  virtual std::shared_ptr<rt::Notify> output_ready() const = 0;
  virtual void signal_end_of_stream() = 0;
  virtual Status configure(AudioDecoderParams params) = 0;
  virtual Status submit(std::span<const uint8_t> sample, int64_t pts_us) = 0;
  virtual Result<std::optional<DecodedAudioFrame>> try_recv() = 0;
  virtual Status flush() = 0;
};

}  // namespace player::decoders

namespace player::decode {

// "{context} ({name}, {error_context}): {message}", or without the decoder
// context when it is empty: "{context} ({name}): {message}".
Error decoder_error(const decoders::HwVideoDecoder& decoder, std::string_view context, const Error& error);

}  // namespace player::decode
