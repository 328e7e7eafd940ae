// Static files from a folder under a path prefix, with single byte ranges.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "router.h"

namespace localsvc::server {

struct MediaOptions {
  std::string dir;              // the folder served
  std::string prefix = "/media/";  // URL path prefix, with both slashes
};

// GET (and HEAD) under the prefix: 200 with the whole file, 206 with
// Content-Range for one satisfiable range, 416 with "bytes */size" for an
// unsatisfiable one; 404 for anything that is not a regular file inside the
// folder ("..", NUL and the like are refused, never followed).
void register_media_routes(Router& router, MediaOptions options);

// The file path below `dir` named by a URL path after the prefix
// (percent-decoded), or nullopt when it would leave the folder.
std::optional<std::string> media_file_path(std::string_view dir, std::string_view url_rest);
std::string_view content_type_for(std::string_view file_name);
// %XX decoding; nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view s);

}  // namespace localsvc::server
