// URL rules of the player's requests: media link references ("{id}:{ref}"),
// the service API origin, the manifest query, the log form of URLs, the
// check of a resolved media link and the kind segment of a manifest path.
//
// Pure functions without Qt or the service clients (the fuzz targets build
// this file alone); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace playback::urls {

// A media link reference: a decimal id that fits int32 (optional sign, at
// least one digit, leading zeros allowed), ":" and a non-empty rest.
struct LinkRef {
  std::int32_t id = 0;
  std::string_view rest;  // everything after the first ":"
  friend bool operator==(const LinkRef&, const LinkRef&) = default;
};
std::optional<LinkRef> parse_link_ref(std::string_view text);
// "{id}:{rest}" with the id in plain decimal, so "007:x" and "7:x" meet.
std::string link_key(std::int32_t id, std::string_view rest);

// "scheme://authority" of base_url (up to the "/" after the authority);
// empty when base_url has no "://".
std::string_view origin_of(std::string_view base_url);

enum class Route : std::uint8_t { Link, Api, Pass };
struct Classified {
  Route route = Route::Pass;
  LinkRef link;  // Route::Link only; views into the classified URL
};
// A URL without "://" that is a link reference → Link; a URL beginning
// byte for byte with origin + "/" → Link when its last path segment is a
// link reference, else Api; anything else Pass. An empty origin matches
// nothing.
Classified classify(std::string_view url, std::string_view origin);

// The URL before its first "?", and that before its first "#".
std::string_view path_part(std::string_view url);

// Whether the path's third segment from the end is "manifest" and its last
// one non-empty ASCII digits.
bool wants_manifest_query(std::string_view url);
// url with "switching={}&hdr={}&dolbyVision=false" added to its query
// ("?" or "&" as needed), before any "#fragment".
std::string with_manifest_query(std::string_view url, bool switching, bool hdr);

// The URL as log lines show it: cut at the first "?" or "#", and a link
// reference (bare, or as the last path segment) written "{id}:…".
// Idempotent.
std::string log_form(std::string_view url);
// text with the reference of id/rest written "{id}:…" (key form) and
// "Link/{id}/…" (lookup path form), for failure texts.
std::string redact_ref(std::string_view text, std::int32_t id, std::string_view rest);

// A resolved media link the player may fetch: absolute "https://" ("http://"
// too with allow_http; scheme in any ASCII case) with a non-empty host, and
// no space or control byte anywhere.
bool is_fetchable_link(std::string_view link, bool allow_http);

// A title kind that may go raw into "manifest/{kind}/{id}": "movie",
// "episode", "show", or any other 1 to 32 ASCII lower-case letters (the
// watch party may name kinds this build does not know). Anything else fails
// with "unsupported title kind" (no "..", "/", "?" or encoded bytes can
// reach a token-bearing path).
player::Result<std::string> checked_title_kind(std::string_view kind);
// base_url + "manifest/{kind}/{id}" with the kind checked as above.
player::Result<std::string> manifest_url(std::string_view base_url, std::string_view kind, std::int32_t id);

}  // namespace playback::urls
