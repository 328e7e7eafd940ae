// Finding and ending the tasks still running when a runtime shuts down.
//
// The io_context destroys what waits on it (timers, sockets, posted
// handlers), but a task parked in one of this module's primitives is held
// only by that primitive: when the primitive belongs to something the task
// itself keeps alive, nothing ever frees either. cancel_running_tasks()
// aborts such tasks while the runtime still runs, so they unwind normally.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "rt/join_handle.h"
#include "rt/runtime.h"

namespace player::rt {

namespace detail {
// Spawned tasks of `ctx` not yet finished.
std::vector<std::shared_ptr<JoinStateBase>> live_tasks(const boost::asio::execution_context& ctx);
}  // namespace detail

// Aborts every spawned task of `rt` still running, and those their unwinding
// spawns, and waits until all have finished or `limit` has passed. Returns
// how many were still running then. Call from outside the runtime, once
// nothing new should start.
std::size_t cancel_running_tasks(Runtime& rt, std::chrono::milliseconds limit);

}  // namespace player::rt
