#include "manifest/mpd.h"

#include <algorithm>

#include "manifest/text_util.h"
#include "utils/log.h"

namespace player::manifest {

std::optional<uint32_t> parse_numeric_id(std::string_view id) {
  auto v = parse_plain_unsigned(id, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

namespace {

std::string derive_content_type(const AdaptationSet& set) {
  std::string_view mime;
  if (set.mime_type) mime = *set.mime_type;
  else if (!set.representations.empty()) mime = set.representations.front().mime_type;
  std::string_view major = mime.substr(0, mime.find('/'));
  if (major == "video" || major == "audio" || major == "text") return std::string(major);
  if (mime.find("ttml") != std::string_view::npos || mime.find("vtt") != std::string_view::npos)
    return "text";
  return "";
}

}  // namespace

void MPD::normalize() {
  for (auto& period : periods) {
    for (auto& set : period.adaptation_sets) {
      for (auto& rep : set.representations) {
        if (rep.mime_type.empty() && set.mime_type) rep.mime_type = *set.mime_type;
        if (!rep.codecs) rep.codecs = set.codecs;
      }
      if (set.content_type.empty()) set.content_type = derive_content_type(set);
    }
  }

  std::optional<uint32_t> largest;
  for (const auto& period : periods)
    for (const auto& set : period.adaptation_sets)
      for (const auto& rep : set.representations)
        if (auto n = parse_numeric_id(rep.id)) largest = std::max(largest.value_or(0), *n);

  // Saturates at UINT32_MAX: from there every further non-numeric id gets one less.
  uint32_t counter = largest ? (*largest == UINT32_MAX ? UINT32_MAX : *largest + 1) : 0;
  for (auto& period : periods) {
    for (auto& set : period.adaptation_sets) {
      for (auto& rep : set.representations) {
        if (auto n = parse_numeric_id(rep.id)) {
          rep.numeric_id = *n;
        } else if (counter == UINT32_MAX) {
          rep.numeric_id = UINT32_MAX - 1;
        } else {
          rep.numeric_id = counter++;
        }
      }
    }
  }
}

Result<Manifest> Manifest::from_content(std::string content) {
  auto mpd = read_mpd(content);
  if (!mpd) {
    QM_ERROR("player::manifest", "Failed to parse MPD: {}", mpd.error());
    return Err(Error("Failed to parse MPD"));
  }
  Manifest m{std::move(content), std::move(mpd).value()};
  m.mpd.normalize();
  return m;
}

std::optional<std::string> utf8_error(std::string_view b) {
  size_t i = 0, n = b.size();
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(b[k]) & 0xC0) == 0x80; };
  while (i < n) {
    auto c = static_cast<unsigned char>(b[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    size_t k = 1;
    for (; k < len; ++k) {
      if (!cont(i + k)) break;
      cp = (cp << 6) | (static_cast<unsigned char>(b[i + k]) & 0x3F);
    }
    bool bad = k < len || (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    if (bad) {
      if (k < len && i + k >= n)
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", std::max<size_t>(k, 1), i);
    }
    i += len;
  }
  return std::nullopt;
}

Result<Manifest> Manifest::from_download(std::string_view body) {
  if (auto e = utf8_error(body))
    return Err(Error(fmt::format("response not utf-8: {}", *e)).context("manifest download"));
  return from_content(std::string(body));
}

}  // namespace player::manifest
