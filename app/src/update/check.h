// The update checks: once 20 s after start, hourly (held back in 60 s steps
// while the player page is open), and on the settings button. A check reads
// the signed feed, downloads a newer release into the staging folder and
// keeps it as the back end's pending update; the window's update_* values
// show its progress. Log target "quellmont_desktop::update".
//
// Threads: the tasks run on the runtime; every window change is posted to
// the event loop. `Backend::update_checking` (atomic exchange) keeps two
// checks from overlapping; the pending update is read and written under its
// plain lock only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "backend/backend.h"
#include "net/balancer.h"
#include "rt/task.h"
#include "update/feed.h"
#include "update/signature.h"
#include "window/app_window.h"

namespace update {

// What a check needs besides the back end; tests replace the parts.
struct Updater {
  backend::BackendPtr backend;
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool::executor_type blocking;
  balancer::Balancer mirror_balancer;        // the list goes through the host balancer
  player::net::ClientPtr client;             // feed and packages (https only)
  std::function<std::string()> feed_url;     // config::update_feed
  std::optional<PublicKey> key;              // none: updates unavailable
  Version current;
  std::function<player::Result<std::filesystem::path>()> installed;  // installed_build
  std::filesystem::path staging;
  // The timers of the two start-up tasks.
  std::function<player::rt::Task<void>(std::chrono::steady_clock::duration)> sleep;
};
using UpdaterPtr = std::shared_ptr<Updater>;

// Posted to the event loop; nothing when the window has gone.
void set_update_status(const ui::WeakWindow& win, std::string text, bool ready);
void set_update_busy(const ui::WeakWindow& win, bool busy, double progress);
// True while the player page is shown, and when the window cannot answer.
player::rt::Task<bool> player_open(ui::WeakWindow win);

player::rt::Task<void> do_update_check(UpdaterPtr u, ui::WeakWindow win, bool manual);
player::rt::Task<void> initial_update_check(UpdaterPtr u, ui::WeakWindow win);
player::rt::Task<void> hourly_update_check(UpdaterPtr u, ui::WeakWindow win);

// The status texts, English or Czech.
std::string checking_text(bool cs);
std::string downloading_text(bool cs, const std::string& version);
std::string ready_text(bool cs, const std::string& version);
std::string up_to_date_text(bool cs);

// Where a check failed: "updates unavailable (not an installed build): {}",
// "update check: {}", "update download: {}", or their Czech forms; {} is
// the cause as the framework gave it.
enum class CheckStage : std::uint8_t { Unavailable, Check, Download };
std::string failure_text(CheckStage stage, std::string_view cause, bool cs);

}  // namespace update
