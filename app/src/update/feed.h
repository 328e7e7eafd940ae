// The signed release feed and the mirror list: readers, the version order,
// the file-name rule and the URLs formed from them. Pure functions over
// outside input (strict JSON, bounded sizes); any thread.
//
// Feed: {"releases":[{"version","file","size","sha256","sig"}]}. Every entry
// must carry all five; one bad entry refuses the whole feed. `sig` is the
// Ed25519 signature (base64) over `statement(entry)`, checked with
// signature.h before anything is downloaded; the statement carries the hash
// in lower case whatever case the feed wrote it in.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace update {

inline constexpr std::uint64_t kMaxFeedBytes = 1ull << 20;
inline constexpr std::uint64_t kMaxMirrorBytes = 64ull << 10;
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;
inline constexpr std::size_t kMaxFileName = 128;

// Three decimal parts without leading zeros ("0.3.21"); compared as numbers.
struct Version {
  std::uint32_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
  std::string text() const;
};
std::optional<Version> parse_version(std::string_view text);

// [A-Za-z0-9._-]{1,128}, not starting with ".": never a path, never hidden.
bool valid_file_name(std::string_view name);

struct Release {
  Version version;
  std::string file;
  std::uint64_t size = 0;      // 1 to kMaxPackageBytes
  std::string sha256;          // 64 lower-case hex digits
  std::vector<std::uint8_t> sig;  // 64 bytes
};

// The feed body; errors name the entry and the field.
player::Result<std::vector<Release>> read_feed(std::string_view body);

// The text the release key signs for one entry.
std::string statement(const Release& r);

// The highest release newer than `current`; none when nothing is newer.
std::optional<Release> newest_after(const std::vector<Release>& releases, const Version& current);

struct Mirror {
  std::string base;                // https URL, trailing "/" removed
  std::vector<std::string> files;  // compared exactly with a release's file
  bool holds(std::string_view file) const;
};

// The mirror-list body: an object with "base" (https) and optional "files".
player::Result<Mirror> read_mirror(std::string_view body);

// "https://" (ASCII case ignored) followed by a host.
bool is_https(std::string_view url);
// Removes every trailing "/".
std::string_view trim_slashes(std::string_view url);
// "{base}/releases.linux.json", the list "{base}/mirror.{channel}.json" and
// a package "{base}/{percent-encoded file}", each with the base's trailing
// "/" removed first.
std::string feed_json_url(std::string_view feed_url);
std::string mirror_list_url(std::string_view feed_url, std::string_view channel);
std::string file_url(std::string_view base, std::string_view file);

// Lower-case hex of bytes; equality of hex texts ignoring ASCII case.
std::string to_hex(const std::uint8_t* data, std::size_t n);
bool hex_equal(std::string_view a, std::string_view b);

}  // namespace update
