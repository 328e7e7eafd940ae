/*
 * Removes the video representations that the VAAPI driver says it cannot decode. prune_video_with
 * turns each codec string, size and frame rate into a VideoNeed and asks for an answer;
 * Probe::supports looks in a process-wide cache first and otherwise opens a VideoProbe, which
 * queries the driver. Only a definite "no" removes anything: whatever cannot be parsed or probed
 * is unknown and stays. The mutex covers the cache alone, not the state inside a Probe.
 */
#include "decoders/support.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
}
#include <va/va.h>

#include <fmt/format.h>

#include "decoders/ffmpeg_hw.h"
#include "utils/log.h"

namespace player::decoders {

namespace {

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only: an empty string, a sign or a space is refused. Checking the range after each digit
// also keeps the 64-bit value from overflowing, however long the text.
std::optional<uint32_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  // One plus sign is allowed: "+25" is 25, but "++25" fails in parse_digits.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_digits(s);
}

}  // namespace

// Gives an unreduced fraction: "30000/1001" is 30000/1001, "23.976" is 23976/1000 and "25" is
// 25/1. Both sides of a dot need digits, so "25." and ".5" are refused.
std::optional<Fps> Fps::parse(std::string_view text) {
  text = trim(text);
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    auto num = parse_u32(trim(text.substr(0, slash)));
    auto den = parse_u32(trim(text.substr(slash + 1)));
    if (!num || !den || *den == 0) return std::nullopt;
    return Fps{*num, *den};
  }
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    auto whole = parse_u32(text.substr(0, dot));
    std::string_view frac = text.substr(dot + 1);
    // parse_digits rather than parse_u32, so that a plus sign after the dot is refused.
    auto frac_value = parse_digits(frac);
    if (!whole || !frac_value) return std::nullopt;
    uint64_t scale = 1;
    for (size_t i = 0; i < frac.size(); ++i) {
      scale *= 10;
      // Nine decimals is the limit, as 10^10 no longer fits 32 bits; leaving here also keeps scale
      // itself from overflowing.
      if (scale > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    // For "23.976" this is 23 × 1000 + 976 = 23976. The largest whole part times 10^9 still fits
    // 64 bits, so the check below sees the true value.
    const uint64_t num = uint64_t{*whole} * scale + *frac_value;
    if (num > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return Fps{static_cast<uint32_t>(num), static_cast<uint32_t>(scale)};
  }
  auto n = parse_u32(text);
  if (!n) return std::nullopt;
  return Fps{*n, 1};
}

}  // namespace player::decoders

namespace player::support {

namespace {

// Reads the first two characters and ignores the rest: "64001f" gives 100. Lower case is enough
// because from_codecs has lowered the text.
std::optional<uint8_t> hex_byte(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const int hi = nib(s[0]), lo = nib(s[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

}  // namespace

// "hvc1.2.4.L153" becomes 10-bit HEVC and "avc1.640028" becomes H.264 profile 100. An unknown
// four-letter code or a zero width or height gives no need at all, which prune_video_with counts
// as unknown and keeps.
std::optional<VideoNeed> VideoNeed::from_codecs(std::string_view codecs, uint32_t width, uint32_t height,
                                                std::optional<float> fps) {
  std::string text;
  for (char c : codecs) text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string_view t = text;
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && sp(t.front())) t.remove_prefix(1);
  while (!t.empty() && sp(t.back())) t.remove_suffix(1);
  const auto dot = t.find('.');
  const std::string_view code = t.substr(0, dot);
  std::optional<std::string_view> second;
  if (dot != std::string_view::npos) {
    std::string_view rest = t.substr(dot + 1);
    // Only the field between the first and second dot matters; without a second dot it runs to the
    // end.
    second = rest.substr(0, rest.find('.'));
  }
  VideoNeed need;
  if (code.size() != 4) return std::nullopt;
  if (code == "hvc1" || code == "hev1") {
    need.hevc = true;
    if (second) {
      // Letters ahead of the profile number are skipped, so "a2" counts as 2.
      std::string_view p = *second;
      while (!p.empty() && p.front() >= 'a' && p.front() <= 'z') p.remove_prefix(1);
      need.ten_bit = p == "2";
    }
  } else if (code == "dvh1" || code == "dvhe") {
    need.hevc = true;
    // These codes are taken as 10-bit whatever their second field says.
    need.ten_bit = true;
  } else if (code == "avc1" || code == "avc3") {
    // A missing or unreadable profile becomes 0, which VideoProbe::supports later checks as High.
    need.h264_profile = second ? hex_byte(*second).value_or(0) : 0;
    need.ten_bit = need.h264_profile == 110;
  } else {
    return std::nullopt;
  }
  if (width == 0 || height == 0) return std::nullopt;
  need.width = width;
  need.height = height;
  // A rate that is absent, not finite or not positive leaves fps_milli as it was; display prints
  // no rate when it is 0.
  if (fps && std::isfinite(*fps) && *fps > 0) {
    const double milli = std::round(static_cast<double>(*fps) * 1000.0);
    // Converting a double beyond the range of uint32_t is undefined, so large rates are capped
    // first. 30000/1001 is stored as 29970.
    need.fps_milli = milli >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(milli);
  }
  return need;
}

std::string VideoNeed::display() const {
  std::string out = hevc ? std::string("HEVC") : fmt::format("H.264 profile {}", h264_profile);
  out += fmt::format("{} {}x{}", ten_bit ? " 10-bit" : "", width, height);
  if (fps_milli != 0) out += fmt::format("@{:.3f}", fps_milli / 1000.0);
  return out;
}

size_t VideoNeedHash::operator()(const VideoNeed& n) const {
  uint64_t h = (uint64_t{n.width} << 32) ^ n.height;
  h = h * 1000003u ^ n.fps_milli;
  // The last three fields take separate bits (16, 8 to 15, and 0), so they cannot cancel each
  // other out before mixing.
  h = h * 1000003u ^ (uint64_t{n.hevc} << 16 | uint64_t{n.h264_profile} << 8 | uint64_t{n.ten_bit});
  return std::hash<uint64_t>{}(h);
}

}  // namespace player::support

namespace player::decoders {

namespace {
constexpr std::string_view kHwTarget = "player::decoders::ffmpeg_hw";
}

std::optional<VideoProbe> VideoProbe::open() {
  auto device = create_hwdevice_ctx();
  if (!device.ok()) {
    QM_WARN(kHwTarget, "[support] no hw device to probe with: {}", device.error().full());
    return std::nullopt;
  }
  return VideoProbe(*device);
}

// The source is left with null, so the device reference is released once, by its new owner.
VideoProbe::VideoProbe(VideoProbe&& o) noexcept : device_(std::exchange(o.device_, nullptr)) {}

VideoProbe& VideoProbe::operator=(VideoProbe&& o) noexcept {
  // Without this test a self-move would release the reference and leave the probe empty.
  if (this != &o) {
    av_buffer_unref(&device_);
    device_ = std::exchange(o.device_, nullptr);
  }
  return *this;
}

VideoProbe::~VideoProbe() { av_buffer_unref(&device_); }

// Unknown means that the driver could not be asked or gave no usable reply; No means that it lacks
// the profile, refuses a decode configuration or has too small a maximum size. The frame rate of
// the need plays no part.
support::ProbeAnswer VideoProbe::supports(const support::VideoNeed& need) const {
  using support::ProbeAnswer;
  if (!device_) return ProbeAnswer::Unknown;
  // The buffer's data is an AVHWDeviceContext, whose hwctx is the VAAPI part when the device is a
  // VAAPI one.
  const auto* dev = reinterpret_cast<const AVHWDeviceContext*>(device_->data);
  const auto* va = dev ? static_cast<const AVVAAPIDeviceContext*>(dev->hwctx) : nullptr;
  if (!va || !va->display) return ProbeAnswer::Unknown;
  VADisplay display = va->display;

  VAProfile profile;
  if (need.hevc) {
    profile = need.ten_bit ? VAProfileHEVCMain10 : VAProfileHEVCMain;
  } else if (need.ten_bit) {
    // 10-bit H.264 is turned down without asking the driver.
    return ProbeAnswer::No;
  } else if (need.h264_profile == 66) {
    profile = VAProfileH264ConstrainedBaseline;
  } else if (need.h264_profile == 77) {
    profile = VAProfileH264Main;
  } else {
    // Any other profile number is checked as High, including the 0 of an unreadable codec string.
    profile = VAProfileH264High;
  }

  const int max = vaMaxNumProfiles(display);
  if (max <= 0) return ProbeAnswer::Unknown;
  // vaQueryConfigProfiles writes into the caller's array, which must have room for
  // vaMaxNumProfiles entries.
  std::vector<VAProfile> profiles(static_cast<size_t>(max));
  int count = 0;
  if (vaQueryConfigProfiles(display, profiles.data(), &count) != VA_STATUS_SUCCESS) return ProbeAnswer::Unknown;
  // Keeps begin() + count inside the vector, whatever count the driver reports.
  count = std::clamp(count, 0, max);
  if (std::find(profiles.begin(), profiles.begin() + count, profile) == profiles.begin() + count)
    return ProbeAnswer::No;

  VAConfigID config = VA_INVALID_ID;
  if (vaCreateConfig(display, profile, VAEntrypointVLD, nullptr, 0, &config) != VA_STATUS_SUCCESS)
    return ProbeAnswer::No;
  // Stays Unknown when the allocation or the constraints query below fails. From here on there is
  // no early return, so the configuration is always destroyed at the end.
  ProbeAnswer answer = ProbeAnswer::Unknown;
  if (auto* hwconfig = static_cast<AVVAAPIHWConfig*>(av_hwdevice_hwconfig_alloc(device_))) {
    hwconfig->config_id = config;
    if (AVHWFramesConstraints* c = av_hwdevice_get_hwframe_constraints(device_, hwconfig)) {
      // A driver that reports no maximum size sets no limit to compare with, so the profile alone
      // decides.
      if (c->max_width <= 0 || c->max_height <= 0) {
        answer = ProbeAnswer::Yes;
      } else {
        // Both maxima are positive here, so the casts keep their values. With a limit of
        // 4096x4096, 3840x2160 passes and 7680x4320 does not.
        answer = static_cast<uint32_t>(c->max_width) >= need.width && static_cast<uint32_t>(c->max_height) >= need.height
                     ? ProbeAnswer::Yes
                     : ProbeAnswer::No;
      }
      av_hwframe_constraints_free(&c);
    }
    av_free(hwconfig);
  }
  vaDestroyConfig(display, config);
  return answer;
}

}  // namespace player::decoders

namespace player::support::native {

namespace {

constexpr std::string_view kTarget = "player::decoders::support::native";
constexpr std::string_view kProbeName = "VAAPI";

std::mutex cache_m;
// Outlives each Probe, so a later pass need not ask the driver again; the bool is true for Yes and
// false for No.
std::optional<std::unordered_map<VideoNeed, bool, VideoNeedHash>> cache;  // cache_m

}  // namespace

Probe::Probe() = default;
Probe::~Probe() = default;

ProbeAnswer Probe::supports(const VideoNeed& need) {
  {
    // The lock is let go before the driver is asked, so a slow probe does not hold up other
    // callers. Two of them may then probe the same need, and the later answer is the one kept.
    std::lock_guard lock(cache_m);
    if (cache) {
      if (auto it = cache->find(need); it != cache->end()) return it->second ? ProbeAnswer::Yes : ProbeAnswer::No;
    }
  }
  // Opening is tried once per Probe: after a failure each uncached need is Unknown, and a new
  // Probe tries again.
  if (state_ == State::NotTried) {
    probe_ = decoders::VideoProbe::open();
    state_ = probe_ ? State::Opened : State::Failed;
  }
  const ProbeAnswer answer = probe_ ? probe_->supports(need) : ProbeAnswer::Unknown;
  // Unknown is not cached, so a passing failure does not decide later passes.
  if (answer == ProbeAnswer::Unknown) {
    QM_INFO(kTarget, "[support] {}: probe failed, kept", need.display());
    return answer;
  }
  QM_INFO(kTarget, "[support] {}: {}", need.display(), answer == ProbeAnswer::Yes ? "supported" : "NOT supported");
  std::lock_guard lock(cache_m);
  if (!cache) cache.emplace();
  (*cache)[need] = answer == ProbeAnswer::Yes;
  return answer;
}

void prune_video_with(std::vector<tracks::video::VideoAdaptation>& adaptations, const AnswerFn& answer) {
  const auto start = std::chrono::steady_clock::now();
  size_t total = 0, unknown = 0;
  // Verdicts are only noted in this first pass; the list stays untouched until it is known that
  // something remains.
  std::vector<std::vector<bool>> rejected(adaptations.size());
  size_t rejected_count = 0;
  // One answer per distinct need in a pass, unknown ones too: a ladder of
  // identical representations asks (and logs) once.
  std::unordered_map<VideoNeed, ProbeAnswer, VideoNeedHash> answered;
  for (size_t a = 0; a < adaptations.size(); ++a) {
    const auto& set = adaptations[a];
    std::optional<float> fps;
    if (auto f = decoders::Fps::parse(set.frame_rate)) fps = static_cast<float>(f->num) / static_cast<float>(f->den);
    rejected[a].assign(set.representations.size(), false);
    for (size_t r = 0; r < set.representations.size(); ++r) {
      const auto& rep = set.representations[r];
      ++total;
      auto need = VideoNeed::from_codecs(rep.codecs, rep.width, rep.height, fps);
      ProbeAnswer a_r = ProbeAnswer::Unknown;
      if (need) {
        // try_emplace leaves an existing answer alone, so answer is called only for a need first
        // seen in this pass.
        auto [it, fresh] = answered.try_emplace(*need, ProbeAnswer::Unknown);
        if (fresh) it->second = answer(*need);
        a_r = it->second;
      }
      if (a_r == ProbeAnswer::Unknown) ++unknown;
      if (a_r == ProbeAnswer::No) {
        rejected[a][r] = true;
        ++rejected_count;
      }
    }
  }
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // An empty list ends here too, with both counts 0, and never reaches the comparison with total
  // below.
  if (rejected_count == 0) {
    if (unknown > 0)
      QM_INFO(kTarget, "[support] {} of {} video representation(s) could not be checked ({} probe), all kept", unknown,
              total, kProbeName);
    else
      QM_INFO(kTarget, "[support] all {} video representation(s) decodable here ({} probe, {} ms)", total, kProbeName,
              elapsed_ms);
    return;
  }
  if (rejected_count == total) {
    QM_WARN(kTarget, "[support] the {} probe rejects every video representation; keeping them all for the decoder to "
                     "decide",
            kProbeName);
    return;
  }
  std::string removed;
  std::vector<tracks::video::VideoAdaptation> kept_sets;
  for (size_t a = 0; a < adaptations.size(); ++a) {
    auto& set = adaptations[a];
    std::vector<tracks::video::VideoRepresenation> kept;
    for (size_t r = 0; r < set.representations.size(); ++r) {
      auto& rep = set.representations[r];
      // The verdicts go by original position, which holds because set.representations is replaced
      // only after this loop.
      if (!rejected[a][r]) {
        kept.push_back(std::move(rep));
        continue;
      }
      if (!removed.empty()) removed += "; ";
      removed += fmt::format("{}x{} {} ({} kbps)", rep.width, rep.height, rep.codecs, rep.bandwidth / 1000);
    }
    set.representations = std::move(kept);
    // An adaptation that lost all its representations is dropped; the others keep their order.
    if (!set.representations.empty()) kept_sets.push_back(std::move(set));
  }
  adaptations = std::move(kept_sets);
  QM_INFO(kTarget, "[support] removed {} video representation(s) this device's decoder cannot play ({} probe, {} ms): {}",
          rejected_count, kProbeName, elapsed_ms, removed);
}

void prune_video(std::vector<tracks::video::VideoAdaptation>& adaptations) {
  // Lives for this one call and opens the device lazily, so a list without HEVC never touches the
  // driver.
  Probe probe;
  // The pipeline configures the decoder for HEVC only (from the hvcC record),
  // so an H.264 representation would pass the driver and then fail every run:
  // it is a "no" here, and stays only when nothing else is left.
  prune_video_with(adaptations, [&probe](const VideoNeed& need) {
    return need.hevc ? probe.supports(need) : ProbeAnswer::No;
  });
}

void clear_cache_for_tests() {
  std::lock_guard lock(cache_m);
  // The next definite answer from Probe::supports creates the map again.
  cache.reset();
}

size_t cache_size_for_tests() {
  std::lock_guard lock(cache_m);
  return cache ? cache->size() : 0;
}

}  // namespace player::support::native
