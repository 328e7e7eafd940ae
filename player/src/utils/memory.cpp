#include "utils/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace player::memory {

void settle_allocator() {
  (void)::mallopt(M_ARENA_MAX, kMaxArenas);
  // Setting it also ends glibc's raising of it on every large free.
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
}

void trim() {
  static std::atomic<int64_t> last_ms{INT64_MIN / 2};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t seen = last_ms.load();
  if (now - seen < kTrimEveryMs || !last_ms.compare_exchange_strong(seen, now)) return;
  (void)::malloc_trim(0);
}

namespace {

// The value of `attr="..."` in `tag`, 0 if absent.
uint64_t attr(const char* tag, const char* name) {
  const std::string key = std::string(name) + "=\"";
  const char* at = std::strstr(tag, key.c_str());
  return at ? std::strtoull(at + key.size(), nullptr, 10) : 0;
}

}  // namespace

AllocatorFigures parse_malloc_info(const std::string& xml) {
  // The totals follow the last </heap>: <system type="current" size=...>
  // is what the arenas reserved, <total type="mmap" size=...> the large
  // blocks mapped alone; free space is <total type="fast"|"rest" size=...>.
  AllocatorFigures f;
  const auto last_heap = xml.rfind("</heap>");
  const std::string tail = last_heap == std::string::npos ? xml : xml.substr(last_heap);
  uint64_t free_bytes = 0, mmap_bytes = 0, current = 0;
  for (size_t at = tail.find('<'); at != std::string::npos; at = tail.find('<', at + 1)) {
    const size_t end = tail.find('>', at);
    if (end == std::string::npos) break;
    const std::string tag = tail.substr(at, end - at);
    if (tag.starts_with("<total ")) {
      if (tag.find("type=\"fast\"") != std::string::npos || tag.find("type=\"rest\"") != std::string::npos)
        free_bytes += attr(tag.c_str(), "size");
      else if (tag.find("type=\"mmap\"") != std::string::npos)
        mmap_bytes += attr(tag.c_str(), "size");
    } else if (tag.starts_with("<system ") && tag.find("type=\"current\"") != std::string::npos) {
      current += attr(tag.c_str(), "size");
    }
  }
  for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++f.arenas;
  f.taken = current + mmap_bytes;
  f.in_use = f.taken > free_bytes ? f.taken - free_bytes : 0;
  return f;
}

AllocatorFigures allocator_figures() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = ::open_memstream(&buf, &len);
  if (!out) return {};
  (void)::malloc_info(0, out);
  std::fclose(out);
  std::string xml(buf, len);
  std::free(buf);
  return parse_malloc_info(xml);
}

}  // namespace player::memory
