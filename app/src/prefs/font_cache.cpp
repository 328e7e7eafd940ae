/*
 * Finds, measures and trims the on-disk folder of subtitle fonts, and formats its size for the
 * window. The operations on disk get the folder from one helper, and without it they report no
 * cache or zero, or do nothing. Pruning and clearing go through the same call, limited to the
 * "font" extension, while measuring counts every regular file directly in the folder.
 */
#include "utils/log.h"

#include "prefs/font_cache.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "rt/blocking.h"
#include "shell/dirs.h"

namespace font_cache {

namespace {

constexpr const char* kTarget = "quellmont_desktop::font_cache";
constexpr std::uint64_t kMiB = 1'048'576;

}  // namespace

player::Result<std::filesystem::path> dir() {
  QM_TRY(std::filesystem::path base, dirs::cache_dir());
  std::filesystem::path folder = base / "subtitle-fonts";
  QM_TRY_STATUS(dirs::create_dirs(folder));
  return folder;
}

std::optional<std::filesystem::path> dir_for(std::uint32_t mb) {
  // A limit of 0 turns the cache off, before the folder is even created.
  if (mb == 0) return std::nullopt;
  auto folder = dir();
  if (!folder) {
    QM_WARN(kTarget, "subtitle font cache off: {}", folder.error().full());
    return std::nullopt;
  }
  return std::move(folder).value();
}

std::uint64_t size_bytes() {
  auto folder = dir();
  if (!folder) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(*folder, ec), end;
  if (ec) return 0;
  std::uint64_t total = 0;
  // The error-code forms keep iteration from throwing on a file system error; the total so far is
  // returned.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // lstat does not follow links, so a link is not counted as its target; a file that has just
    // vanished is skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

void prune_app_cache(std::uint32_t mb) {
  auto folder = dir();
  if (!folder) {
    QM_WARN(kTarget, "subtitle font cache: no folder: {}", folder.error().full());
    return;
  }
  const PruneReport r = prune_ext(*folder, "font", std::uint64_t{mb} * kMiB, kMaxAge);
  if (r.removed_files > 0) {
    QM_INFO(kTarget, "subtitle font cache: removed {} files ({} kB), kept {} ({} kB)", r.removed_files,
            r.removed_bytes / 1024, r.kept_files, r.kept_bytes / 1024);
  } else {
    QM_DEBUG(kTarget, "subtitle font cache: {} files, {} kB", r.kept_files, r.kept_bytes / 1024);
  }
}

void clear() {
  auto folder = dir();
  if (!folder) return;
  const PruneReport r = prune_ext(*folder, "font", 0, std::chrono::seconds(0));
  QM_INFO(kTarget, "subtitle font cache: cleared {} files ({} kB)", r.removed_files, r.removed_bytes / 1024);
}

std::uint32_t saved_font_cache_mb(const player::Result<AppState>& loaded) {
  // Only unreadable preferences or a missing value give the default; a saved 0 stays 0.
  if (!loaded) return kDefaultLimitMb;
  return loaded->subtitle_font_cache_mb.value_or(kDefaultLimitMb);
}

std::string format_size(std::uint64_t bytes, bool cs) {
  // Kilobytes round up, so one byte shows as "1 kB"; 1,572,864 bytes show as "1.5 MB", or "1,5 MB"
  // in Czech.
  std::string text = bytes < kMiB ? fmt::format("{} kB", bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0))
                                  : fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  if (cs) std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

// A plain cast would turn -1 into a limit of over four billion.
std::uint32_t limit_from_page(std::int32_t mb) { return mb < 0 ? 0 : static_cast<std::uint32_t>(mb); }

player::rt::Task<void> push_font_cache_size(ui::WeakWindow window, Blocking blocking) {
  std::uint64_t bytes = 0;
  try {
    // The folder walk runs through run_blocking so that the coroutine waits without blocking its
    // thread; an exception shows as size 0.
    auto measuring = player::rt::run_blocking(blocking, [] { return size_bytes(); });
    bytes = co_await std::move(measuring);
  } catch (const std::exception&) {
    bytes = 0;
  }
  // Formatting waits for the posted call because the language is read from the window.
  window.post([bytes](ui::AppWindow& w) { w.set_font_cache_size(format_size(bytes, w.i18n().is_cs())); });
}

}  // namespace font_cache
