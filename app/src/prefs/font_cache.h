// The application's side of the subtitle-font disk cache: the folder in the
// per-user cache directory, the limit the settings page sets (0: no disk
// cache), the prune at start-up and after a limit change, the clear button,
// and the size text the page shows.
//
// Threads: dir, dir_for and format_size anywhere; size_bytes, prune_app_cache
// and clear block on the file system (run them in the blocking pool);
// push_font_cache_size on the runtime, its window write on the event loop.
// Log target "quellmont_desktop::font_cache".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "rt/task.h"
#include "storage/app_state.h"
#include "storage/prune.h"
#include "utils/result.h"
#include "window/app_window.h"

namespace font_cache {

inline constexpr std::uint32_t kDefaultLimitMb = 500;
inline constexpr std::chrono::seconds kMaxAge{7'776'000};  // 90 days

using Blocking = boost::asio::thread_pool::executor_type;

// "subtitle-fonts" in the cache directory, created with its parents.
player::Result<std::filesystem::path> dir();
// None for 0; else dir(), or none after the warning "subtitle font cache off: …".
std::optional<std::filesystem::path> dir_for(std::uint32_t mb);
// Bytes of the regular files directly in the folder, whatever their names;
// 0 when it cannot be made or listed. Links are not followed.
std::uint64_t size_bytes();
// Prunes the folder to `mb` MiB and 90 days and logs the outcome.
void prune_app_cache(std::uint32_t mb);
// Removes every cached font (and temporary files older than an hour).
void clear();
// The limit of a state already loaded at start-up: 500 when absent or when
// the load failed.
std::uint32_t saved_font_cache_mb(const player::Result<AppState>& loaded);
// "{n} kB" below 1 MiB (rounded up), else MiB with one decimal and " MB";
// with `cs` a decimal comma.
std::string format_size(std::uint64_t bytes, bool cs);
// A page limit as stored: negative values are 0.
std::uint32_t limit_from_page(std::int32_t mb);

// Measures the folder in the blocking pool and sets font_cache_size in the
// language the window shows at that moment.
player::rt::Task<void> push_font_cache_size(ui::WeakWindow window, Blocking blocking);

}  // namespace font_cache
