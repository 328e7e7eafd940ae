/*
 * Serves files from a folder over GET. The handler turns the rest of the URL path into a file
 * path, checks with stat that it is a regular file, and lets the range decision choose between the
 * whole file, a slice and a 416. The response carries a file slice (path, offset, length) and not
 * the bytes, so nothing is read here.
 */
#include "media_routes.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "byte_range.h"

namespace localsvc::server {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the '%': "%41" has size 3 and passes, while "%4" gives 2 >= 2 and
    // is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> media_file_path(std::string_view dir, std::string_view url_rest) {
  auto decoded = percent_decode(url_rest);
  if (!decoded || decoded->empty()) return std::nullopt;
  // The checks run on the decoded text, so "%2e%2e" is caught as ".." and "%2F" splits segments
  // like a plain slash.
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos)
    return std::nullopt;
  if (decoded->front() == '/') return std::nullopt;
  // Every segment must be a plain name.
  std::string_view rest = *decoded;
  // "a/b.mp4" passes as "a" and "b.mp4"; "a//b" has an empty segment and is refused.
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return std::nullopt;  // trailing slash: a folder
  }
  std::string path(dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += *decoded;
  return path;
}

// The text after the last dot decides, and case counts: "a.b.mp4" is video/mp4, while "A.MP4" gets
// the fallback type.
std::string_view content_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  auto ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ext == "mpd") return "application/dash+xml";
  if (ext == "mp4" || ext == "m4s" || ext == "m4v" || ext == "cmfv") return "video/mp4";
  if (ext == "m4a" || ext == "cmfa") return "audio/mp4";
  if (ext == "vtt") return "text/vtt";
  if (ext == "ass" || ext == "ssa" || ext == "srt") return "text/plain; charset=utf-8";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "xml") return "application/xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "ttf") return "font/ttf";
  if (ext == "otf") return "font/otf";
  return "application/octet-stream";
}

void register_media_routes(Router& router, MediaOptions options) {
  std::string prefix = options.prefix;
  router.add_prefix("GET", prefix, SyncHandler([options](const Request& req) -> Response {
    // Relies on the router calling this just for paths that start with the prefix; substr throws
    // on a shorter path.
    auto path = media_file_path(options.dir, std::string_view(req.path).substr(options.prefix.size()));
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return text_response(404, "not found\n");
    const auto size = static_cast<uint64_t>(st.st_size);
    Response r;
    r.header("Content-Type", std::string(content_type_for(*path)));
    r.header("Accept-Ranges", "bytes");
    auto decision = req.ignore_range ? RangeDecision{} : decide_range(req.header("Range"), size);
    switch (decision.verdict) {
      case RangeVerdict::Full:
        r.status = 200;
        r.file = FileSlice{*path, 0, size};
        break;
      case RangeVerdict::Partial:
        r.status = 206;
        // The end position is inclusive, hence the minus one: first 100 and length 50 of a
        // 1000-byte file give "bytes 100-149/1000".
        r.header("Content-Range", fmt::format("bytes {}-{}/{}", decision.range.first,
                                              decision.range.first + decision.range.length - 1, size));
        r.file = FileSlice{*path, decision.range.first, decision.range.length};
        break;
      case RangeVerdict::Unsatisfiable:
        r.status = 416;
        r.header("Content-Range", fmt::format("bytes */{}", size));
        break;
    }
    return r;
  }));
}

}  // namespace localsvc::server
