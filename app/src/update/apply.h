// Installing a staged release: the apply handler prepares the new file
// beside the running AppImage (copied under a temporary name, synced,
// checked again against the signed entry, mode 0755) and closes the window;
// the normal shutdown then saves position, volume and mute, drains the
// progress reports and releases the lock, and only after that start-up's
// `run` swaps the file in (one rename) and starts it detached, without
// arguments. A failure before the window closes is logged ("apply update:
// {}", target "quellmont_desktop") and the program keeps running.
//
// Threads: the handler runs on the event loop, the copy and checks on the
// blocking pool; the swap request is a process-wide slot (mutex).
#pragma once

#include <filesystem>
#include <cstddef>
#include <optional>
#include <string_view>

#include "backend/backend.h"
#include "update/check.h"
#include "update/signature.h"
#include "utils/result.h"
#include "window/app_window.h"

namespace update {

struct SwapPlan {
  std::filesystem::path prepared;  // the checked copy beside the target
  std::filesystem::path target;    // the AppImage in use
};

// Blocking: copies `pending`'s staged file beside `appimage` and checks the
// copy's size, SHA-256 and signature. `stale` is set when the staged file is
// missing or no longer matches its entry (the pending update is then void).
player::Result<SwapPlan> prepare_swap(const backend::PendingUpdate& pending, const std::filesystem::path& appimage,
                                      const PublicKey& key, bool& stale);

// Renames the prepared file over the target and starts the target detached
// with no arguments; a failed rename is logged and the old file started.
// Returns the started process id, or the error of starting it.
player::Result<int> finish_swap(const SwapPlan& plan);

// A name the copy beside `appimage_name` takes: ".{name}.{16 hex}.new"
// (lower-case hex), exactly.
bool is_prepared_copy_name(std::string_view name, std::string_view appimage_name);
// Start-up, blocking: removes the copies an install killed between the copy
// and the swap left beside `appimage`: files of exactly that name that are
// regular files of this user; nothing else, never the AppImage. How many.
std::size_t remove_prepared_leftovers(const std::filesystem::path& appimage);

// The slot start-up reads after the shutdown.
void request_swap(SwapPlan plan);
std::optional<SwapPlan> take_swap_request();

// The apply_update handler: with a pending update, prepares the swap and
// on success closes the window.
void on_apply_update(const UpdaterPtr& u, ui::AppWindow& window);

}  // namespace update
