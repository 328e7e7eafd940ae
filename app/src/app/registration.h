// The registration table: every window and party callback and every task
// start-up starts with them, in the order they are registered, with the
// subsystem whose handler it is. A row this build does not wire stays without
// a handler (firing it does nothing) until its subsystem registers it here:
// no handler pretends to work.
//
// Thread: register_handlers on the main thread, before the event loop runs.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "backend/backend.h"
#include "prefs/pref_writer.h"
#include "rt/join_handle.h"
#include "window/app_window.h"

namespace startup {

struct Registration {
  std::string_view row;        // "1" … "51", "P1" … "P10"
  std::string_view name;       // the callback's name; for a task, what it does
  enum class Kind { Window, Party, Task } kind;
  std::string_view subsystem;  // whose handler it is
  bool wired;                  // registered (or started) by this build
};

// The rows in registration order.
std::span<const Registration> registration_table();

struct Wiring {
  backend::BackendPtr backend;
  boost::asio::any_io_executor executor;  // the runtime's
  // The runtime's blocking pool; without it the preference rows stay unwired.
  std::optional<boost::asio::thread_pool::executor_type> blocking;
  std::shared_ptr<prefs_io::PrefWriter> prefs;       // the stored preferences' writer; empty: a new one
};

// The tasks register_handlers started that run for the life of the process;
// shutdown aborts and joins them while the runtime still runs.
struct StartedTasks {
  std::vector<player::rt::JoinHandle<void>> tasks;
};

// Registers every wired row's handler and starts every wired task (the heads-
// up-display rows excepted: start-up registers those with the refresher).
StartedTasks register_handlers(ui::AppWindow& window, const Wiring& wiring);

}  // namespace startup
