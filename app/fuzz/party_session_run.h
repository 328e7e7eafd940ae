// Runs one session task to its end. Its own unit, built without the function
// sanitizer: clang cannot lay out that check for asio's coroutine launch code.
#pragma once

#include "rt/task.h"
#include "utils/result.h"

void fuzz_run(player::rt::Task<player::Status> task);
