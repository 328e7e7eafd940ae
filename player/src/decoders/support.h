// Decode-capability pruning: before playback, asks the VA-API driver whether
// each video representation's codec, profile and size can be decoded and
// removes the ones it rejects. Uncertain answers keep the representation;
// a driver that rejects everything is overruled. Answers are cached for the
// life of the process (unknown answers never).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracks/video.h"

struct AVBufferRef;

namespace player::decoders {

// A frame rate as a fraction.
struct Fps {
  uint32_t num = 0;
  uint32_t den = 1;
  bool operator==(const Fps&) const = default;
  // "24000/1001", "25", "29.97" (exact decimal), optional leading "+";
  // none for signs, junk, overflow or a zero denominator.
  static std::optional<Fps> parse(std::string_view text);
};

}  // namespace player::decoders

namespace player::support {

struct VideoNeed {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps_milli = 0;  // thousandths of a frame per second; 0 = unknown
  bool hevc = false;       // false: H.264
  uint8_t h264_profile = 0;
  bool ten_bit = false;
  bool operator==(const VideoNeed&) const = default;

  // From an RFC 6381 codecs text; none for other codecs or a zero size.
  static std::optional<VideoNeed> from_codecs(std::string_view codecs, uint32_t width, uint32_t height,
                                              std::optional<float> fps);
  // "HEVC 10-bit 3840x2160@23.976", "H.264 profile 100 1920x1080".
  std::string display() const;
};

struct VideoNeedHash {
  size_t operator()(const VideoNeed& n) const;
};

enum class ProbeAnswer { Yes, No, Unknown };

}  // namespace player::support

namespace player::decoders {

// A VA-API device opened for probing only.
class VideoProbe {
 public:
  // Warns "[support] no hw device to probe with: {}" and answers none when
  // no device opens.
  static std::optional<VideoProbe> open();
  VideoProbe(VideoProbe&& o) noexcept;
  VideoProbe& operator=(VideoProbe&& o) noexcept;
  ~VideoProbe();
  // Blocks for a few driver calls.
  support::ProbeAnswer supports(const support::VideoNeed& need) const;

 private:
  explicit VideoProbe(AVBufferRef* device) : device_(device) {}
  AVBufferRef* device_;  // owned
};

}  // namespace player::decoders

namespace player::support::native {

// The probe of one pruning pass; its device is opened on first use, once.
class Probe {
 public:
  Probe();
  ~Probe();
  // Through the process-wide cache; the cache lock is never held while the
  // driver is asked.
  ProbeAnswer supports(const VideoNeed& need);

 private:
  enum class State { NotTried, Opened, Failed };
  State state_ = State::NotTried;
  std::optional<decoders::VideoProbe> probe_;
};

// Removes, in place and keeping order, the representations the driver
// rejects and then adaptations left empty. Blocks for the driver queries:
// run it off the runtime's threads.
void prune_video(std::vector<tracks::video::VideoAdaptation>& adaptations);

// The decision of a pass over answers, for tests and prune_video: `answer`
// is asked once per distinct need of the pass; the "no" representations are
// removed unless every one is "no".
using AnswerFn = std::function<ProbeAnswer(const VideoNeed&)>;
void prune_video_with(std::vector<tracks::video::VideoAdaptation>& adaptations, const AnswerFn& answer);

// Drops every cached answer (tests).
void clear_cache_for_tests();
size_t cache_size_for_tests();

}  // namespace player::support::native
