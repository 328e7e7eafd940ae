/*
 * Answers picture requests from a folder with one subfolder per size. image_file_path turns the
 * request path into a file, trying the exact name first and then, through variant_of, one of a few
 * shared pictures. The handler takes the type from sniff_type and passes the file on as a slice,
 * so the picture is not loaded into memory here.
 */
#include "image_routes.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "media_routes.h"

namespace localsvc::server {

namespace {

constexpr std::array<std::string_view, 5> kSizes = {"w185", "w300", "w342", "w780", "w1280"};

bool regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The catalogue's picture names: one kind letter, digits, an extension.
std::optional<std::string> variant_of(std::string_view name) {
  if (name.size() < 3 || std::string_view("mbspc").find(name[0]) == std::string_view::npos) return std::nullopt;
  std::size_t i = 1;
  // At most 18 digits are read, so n cannot overflow. With more, the next character is a digit
  // instead of the dot and the name is refused.
  unsigned long long n = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i < 19) n = n * 10 + static_cast<unsigned>(name[i++] - '0');
  if (i == 1 || i >= name.size() || name[i] != '.') return std::nullopt;
  static constexpr std::array<std::string_view, 3> kExt = {"png", "jpg", "webp"};
  // The remainder picks both the number and the extension: "m1234.webp" has 1234 % 3 = 1 and
  // becomes "m1.jpg".
  auto v = n % 3;
  return std::string(1, name[0]) + std::to_string(v) + "." + std::string(kExt[v]);
}

std::string_view sniff_type(const std::string& path) {
  unsigned char head[12] = {};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "application/octet-stream";
  auto n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  // The count read is tested before the bytes, so a file shorter than its signature is not
  // matched.
  if (n >= 8 && head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G') return "image/png";
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return "image/jpeg";
  if (n >= 12 && std::string_view(reinterpret_cast<char*>(head), 4) == "RIFF" &&
      std::string_view(reinterpret_cast<char*>(head) + 8, 4) == "WEBP")
    return "image/webp";
  return "text/html; charset=utf-8";
}

}  // namespace

std::optional<std::string> image_file_path(std::string_view dir, std::string_view rest) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto size = rest.substr(0, slash);
  bool known = false;
  for (auto s : kSizes) known = known || s == size;
  if (!known) return std::nullopt;
  auto exact = media_file_path(dir, rest);
  if (!exact) return std::nullopt;
  if (regular_file(*exact)) return exact;
  auto name = percent_decode(rest.substr(slash + 1));
  // An escaped %2F turns into a slash only in decoding, so the decoded name is the one to check.
  if (!name || name->find('/') != std::string::npos) return std::nullopt;
  auto variant = variant_of(*name);
  if (!variant) return std::nullopt;
  // The size equals one of kSizes and the name was built by variant_of, so no other request text
  // enters this path.
  std::string p = std::string(dir) + "/" + std::string(size) + "/" + *variant;
  if (!regular_file(p)) return std::nullopt;
  return p;
}

void register_image_routes(Router& router, ImageOptions options) {
  router.add_prefix("GET", "/img/", SyncHandler([options](const Request& req) -> Response {
    auto path = image_file_path(options.dir, std::string_view(req.path).substr(5));
    if (!path) return text_response(404, "not found\n");
    struct stat st {};
    // The file can vanish between the lookup and this call, which also supplies the length to
    // send.
    if (::stat(path->c_str(), &st) != 0) return text_response(404, "not found\n");
    Response r;
    r.header("Content-Type", std::string(sniff_type(*path)));
    r.file = FileSlice{*path, 0, static_cast<uint64_t>(st.st_size)};
    return r;
  }));
}

}  // namespace localsvc::server
