/*
 * Sorts request URLs and builds, checks and shortens the strings around them. classify() cuts a
 * URL down with path_part() and last_segment() and lets parse_link_ref() decide whether the
 * remainder is a link reference; log_form() uses the same steps, so what is routed as a reference
 * on the API origin is also shortened in logs. Functions returning a string_view, and the rest
 * inside a LinkRef, point into the caller's text, which must outlive them. Nothing here keeps
 * state between calls.
 */
#include "playback/link_urls.h"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "api/models/api_models_fields.h"

namespace playback::urls {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes an optional sign and at least one digit, so a lone "-" gives nothing. "-12" is read as 12
// and negated at the end.
std::optional<std::int32_t> parse_id(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    // Tested after each digit, so v cannot overflow 64 bits however long the text is. The extra 1
    // lets 2147483648 through for the negative case; without a minus sign the range check below
    // refuses it.
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Just the text is lowered, so prefix has to be given in lower case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

constexpr std::string_view kEllipsis = "…";

}  // namespace

std::optional<LinkRef> parse_link_ref(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  auto id = parse_id(text.substr(0, colon));
  if (!id) return std::nullopt;
  return LinkRef{*id, text.substr(colon + 1)};
}

std::string link_key(std::int32_t id, std::string_view rest) { return fmt::format("{}:{}", id, rest); }

std::string_view origin_of(std::string_view base_url) {
  auto scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto slash = base_url.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? base_url : base_url.substr(0, slash);
}

std::string_view path_part(std::string_view url) {
  url = url.substr(0, url.find('?'));
  return url.substr(0, url.find('#'));
}

Classified classify(std::string_view url, std::string_view origin) {
  if (url.find("://") == std::string_view::npos) {
    if (auto ref = parse_link_ref(url)) return {Route::Link, *ref};
    return {};
  }
  // The "/" right after the origin is required because a longer host name or port can begin with
  // the same characters. A URL equal to the bare origin passes unchanged too.
  if (origin.empty() || url.size() <= origin.size() || !url.starts_with(origin) || url[origin.size()] != '/') return {};
  if (auto ref = parse_link_ref(last_segment(path_part(url)))) return {Route::Link, *ref};
  return {Route::Api, {}};
}

bool wants_manifest_query(std::string_view url) {
  std::string_view path = path_part(url);
  std::array<std::string_view, 3> tail;  // last, middle, third from the end
  // Segments are taken from the end: "/manifest/movie/42" gives "42", "movie", "manifest". A
  // trailing slash makes the last one empty, which is refused below.
  for (auto& seg : tail) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    seg = path.substr(slash + 1);
    path = path.substr(0, slash);
  }
  if (tail[2] != "manifest" || tail[0].empty()) return false;
  for (char c : tail[0])
    if (!is_digit(c)) return false;
  return true;
}

std::string with_manifest_query(std::string_view url, bool switching, bool hdr) {
  // Without a fragment, hash is npos and head is the whole URL. A "?" inside the fragment does not
  // count as a query, because just head is searched for one.
  auto hash = url.find('#');
  std::string_view head = url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  const char* join = head.find('?') == std::string_view::npos ? "?" : "&";
  return fmt::format("{}{}switching={}&hdr={}&dolbyVision=false{}", head, join, switching, hdr, fragment);
}

std::string log_form(std::string_view url) {
  std::string_view cut = path_part(url);
  if (cut.find("://") == std::string_view::npos) {
    // "7:abc" becomes "7:…", which parses as a reference again and gives the same text on a second
    // pass.
    if (auto ref = parse_link_ref(cut)) return fmt::format("{}:{}", ref->id, kEllipsis);
    return std::string(cut);
  }
  std::string_view seg = last_segment(cut);
  if (auto ref = parse_link_ref(seg)) {
    std::string_view head = cut.substr(0, cut.size() - seg.size());
    return fmt::format("{}{}:{}", head, ref->id, kEllipsis);
  }
  return std::string(cut);
}

std::string redact_ref(std::string_view text, std::int32_t id, std::string_view rest) {
  std::string out(text);
  if (rest.empty()) return out;
  // The lookup path carries the reference in the form path_segment() gives it, so that form is
  // searched for here and the plain key form in the next step.
  replace_all(out, fmt::format("Link/{}/{}", id, api::path_segment(rest)), fmt::format("Link/{}/{}", id, kEllipsis));
  replace_all(out, link_key(id, rest), fmt::format("{}:{}", id, kEllipsis));
  return out;
}

bool is_fetchable_link(std::string_view link, bool allow_http) {
  // The bytes are read as unsigned so that those from 0x80 up are not taken for negative values
  // and refused as control bytes.
  for (unsigned char c : link)
    if (c <= 0x20 || c == 0x7f) return false;
  std::size_t skip = 0;
  if (iequals_prefix(link, "https://")) {
    skip = 8;
  } else if (allow_http && iequals_prefix(link, "http://")) {
    skip = 7;
  } else {
    return false;
  }
  std::string_view authority = link.substr(skip);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information ends at the last "@" of the authority. With nothing but a port behind it, as
  // in "user@:443", the host comes out empty and the link is refused.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host contains colons itself, so it is cut at "]" and not at the first ":".
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

player::Result<std::string> checked_title_kind(std::string_view kind) {
  bool ok = !kind.empty() && kind.size() <= 32;
  for (char c : kind) ok = ok && c >= 'a' && c <= 'z';
  if (!ok) return player::Err(player::Error("unsupported title kind"));
  return std::string(kind);
}

player::Result<std::string> manifest_url(std::string_view base_url, std::string_view kind, std::int32_t id) {
  // base_url is joined without a separator, so it has to end with "/".
  QM_TRY(std::string k, checked_title_kind(kind));
  return fmt::format("{}manifest/{}/{}", base_url, k, id);
}

}  // namespace playback::urls
