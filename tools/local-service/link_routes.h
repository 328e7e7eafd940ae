// The service's media link lookup: GET /api/Link/{id}/{ref} resolves a media
// link reference "{id}:{ref}" to a media URL on this service.
//
// The table comes from "links.json" in the media folder (written by
// scripts/gen-media): {"41:title-a-cs-aac": "title/a_cs_aac.mp4", ...}, paths
// relative to the media folder. Read once when the routes are registered.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "router.h"

namespace localsvc::server {

struct LinkOptions {
  std::string media_dir;
  std::string media_prefix = "/media/";
};

using LinkTable = std::map<std::string, std::string>;

// The table of "links.json" in `media_dir`; empty when the file is missing or
// unreadable (logged to stderr).
LinkTable load_link_table(const std::string& media_dir);

// The "{id}:{ref}" key of a lookup path after "/api/Link/", or nullopt when
// the path is not "{decimal id}/{percent-encoded ref}".
std::optional<std::string> link_key(std::string_view rest);

void register_link_routes(Router& router, LinkOptions options);

}  // namespace localsvc::server
