// Start-up's rows of the self-update: the delayed and the hourly check
// tasks and the check_updates / apply_update callbacks. Main thread, before
// the event loop runs.
#pragma once

#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "backend/backend.h"
#include "rt/join_handle.h"
#include "update/check.h"
#include "window/app_window.h"

namespace update {

// The run's Updater: the build's key and version, the feed from the
// configuration, packages over an https-only client on the back end's
// network context, the staging folder in the cache folder.
UpdaterPtr make_updater(backend::BackendPtr b, boost::asio::any_io_executor ex,
                        boost::asio::thread_pool::executor_type blocking);

// Registers both callbacks and starts both tasks (returned for the shutdown).
std::vector<player::rt::JoinHandle<void>> register_update_handlers(ui::AppWindow& window, const UpdaterPtr& u);

}  // namespace update
