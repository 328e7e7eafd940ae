// Subtitle fonts named by a track's font downloads: fetched at most four at
// a time and kept in a disk cache, one "{key}.font" file per URL (the key is
// the SHA-256 of the URL cut at its first "?" or "#", so no URL text reaches
// a path and signed URLs share one file). Without a cache directory nothing
// touches the disk. File work runs on the blocking pool and is awaited; the
// cache keeps no state in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "manifest/scanners.h"
#include "net/http.h"
#include "rt/task.h"
#include "utils/result.h"

namespace player::net {
class HttpClient;
}

namespace player::font_cache {

// Bodies past this are not fonts: the download fails and a cached file this
// large is treated as not a font.
inline constexpr uint64_t kMaxFontBytes = 64ull << 20;

using FontResult = Result<net::Bytes>;

// One result per download, in list order; at most four fetches started and
// not yet collected, so the fifth starts once the first is collected.
rt::Task<std::vector<FontResult>> fetch_fonts(std::vector<manifest::FontDownload> fonts,
                                              std::shared_ptr<net::HttpClient> client,
                                              std::optional<std::filesystem::path> dir,
                                              boost::asio::thread_pool::executor_type blocking);

// The cache first (when dir is set), else a download that is stored when it
// has a font signature.
rt::Task<FontResult> fetch_font(std::string url, std::shared_ptr<net::HttpClient> client,
                                std::optional<std::filesystem::path> dir,
                                boost::asio::thread_pool::executor_type blocking);

// 64 lower-case hex digits.
std::string cache_key(std::string_view url);
// The URL without query and fragment, for logs.
std::string_view strip_query(std::string_view url);
// TrueType, OpenType/CFF, Apple TrueType, collection, WOFF or WOFF2.
bool has_font_signature(std::span<const uint8_t> bytes);

namespace disk {

std::filesystem::path path_for(const std::filesystem::path& dir, std::string_view url);
// The file's bytes when it holds a font (its modification time refreshed);
// else nothing, and a file without a font signature is deleted. Blocking.
std::optional<std::vector<uint8_t>> load(const std::filesystem::path& path);
// The unfinished file of the n-th store of `path` by this process:
// "{key}.tmp{pid}_{n}", one extension, so a cache prune knows it as
// temporary and removes what a crash leaves behind.
std::filesystem::path temp_path(const std::filesystem::path& path, uint64_t n);
// Directory created, bytes written to temp_path (exclusive, fsynced),
// renamed over the final name. Blocking.
Result<bool> store(const std::filesystem::path& dir, const std::filesystem::path& path,
                   std::span<const uint8_t> bytes);

}  // namespace disk
}  // namespace player::font_cache
