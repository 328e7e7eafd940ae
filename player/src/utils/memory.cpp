#include "utils/memory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace player::memory {

void settle_allocator() {
  (void)::mallopt(M_ARENA_MAX, kMaxArenas);
  // Setting it also ends glibc's raising of it on every large free.
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
}

namespace {

using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);

// jemalloc's control, when it is the process's malloc.
Mallctl jemalloc_ctl() {
  static const auto ctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  return ctl;
}

}  // namespace

void trim() {
  static std::atomic<int64_t> last_ms{INT64_MIN / 2};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t seen = last_ms.load();
  if (now - seen < kTrimEveryMs || !last_ms.compare_exchange_strong(seen, now)) return;
  if (const Mallctl ctl = jemalloc_ctl())
    (void)ctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  else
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
  f.mmapped = mmap_bytes;
  return f;
}

ArenaPages arena_pages(const std::string& smaps) {
  // A heap of an arena other than the main one is a reserve of 64 MiB at
  // an address aligned to it, made readable as it grows: its first mapping
  // starts on the alignment and, with the unreadable rest after it, ends
  // on the next one.
  constexpr uint64_t kHeapMax = 64ull << 20;
  struct Mapping {
    uint64_t start, end;
    bool heap, anon_rw, anon_none;
    uint64_t rss_kib;
  };
  std::vector<Mapping> maps;
  size_t at = 0;
  while (at < smaps.size()) {
    size_t eol = smaps.find('\n', at);
    if (eol == std::string::npos) eol = smaps.size();
    const std::string_view l(smaps.data() + at, eol - at);
    at = eol + 1;
    if (l.starts_with("Rss:")) {
      if (!maps.empty()) maps.back().rss_kib = std::strtoull(std::string(l.substr(4)).c_str(), nullptr, 10);
      continue;
    }
    // "start-end perms offset dev inode [path]"; a field line has a ':' in
    // its first word and no '-'.
    const size_t dash = l.find('-'), space = l.find(' ');
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) continue;
    char* tail = nullptr;
    const std::string head(l.substr(0, space));
    const uint64_t start = std::strtoull(head.c_str(), &tail, 16);
    if (!tail || *tail != '-') continue;
    const uint64_t end = std::strtoull(tail + 1, nullptr, 16);
    const std::string_view perms = l.substr(space + 1, 4);
    // The path is what follows the inode, the sixth field.
    size_t f = space, fields = 1;
    while (fields < 5 && f != std::string_view::npos) {
      f = l.find_first_not_of(' ', f);
      f = f == std::string_view::npos ? f : l.find(' ', f);
      ++fields;
    }
    const size_t path_at = f == std::string_view::npos ? f : l.find_first_not_of(' ', f);
    const std::string_view path = path_at == std::string_view::npos ? std::string_view{} : l.substr(path_at);
    maps.push_back({start, end, path == "[heap]", path.empty() && perms == "rw-p", path.empty() && perms == "---p", 0});
  }
  ArenaPages pages;
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    bool arena = m.heap;
    if (!arena && m.anon_rw && m.start % kHeapMax == 0 && m.end - m.start <= kHeapMax) {
      const bool whole = m.end - m.start == kHeapMax;
      const bool rest = i + 1 < maps.size() && maps[i + 1].anon_none && maps[i + 1].start == m.end &&
                        maps[i + 1].end == m.start + kHeapMax;
      arena = whole || rest;
    }
    if (!arena) continue;
    pages.mapped += m.end - m.start;
    pages.resident += m.rss_kib * 1024;
  }
  return pages;
}

namespace {

std::string read_all(const char* path) {
  std::string text;
  FILE* in = std::fopen(path, "re");
  if (!in) return text;
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) text.append(chunk, n);
  std::fclose(in);
  return text;
}

template <class T>
T jemalloc_stat(Mallctl ctl, const char* name) {
  T v{};
  size_t len = sizeof v;
  return ctl(name, &v, &len, nullptr, 0) == 0 ? v : T{};
}

AllocatorFigures jemalloc_figures(Mallctl ctl) {
  uint64_t epoch = 1;
  size_t len = sizeof epoch;
  (void)ctl("epoch", &epoch, &len, &epoch, len);
  AllocatorFigures f;
  f.taken = jemalloc_stat<size_t>(ctl, "stats.mapped");
  f.in_use = jemalloc_stat<size_t>(ctl, "stats.allocated");
  f.resident = jemalloc_stat<size_t>(ctl, "stats.resident");
  f.arenas = jemalloc_stat<unsigned>(ctl, "arenas.narenas");
  return f;
}

}  // namespace

AllocatorFigures allocator_figures() {
  if (const Mallctl ctl = jemalloc_ctl()) return jemalloc_figures(ctl);
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = ::open_memstream(&buf, &len);
  if (!out) return {};
  (void)::malloc_info(0, out);
  std::fclose(out);
  std::string xml(buf, len);
  std::free(buf);
  AllocatorFigures f = parse_malloc_info(xml);
  // Large blocks are mapped alone and in use: resident as far as touched.
  // A heap not told apart from its neighbours (merged with a mapping next
  // to it) would hide pages: then all of the reserve counts as resident.
  const ArenaPages pages = arena_pages(read_all("/proc/self/smaps"));
  const uint64_t reserve = f.taken - f.mmapped;
  f.resident = pages.mapped + (1u << 20) >= reserve ? pages.resident + f.mmapped : f.taken;
  return f;
}

}  // namespace player::memory
