// Timers for tasks. Both throw operation_aborted when the task is cancelled.
#pragma once

#include <chrono>

#include "rt/task.h"

namespace player::rt {

Task<void> sleep(std::chrono::steady_clock::duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point t);

}  // namespace player::rt
