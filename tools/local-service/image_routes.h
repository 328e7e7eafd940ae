// The service's pictures: GET /img/{size}/{name} from scripts/gen-images'
// folder. A name that is a file of the size's folder is that file; a
// catalogue name {kind}{digits}.{ext} (kind m, b, s, p or c) is the variant
// {kind}{n % 3} of the folder (PNG, JPEG or WebP, whatever the name's
// extension says); anything else, an unknown size and a path that would
// leave the folder are 404. Content-Type follows the content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "router.h"

namespace localsvc::server {

struct ImageOptions {
  std::string dir;  // holds w185/, w300/, w342/, w780/, w1280/
};

void register_image_routes(Router& router, ImageOptions options);

// The file answering the path after "/img/", or nullopt for a 404.
std::optional<std::string> image_file_path(std::string_view dir, std::string_view rest);

}  // namespace localsvc::server
