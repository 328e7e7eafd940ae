// Names of representations for menus, events and the bitrate filter.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "parsers/vtt/cue.h"
#include "tracks/audio.h"
#include "tracks/text.h"
#include "tracks/video.h"

namespace player::tracks {
namespace {

// The prefix test serves both callers: codec_short passes the first four characters, dv_profile
// the whole codec string.
bool dv_codec(std::string_view c) { return c.starts_with("dvh1") || c.starts_with("dvhe") || c.starts_with("dvav"); }

// Height alone picks the name, tested from the tallest down, so each limit is a lower bound: 1600
// lines read "1440p" and 360 read "360p". Width shows up just when the height is 0, as in
// "1920x0".
std::string resolution(uint32_t width, uint32_t height) {
  if (height >= 2160) return "4K";
  if (height >= 1440) return "1440p";
  if (height >= 1080) return "1080p";
  if (height >= 720) return "720p";
  if (height >= 480) return "480p";
  if (height >= 1) return fmt::format("{}p", height);
  return fmt::format("{}x{}", width, height);
}

}  // namespace

namespace video {

// The view points at a literal or into codecs, so it must not outlive this representation or a
// change to that string. Unrecognised codecs come back whole.
std::string_view VideoRepresenation::codec_short() const {
  std::string_view c = codecs;
  if (c.size() < 4) return c;
  std::string_view four = c.substr(0, 4);
  if (four == "hev1" || four == "hvc1") return "HEVC";
  if (four == "avc1" || four == "avc3") return "H.264";
  if (four == "av01") return "AV1";
  if (four == "vp09") return "VP9";
  if (dv_codec(four)) return "Dolby Vision";
  return c;
}

std::string VideoRepresenation::label() const {
  // The second field of an HEVC codec string is the profile, and 2 is Main 10. Dolby Vision drops
  // the mark because the range suffix already sets it apart.
  bool ten_bit = (codecs.starts_with("hvc1.2") || codecs.starts_with("hev1.2")) && !dolby_vision;
  const char* range = dolby_vision ? " · DV" : hdr ? " · HDR10" : "";
  // Tenths in integers: every tie (2,250,000) rounds up, which a double cannot promise.
  uint64_t tenths = bandwidth / 100'000 + (bandwidth % 100'000 >= 50'000 ? 1 : 0);
  // 2,250,000 bit/s gives 22 tenths plus 1 for the remainder of 50,000, printed as "2.3 Mbps".
  return fmt::format("{} {}{} · {}.{} Mbps{}", resolution(width, height), codec_short(), ten_bit ? " 10-bit" : "",
                     tenths / 10, tenths % 10, range);
}

// Reads the number between the first and second dots: "dvh1.08.07" yields "08", hence 8. A codec
// outside the Dolby Vision family, a missing dot or an empty field gives nullopt.
std::optional<uint8_t> VideoRepresenation::dv_profile() const {
  if (!dv_codec(codecs)) return std::nullopt;
  size_t dot = codecs.find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string_view field = std::string_view(codecs).substr(dot + 1);
  field = field.substr(0, field.find('.'));
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  unsigned v = 0;
  for (char ch : field) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(ch - '0');
    // Checked after each digit, so v stays below 2,560 however long the field is and the final
    // cast loses nothing. "256" is refused at its third digit.
    if (v > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

}  // namespace video

namespace audio {

// The exact AAC names come before the "mp4a" prefix, which would otherwise take "mp4a.40.5" and
// lose the HE mark.
std::string_view AudioRepresentation::codec_short() const {
  std::string_view c = codecs;
  if (c.size() < 4) return c;
  if (c == "mp4a.40.2") return "AAC";
  if (c == "mp4a.40.5") return "AAC-HE";
  if (c.starts_with("mp4a")) return "AAC";
  if (c == "ec-3") return "DDP";
  if (c == "ac-3") return "DD";
  if (c.starts_with("opus")) return "Opus";
  return c;
}

std::string AudioRepresentation::label() const {
  std::string codec = atmos ? fmt::format("{} Atmos", codec_short()) : std::string(codec_short());
  // Integer rounding, halves away from zero: exact for every 64-bit bandwidth.
  uint64_t kbps = bandwidth / 1000 + (bandwidth % 1000 >= 500 ? 1 : 0);
  // An unknown channel count drops the leading field instead of guessing a layout.
  if (!channels) return fmt::format("{} · {} kbps", codec, kbps);
  std::string ch;
  switch (*channels) {
    case 1: ch = "Mono"; break;
    case 2: ch = "2.0"; break;
    case 6: ch = "5.1"; break;
    case 8: ch = "7.1"; break;
    default: ch = fmt::format("{}ch", *channels);
  }
  return fmt::format("{} · {} · {} kbps", ch, codec, kbps);
}

}  // namespace audio
namespace text {
namespace {

// Changes ASCII letters alone, so the result doesn't depend on the locale and UTF-8 bytes pass
// through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

bool TextRepresenation::is_ass() const {
  std::string c = lower(codecs), m = lower(mime_type);
  return c == "ass" || c == "ssa" || m == "text/x-ssa" || m == "text/x-ass" || m == "application/x-ssa" ||
         m == "application/x-ass";
}

bool TextRepresenation::is_webvtt() const {
  return codecs.starts_with("wvtt") || mime_type == "text/vtt" || mime_type == "application/x-mpegurl";
}

// ASS is tested first, so an "ass" codec wins over a text/vtt MIME type. The fallback is a view
// into this object's own strings and is empty when both are.
std::string_view TextRepresenation::codec_short() const {
  if (is_ass()) return "ASS";
  if (codecs.starts_with("wvtt") || mime_type == "text/vtt") return "WebVTT";
  if (codecs.starts_with("stpp") || codecs.starts_with("ttml") || mime_type.find("ttml") != std::string::npos)
    return "TTML";
  return codecs.empty() ? std::string_view(mime_type) : std::string_view(codecs);
}

std::string TextRepresenation::label() const {
  if (sideloaded_cues) return fmt::format("{} · {} cues", codec_short(), sideloaded_cues->size());
  // Halves away from zero; saturating for bandwidths past 2^64 kbps (none).
  double kbps = std::round(static_cast<double>(bandwidth) / 1000.0);
  // The comparison must precede the cast, since converting a double of 2^64 or more to uint64_t is
  // undefined.
  uint64_t k = kbps >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(kbps);
  // Below 500 bit/s, an unset 0 included, the rate rounds to 0 and is left out.
  if (k == 0) return std::string(codec_short());
  return fmt::format("{} · {} kbps", codec_short(), k);
}

bool TextAdaptation::is_forced() const {
  return std::any_of(roles.begin(), roles.end(),
                     [](const std::string& r) { return r == "forced-subtitle" || r == "forced_subtitle"; });
}

}  // namespace text
}  // namespace player::tracks
