// How the process gives freed memory back to the system. glibc's allocator
// otherwise keeps what it once reserved: an arena per thread that ever
// allocated (64 MiB reserved each), and once a large block is freed its mmap
// threshold rises, so later picture and media buffers come from the arenas
// and fragment them. Bounded arenas and a fixed threshold keep large buffers
// in mappings of their own, unmapped on free; a trim at the end of a page or
// a playback hands back what the arenas hold free.
#pragma once

#include <cstdint>
#include <string>

namespace player::memory {

inline constexpr int kMaxArenas = 4;
inline constexpr int kMmapThresholdBytes = 256 << 10;

// At the program's start, before any other thread runs.
void settle_allocator();

// Returns the arenas' free pages to the system; at most once per
// kTrimEveryMs, later calls inside that time do nothing. Takes a few
// milliseconds on a large heap: not for a frame's path.
void trim();
inline constexpr int64_t kTrimEveryMs = 2000;

// The allocator's own account (malloc_info): bytes reserved from the
// system, of them in use, and the arenas.
struct AllocatorFigures {
  uint64_t taken = 0;
  uint64_t in_use = 0;
  uint32_t arenas = 0;
};
AllocatorFigures allocator_figures();
// The same from malloc_info's XML text (exposed for tests).
AllocatorFigures parse_malloc_info(const std::string& xml);

}  // namespace player::memory
