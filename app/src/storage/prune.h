// The prune of a flat disk-cache folder (subtitle fonts, pictures): leftover
// temporary files older than an hour go, cache files of one extension older
// than the age limit go, and of the rest the newest stay while their sizes
// fit the byte limit. Other files are left alone. Files are never opened.
// Blocking; run off the UI thread and the runtime's workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace font_cache {

struct PruneReport {
  std::uint64_t kept_files = 0;
  std::uint64_t kept_bytes = 0;
  std::uint64_t removed_files = 0;
  std::uint64_t removed_bytes = 0;
  friend bool operator==(const PruneReport&, const PruneReport&) = default;
};

// "PruneReport { kept_files: 1, kept_bytes: 2, removed_files: 3, removed_bytes: 4 }".
std::string debug(const PruneReport& r);

// `ext` without its dot, compared case-sensitively; a temporary file is one
// whose extension starts with "tmp" (3 characters at least). A failed delete
// counts the file as kept (cache files) or not at all (temporary files).
PruneReport prune_ext(const std::filesystem::path& dir, std::string_view ext, std::uint64_t max_bytes,
                      std::chrono::seconds max_age);

}  // namespace font_cache
