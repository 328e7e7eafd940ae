/*
 * Turns the bytes of the feed and of the mirror list into checked values, picks the release to
 * offer and forms the signed text and the URLs. read_feed passes each entry through read_release,
 * and the later steps lean on what that enforces: statement on the normalised version, file name
 * and hash, the download on a size above 0. Bad input comes back as an error or an empty optional,
 * and no state is kept between calls.
 */
#include "update/feed.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "utils/base64.h"
#include "utils/json.h"

namespace update {

namespace json = player::json;
using player::Err;
using player::Error;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One decimal part: "0" or digits without a leading zero, at most 9 digits.
std::optional<std::uint32_t> version_part(std::string_view s) {
  // Nine digits reach at most 999999999, which fits 32 bits, so the sum below cannot overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  // Refusing "01" leaves one spelling for each version, so Version::text() gives back exactly the
  // text that was parsed, and statement() uses that text.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

player::Result<Release> read_release(const json::Value& v) {
  json::ObjectReader o(v, "a release entry");
  QM_TRY(std::string version, o.required<std::string>("version"));
  auto parsed = parse_version(version);
  if (!parsed) return Err(Error(fmt::format("version {} is not three decimal parts", json::debug_quote(version))));
  QM_TRY(std::string file, o.required<std::string>("file"));
  if (!valid_file_name(file)) return Err(Error(fmt::format("file name {} is not allowed", json::debug_quote(file))));
  QM_TRY(std::uint64_t size, o.required<std::uint64_t>("size"));
  if (size == 0 || size > kMaxPackageBytes)
    return Err(Error(fmt::format("size {} is outside 1 to {} bytes", size, kMaxPackageBytes)));
  QM_TRY(std::string sha, o.required<std::string>("sha256"));
  if (sha.size() != 64 || !std::all_of(sha.begin(), sha.end(), is_hex_digit))
    return Err(Error("sha256 is not 64 hexadecimal digits"));
  std::transform(sha.begin(), sha.end(), sha.begin(), lower);
  QM_TRY(std::string sig_text, o.required<std::string>("sig"));
  auto sig = player::base64::decode(sig_text);
  if (!sig.ok() || sig.value().size() != 64) return Err(Error("sig is not a base64 Ed25519 signature"));
  return Release{*parsed, std::move(file), size, std::move(sha), std::move(sig).value()};
}

}  // namespace

std::string Version::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

// Cuts one part off the front per round: "0.3.21" gives 0 and leaves "3.21", then 3 and leaves
// "21", then 21.
std::optional<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto p = version_part(text.substr(0, dot));
    if (!p) return std::nullopt;
    parts[i] = *p;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return Version{parts[0], parts[1], parts[2]};
}

// The allowed set has no line break, so a name cannot add a line to statement(), and nothing that
// file_url would have to escape. Refusing a leading dot also rules out "..".
bool valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileName || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
  });
}

// The size is checked before parsing, whatever limit the transport had. An empty list is valid and
// yields no releases; entry numbers in errors count from 1.
player::Result<std::vector<Release>> read_feed(std::string_view body) {
  if (body.size() > kMaxFeedBytes) return Err(Error(fmt::format("release feed larger than {} bytes", kMaxFeedBytes)));
  QM_TRY(json::Value doc, json::parse(body));
  json::ObjectReader top(doc, "the release feed");
  QM_TRY(json::Value list, top.required<json::Value>("releases"));
  if (!list.is_array()) return Err(json::invalid_type(list, "a list of releases"));
  std::vector<Release> out;
  const auto& entries = list.as_array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto r = read_release(entries[i]);
    if (!r.ok()) return Err(std::move(r).error().context(fmt::format("release {}", i + 1)));
    out.push_back(std::move(r).value());
  }
  return out;
}

// Must match the signed bytes exactly: a change to the field order, a separator or the final line
// break makes existing signatures fail.
std::string statement(const Release& r) {
  return fmt::format("quellmont-desktop-update/1\nlinux\n{}\n{}\n{}\n{}\n", r.version.text(), r.file, r.size, r.sha256);
}

// Feed order does not matter, and of two entries with the same version the first is kept. With
// 1.2.0 running, 1.10.0 wins over 1.9.0 because parts compare as numbers.
std::optional<Release> newest_after(const std::vector<Release>& releases, const Version& current) {
  const Release* best = nullptr;
  for (const auto& r : releases)
    if (r.version > current && (!best || r.version > best->version)) best = &r;
  if (!best) return std::nullopt;
  return *best;
}

bool Mirror::holds(std::string_view file) const { return std::find(files.begin(), files.end(), file) != files.end(); }

// Without "files" the list is empty, so holds() is false for every name and the feed is used. The
// names need no check of their own, as they are only compared with a release's file.
player::Result<Mirror> read_mirror(std::string_view body) {
  if (body.size() > kMaxMirrorBytes) return Err(Error(fmt::format("larger than {} bytes", kMaxMirrorBytes)));
  QM_TRY(json::Value doc, json::parse(body));
  json::ObjectReader o(doc, "a mirror list");
  QM_TRY(std::string base, o.required<std::string>("base"));
  // A cleartext mirror could serve anything under the feed's name.
  if (!is_https(base)) return Err(Error(fmt::format("base {} is not an https URL", json::debug_quote(base))));
  QM_TRY(auto files, o.with_default<std::vector<std::string>>("files", {}));
  return Mirror{std::string(trim_slashes(base)), std::move(files)};
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // Also refuses the bare scheme, so the read of the character after it below stays in range.
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (lower(url[i]) != scheme[i]) return false;
  char c = url[scheme.size()];
  return c != '/' && c != '?' && c != '#' && c != '@';
}

// The result points into the argument's text, which must outlive it.
std::string_view trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string feed_json_url(std::string_view feed_url) { return fmt::format("{}/releases.linux.json", trim_slashes(feed_url)); }

std::string mirror_list_url(std::string_view feed_url, std::string_view channel) {
  return fmt::format("{}/mirror.{}.json", trim_slashes(feed_url), channel);
}

// Works byte by byte, so "a b" becomes "a%20b". The unsigned type keeps bytes above 127 within the
// range std::isalnum accepts.
std::string file_url(std::string_view base, std::string_view file) {
  std::string out(trim_slashes(base));
  out += '/';
  for (unsigned char c : file) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: 175 gives 10 and 15, written "af".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

bool hex_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace update
