// A small persistent pool for row bands of the CPU compositor, shared by
// every render lane. Work is offered, never owed: the caller runs any band no
// worker has claimed yet, so a busy or missing pool only costs parallelism.
#pragma once

#include <functional>
#include <span>

namespace player::renderers::subtitle::ass {

// Runs every job exactly once and returns when all have finished; job 0 runs
// on the calling thread. At most 3 pool threads exist per process.
void run_bands(std::span<const std::function<void()>> jobs);

}  // namespace player::renderers::subtitle::ass
