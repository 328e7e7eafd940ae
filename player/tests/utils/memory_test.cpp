// The allocator's policy: pictures decoded on one thread and freed on
// another go back to the system instead of staying reserved in the arenas.
#include "utils/memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace player::memory {
namespace {

// A sanitizer's allocator stands in for glibc's: its blocks are not in the
// arenas these tests look at.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif

TEST(Memory, MallocInfoTotalsAreReadAfterTheLastHeap) {
  const std::string xml = R"(<malloc version="1">
<heap nr="0"><sizes></sizes><total type="fast" count="0" size="0"/><total type="rest" count="3" size="5000"/>
<system type="current" size="90000"/></heap>
<heap nr="1"><total type="rest" count="1" size="1000"/><system type="current" size="10000"/></heap>
<total type="fast" count="2" size="96"/>
<total type="rest" count="4" size="6000"/>
<total type="mmap" count="2" size="4000000"/>
<system type="current" size="100000"/>
<system type="max" size="120000"/>
</malloc>)";
  const auto f = parse_malloc_info(xml);
  EXPECT_EQ(f.arenas, 2u);
  EXPECT_EQ(f.taken, 4'100'000u);
  EXPECT_EQ(f.in_use, 4'100'000u - 6096u);
  EXPECT_EQ(parse_malloc_info("").taken, 0u);
}

// What of the arenas is really in memory: the main heap and the other
// arenas' aligned 64 MiB reserves count; a thread's stack, a file, a mapping
// that only happens to start on the alignment and a lone large block do not.
TEST(Memory, ArenaHeapsAreFoundInSmaps) {
  const std::string smaps = R"(55d0a0000000-55d0a0021000 r--p 00000000 fe:00 1234                       /usr/bin/quellmont
Size:                132 kB
Rss:                 132 kB
55d0a1000000-55d0a9000000 rw-p 00000000 00:00 0                          [heap]
Size:             131072 kB
Rss:              100000 kB
VmFlags: rd wr mr mw me ac
7f0004000000-7f0006000000 rw-p 00000000 00:00 0 
Size:              32768 kB
Rss:               20000 kB
7f0006000000-7f0008000000 ---p 00000000 00:00 0 
Size:              32768 kB
Rss:                   0 kB
7f0008000000-7f000c000000 rw-p 00000000 00:00 0 
Size:              65536 kB
Rss:                3000 kB
7f000c000000-7f000c800000 rw-p 00000000 00:00 0 
Size:               8192 kB
Rss:                 500 kB
7f000c800000-7f000c900000 ---p 00000000 00:00 0 
Size:               1024 kB
Rss:                   0 kB
7f0010000000-7f0010400000 rw-p 00000000 00:00 0 
Size:               4096 kB
Rss:                4096 kB
7f0010400000-7f0010401000 r--p 00000000 fe:00 99                         /usr/lib/libx.so
Size:                  4 kB
Rss:                   4 kB
7f0011200000-7f0011a01000 rw-p 00000000 00:00 0 
Size:               8196 kB
Rss:                  16 kB
)";
  const auto pages = arena_pages(smaps);
  EXPECT_EQ(pages.resident, (100000ull + 20000 + 3000) * 1024);
  EXPECT_EQ(pages.mapped, (131072ull + 32768 + 65536) * 1024);
  EXPECT_EQ(arena_pages("").mapped, 0u);
}

// Pages a trim gave back stay in the arena's reserve but leave memory: the
// figure of what the allocator keeps counts them out, in the main heap and
// in another thread's arena alike.
TEST(Memory, PagesTrimmedBackAreReservedButNotKept) {
  if (!kGlibcAllocator) GTEST_SKIP() << "not glibc's allocator";
  settle_allocator();
  constexpr size_t kBlocks = 600;
  auto fill_and_free = [] {
    std::vector<void*> blocks(kBlocks, nullptr);
    std::vector<std::unique_ptr<char[]>> stay;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks[i] = std::malloc(40'000);
      std::memset(blocks[i], 1, 40'000);
      stay.push_back(std::make_unique<char[]>(64));
    }
    for (void* b : blocks) std::free(b);
    return stay;
  };
  auto here = fill_and_free();
  std::vector<std::unique_ptr<char[]>> there;
  std::thread([&] { there = fill_and_free(); }).join();
  (void)::malloc_trim(0);
  const auto f = allocator_figures();
  EXPECT_GT(f.taken - f.in_use, 32u << 20) << "in use " << (f.in_use >> 20) << " MiB of " << (f.taken >> 20);
  EXPECT_LT(f.kept_unused(), 8u << 20) << "resident " << (f.resident >> 20) << " MiB, in use " << (f.in_use >> 20)
                                       << " MiB of " << (f.taken >> 20) << " (" << f.arenas << " arenas)";
}

// Posters and backdrops of 0.2 to 3.7 MB decoded on pool threads, among
// small allocations that stay, then all freed from another thread and
// trimmed: what the allocator keeps without using it stays small.
TEST(Memory, PicturesFreedOnAnotherThreadGoBackToTheSystem) {
  settle_allocator();
  // A large block freed first: glibc would raise its mmap threshold past it.
  void* first = std::malloc(3'800'000);
  asm volatile("" : : "r"(first) : "memory");
  std::free(first);
  constexpr size_t kPictures = 240;
  std::vector<void*> pictures(kPictures, nullptr);
  std::vector<std::unique_ptr<char[]>> small;
  std::vector<std::thread> decoders;
  std::vector<std::vector<std::unique_ptr<char[]>>> kept(4);
  for (size_t t = 0; t < 4; ++t) {
    decoders.emplace_back([&, t] {
      for (size_t i = t; i < kPictures; i += 4) {
        const size_t size = 200'000 + (i * 7919 % 35) * 100'000;
        pictures[i] = std::malloc(size);
        std::memset(pictures[i], static_cast<int>(i), size);
        asm volatile("" : : "r"(pictures[i]) : "memory");
        kept[t].push_back(std::make_unique<char[]>(512));  // what a decode leaves behind
      }
    });
  }
  for (auto& d : decoders) d.join();
  const uint64_t in_use_before = allocator_figures().in_use;
  std::thread([&] {
    for (void* p : pictures) std::free(p);
  }).join();
  (void)::malloc_trim(0);
  const auto after = allocator_figures();
  const uint64_t unused = after.taken - after.in_use;
  EXPECT_LT(unused, 64u << 20) << "taken " << (after.taken >> 20) << " MiB, in use " << (after.in_use >> 20)
                               << " MiB (" << after.arenas << " arenas), before the frees " << (in_use_before >> 20)
                               << " MiB in use";
  EXPECT_LE(after.arenas, static_cast<uint32_t>(kMaxArenas));
}

// Small pictures and a page's larger blocks (0.1 to 0.25 MB) freed among
// allocations that stay: without a trim their pages leave the process at
// once, not kept in an arena between the blocks that stay.
TEST(Memory, PictureSizedBlocksReturnTheirPagesWhenFreed) {
  if (!kGlibcAllocator) GTEST_SKIP() << "not glibc's allocator";
  settle_allocator();
  constexpr size_t kBlocks = 300;
  std::vector<void*> blocks(kBlocks, nullptr);
  std::vector<std::unique_ptr<char[]>> stay;
  std::thread([&] {
    for (size_t i = 0; i < kBlocks; ++i) {
      const size_t size = 100'000 + (i * 7919 % 16) * 10'000;
      blocks[i] = std::malloc(size);
      std::memset(blocks[i], static_cast<int>(i), size);
      asm volatile("" : : "r"(blocks[i]) : "memory");
      stay.push_back(std::make_unique<char[]>(2048));
    }
  }).join();
  const uint64_t resident_before = allocator_figures().resident;
  std::thread([&] {
    for (void* b : blocks) std::free(b);
  }).join();
  const auto after = allocator_figures();
  EXPECT_LT(after.kept_unused(), 8u << 20) << "resident " << (after.resident >> 20) << " MiB (before the frees "
                                           << (resident_before >> 20) << "), in use " << (after.in_use >> 20)
                                           << " MiB";
  EXPECT_LT(after.resident + (32u << 20), resident_before);
}

}  // namespace
}  // namespace player::memory
