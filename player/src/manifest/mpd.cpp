/*
 * Turns manifest text into a parsed and normalised MPD. Downloaded bytes are first checked as
 * UTF-8, then parsed, and normalisation fills in inherited fields, missing content types and
 * numeric representation ids.
 */
#include "manifest/mpd.h"

#include <algorithm>

#include "manifest/text_util.h"
#include "utils/log.h"
#include "utils/utf8.h"

namespace player::manifest {

std::optional<uint32_t> parse_numeric_id(std::string_view id) {
  auto v = parse_plain_unsigned(id, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

namespace {

// The set's own MIME type decides, else that of its first representation. "application/ttml+xml"
// has no usable major type but counts as text by its subtype; "application/mp4" gives an empty
// string.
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
        // A representation's own value wins; the set's only fills a gap.
        if (rep.mime_type.empty() && set.mime_type) rep.mime_type = *set.mime_type;
        if (!rep.codecs) rep.codecs = set.codecs;
      }
      if (set.content_type.empty()) set.content_type = derive_content_type(set);
    }
  }

  // The largest numeric id is found over all periods before any is assigned, so a generated id
  // does not collide with a numeric one further on. Ids "3", "a", "7", "b" become 3, 8, 7, 9.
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
    // The parser's detail goes to the log only; the caller gets a general error.
    QM_ERROR("player::manifest", "Failed to parse MPD: {}", mpd.error());
    return Err(Error("Failed to parse MPD"));
  }
  // The text is moved only after read_mpd() has finished with it.
  Manifest m{std::move(content), std::move(mpd).value()};
  m.mpd.normalize();
  return m;
}

std::optional<std::string> utf8_error(std::string_view b) {
  size_t i = utf8::first_invalid(b);
  if (i == std::string_view::npos) return std::nullopt;
  // A sequence cut off by the end of the text is incomplete, not invalid.
  size_t len = utf8::decode_next(b, i).length;
  // Bytes from 0xC2 to 0xF4 can start a multi-byte sequence. "ab" followed by a final 0xC3 is
  // incomplete from index 2, while a final 0xFF is invalid.
  if (i + len >= b.size() && static_cast<unsigned char>(b[i]) >= 0xC2 && static_cast<unsigned char>(b[i]) <= 0xF4)
    return fmt::format("incomplete utf-8 byte sequence from index {}", i);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
}

// The check runs on the borrowed bytes, so a body that is not UTF-8 is refused before it is copied
// or parsed.
Result<Manifest> Manifest::from_download(std::string_view body) {
  if (auto e = utf8_error(body))
    return Err(Error(fmt::format("response not utf-8: {}", *e)).context("manifest download"));
  return from_content(std::string(body));
}

}  // namespace player::manifest
