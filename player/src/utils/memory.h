// How the process gives freed memory back to the system. glibc's allocator
// otherwise keeps what it once reserved: an arena per thread that ever
// allocated (64 MiB reserved each), and once a large block is freed its mmap
// threshold rises, so later picture and media buffers come from the arenas
// and fragment them. Bounded arenas and a fixed threshold below the smallest
// picture (0.2 MB) keep pictures and a page's larger blocks in mappings of
// their own, unmapped on free; a trim at the end of a page or a playback
// hands back the whole pages the arenas hold free.
#pragma once

#include <cstdint>
#include <string>

namespace player::memory {

inline constexpr int kMaxArenas = 4;
inline constexpr int kMmapThresholdBytes = 64 << 10;

// At the program's start, before any other thread runs.
void settle_allocator();

// Returns the arenas' free pages to the system; at most once per
// kTrimEveryMs, later calls inside that time do nothing. Takes a few
// milliseconds on a large heap: not for a frame's path.
void trim();
inline constexpr int64_t kTrimEveryMs = 2000;

// The allocator's own account: bytes reserved from the system, of them in
// use, and the arenas; `resident` is what of the reserve is really in memory
// (pages trimmed back stay reserved but are not resident), so what the
// allocator keeps without using it is `resident - in_use`.
struct AllocatorFigures {
  uint64_t taken = 0;
  uint64_t in_use = 0;
  uint64_t mmapped = 0;  // large blocks in mappings of their own, all in use
  uint64_t resident = 0;
  uint32_t arenas = 0;
  uint64_t kept_unused() const { return resident > in_use ? resident - in_use : 0; }
};
AllocatorFigures allocator_figures();
// The same from malloc_info's XML text (exposed for tests); no `resident`.
AllocatorFigures parse_malloc_info(const std::string& xml);
// glibc's arena heaps in /proc/self/smaps text, the main heap and the
// others' 64 MiB aligned reserves: the bytes mapped readable and of them
// resident (exposed for tests).
struct ArenaPages {
  uint64_t mapped = 0;
  uint64_t resident = 0;
};
ArenaPages arena_pages(const std::string& smaps);

}  // namespace player::memory
