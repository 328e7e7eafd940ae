/*
 * Trims one cache folder in two passes. The directory walk deletes stale temporary files on the
 * spot and gathers the cache files in a list. That list is sorted newest first, and a running byte
 * total then decides file by file what stays. Failures are not returned as errors: a folder that
 * cannot be opened gives an all-zero report.
 */
#include "storage/prune.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace font_cache {

namespace {

using Nanos = __int128;

struct Cached {
  std::filesystem::path path;
  std::uint64_t bytes;
  Nanos mtime;
};

// Widened before multiplying: 10,000,000,000 s is 10^19 ns, more than a signed 64-bit integer
// holds.
Nanos to_nanos(const timespec& t) { return Nanos(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Age in seconds; a time in the future is age 0.
Nanos age_of(Nanos now, Nanos mtime) { return now > mtime ? now - mtime : 0; }

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string debug(const PruneReport& r) {
  return fmt::format("PruneReport {{ kept_files: {}, kept_bytes: {}, removed_files: {}, removed_bytes: {} }}",
                     r.kept_files, r.kept_bytes, r.removed_files, r.removed_bytes);
}

PruneReport prune_ext(const std::filesystem::path& dir, std::string_view ext, std::uint64_t max_bytes,
                      std::chrono::seconds max_age) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const Nanos now = to_nanos(ts);
  const Nanos hour = Nanos(3600) * 1'000'000'000;
  const Nanos limit = Nanos(max_age.count()) * 1'000'000'000;
  PruneReport report;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return report;
  std::vector<Cached> files;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped, not judged by its target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const Nanos mtime = to_nanos(st.st_mtim);
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    std::string_view e = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
    // Treated as no extension, so even one beginning with "tmp" is not deleted as temporary.
    if (!valid_utf8(e)) e = {};
    const auto bytes = static_cast<std::uint64_t>(st.st_size);
    if (e == ext) {
      files.push_back({path, bytes, mtime});
    } else if (e.size() >= 3 && e.starts_with("tmp") && age_of(now, mtime) > hour) {
      std::error_code rm;
      if (std::filesystem::remove(path, rm)) {
        ++report.removed_files;
        report.removed_bytes += bytes;
      }
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const Cached& a, const Cached& b) { return a.mtime > b.mtime; });
  std::uint64_t total = 0;
  for (const auto& f : files) {
    // A file that does not fit does not end the loop: with a limit of 100 and sizes 60, 50, 30,
    // the 50 would make 110 and goes, while the 30 makes 90 and stays.
    if (total + f.bytes <= max_bytes && age_of(now, f.mtime) <= limit) {
      ++report.kept_files;
      total += f.bytes;
      continue;
    }
    std::error_code rm;
    if (std::filesystem::remove(f.path, rm)) {
      ++report.removed_files;
      report.removed_bytes += f.bytes;
    } else {
      ++report.kept_files;
      // Still on disk, so its size leaves less room for the older files after it.
      total += f.bytes;
    }
  }
  report.kept_bytes = total;
  return report;
}

}  // namespace font_cache
