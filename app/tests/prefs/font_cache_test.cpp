// The subtitle-font cache folder as the settings page and start-up use it:
// pruning by limit and age with the files a real cache holds (sparse fonts,
// leftovers of unfinished writes, foreign files, links), the size text, and a
// folder that cannot be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "player/font_cache/font_cache.h"
#include "prefs/font_cache.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// Gives each test an empty cache folder of its own by pointing XDG_CACHE_HOME at a fresh root. The
// variable belongs to the whole process and is not put back, so a test that needs the folder has
// to use this fixture.
class FontCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, the test name keeps the tests of one run apart.
    root = fs::temp_directory_path() / ("qm-font-cache-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    ::setenv("XDG_CACHE_HOME", root.c_str(), 1);
    // Has to come after the variable is set, or it would name the user's own cache. The call also
    // makes the folder, which make() relies on.
    auto d = font_cache::dir();
    ASSERT_TRUE(d) << d.error().full();
    folder = *d;
    capture.emplace();
  }
  void TearDown() override {
    capture.reset();
    fs::remove_all(root);
  }
  // A sparse file of `bytes` whose modification time lies `age` in the past
  // (negative: in the future).
  fs::path make(const std::string& name, std::uint64_t bytes, std::chrono::seconds age) {
    const fs::path p = folder / name;
    // The file is emptied and then grown by ftruncate, which leaves a hole, so even the 4 GiB font
    // takes next to no disk space.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << p;
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {now, now};
    // Entry 1 is the modification time, entry 0 the access time. A negative age is subtracted too
    // and so moves the time forward.
    times[1].tv_sec -= age.count();
    // Set after ftruncate, which itself updates the modification time.
    EXPECT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    return p;
  }
  std::string logged() { return capture->text(); }
  fs::path root, folder;
  std::optional<player::testing::LogCapture> capture;
};

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
constexpr auto kDay = hours(24);

TEST_F(FontCache, PruneKeepsWhatTheRulesKeep) {
  struct File {
    std::string name;
    std::uint64_t bytes;
    seconds age;
    bool stays;
  };
  struct Case {
    const char* what;
    std::int32_t page_limit;
    std::vector<File> files;
  };
  // Fonts are taken from newest to oldest and kept while they fit. In the first case 300 MiB fit
  // in 500, the next 300 would make 600 and go, and the last 100 make 400 and stay, so one misfit
  // does not end the pass. In the case with a future time, that font fills the 1 MiB exactly,
  // leaving no room for a single byte. In the last, a byte count held in 32 bits would overflow.
  const std::vector<Case> cases = {
      {"a font that does not fit is skipped, a smaller older one still fits",
       500,
       {{"a.font", 300 * kMiB, seconds(10), true},
        {"b.font", 300 * kMiB, seconds(20), false},
        {"c.font", 100 * kMiB, seconds(30), true}}},
      {"older than 90 days goes even far below the limit",
       500,
       {{"old.font", 10, kDay * 91, false}, {"young.font", 10, kDay * 89, true}}},
      {"temporary files go after an hour and a second, and are never counted",
       500,
       {{"k.tmp1", 10, hours(1) + seconds(1), false},
        {"k.tmp2_7", 10, minutes(59), true},
        {"k.tmp", 10, hours(2), false}}},
      {"other names are left alone",
       0,
       {{"upper.FONT", 10, kDay * 400, true},
        {"x.font.x", 10, kDay * 400, true},
        {"noext", 10, kDay * 400, true},
        {"k.tm", 10, kDay * 400, true}}},
      {"limit 0 removes every non-empty font",
       0,
       {{"a.font", 1, seconds(5), false}, {"b.font", 5 * kMiB, seconds(6), false}}},
      {"a negative page limit is 0",
       -5,
       {{"a.font", 1, seconds(5), false}}},
      {"a time in the future is age 0 and fits first",
       1,
       {{"future.font", kMiB, -kDay * 3, true}, {"now.font", 1, seconds(0), false}}},
      {"i32 max as the limit is bytes in 64 bits",
       std::numeric_limits<std::int32_t>::max(),
       {{"huge.font", 4ull << 30, seconds(1), true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files that one case keeps must not count towards the limit of the next.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const File& f : c.files) make(f.name, f.bytes, f.age);
    // The page's value is signed; limit_from_page() turns it into the limit that the prune takes,
    // with -5 becoming 0.
    font_cache::prune_app_cache(font_cache::limit_from_page(c.page_limit));
    for (const File& f : c.files) EXPECT_EQ(fs::exists(folder / f.name), f.stays) << f.name;
  }
  EXPECT_TRUE(fs::is_directory(folder));
}

// Sizes are logged in units of 1024 bytes: the removed 300 MiB are 307,200 kB and the kept 300 +
// 100 MiB are 409,600 kB.
TEST_F(FontCache, PruneLogsRemovedAndKept) {
  make("a.font", 300 * kMiB, seconds(10));
  make("b.font", 300 * kMiB, seconds(20));
  make("c.font", 100 * kMiB, seconds(30));
  font_cache::prune_app_cache(500);
  EXPECT_NE(logged().find("INFO quellmont_desktop::font_cache subtitle font cache: removed 1 files (307200 kB), "
                          "kept 2 (409600 kB)"),
            std::string::npos)
      << logged();
  // Nothing to remove any more: the debug line with what is kept.
  font_cache::prune_app_cache(500);
  EXPECT_NE(logged().find("DEBUG quellmont_desktop::font_cache subtitle font cache: 2 files, 409600 kB"),
            std::string::npos)
      << logged();
}

TEST_F(FontCache, AWriteLeftByACrashIsPrunedAfterAnHour) {
  // The name the player gives an unfinished font file.
  const fs::path tmp = player::font_cache::disk::temp_path(folder / "0123abcd.font", 3);
  make(tmp.filename().string(), 4096, hours(2));
  font_cache::prune_app_cache(500);
  EXPECT_FALSE(fs::exists(tmp)) << tmp.filename();
}

// 2048 + 1024 bytes make the 3 kB; the text file is neither removed nor counted.
TEST_F(FontCache, ClearTwiceLogsZeroTheSecondTime) {
  make("a.font", 2048, seconds(1));
  make("b.font", 1024, kDay * 3);
  make("keep.txt", 10, kDay * 3);
  font_cache::clear();
  font_cache::clear();
  const std::string log = logged();
  EXPECT_NE(log.find("subtitle font cache: cleared 2 files (3 kB)"), std::string::npos) << log;
  EXPECT_NE(log.find("subtitle font cache: cleared 0 files (0 kB)"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(folder / "keep.txt"));
}

// The size goes by file type and not by name, so "b.FONT", which a prune leaves alone, is counted.
// The subfolder's 5000 bytes and the link target's 7000 are not.
TEST_F(FontCache, SizeCountsRegularFilesOnly) {
  make("a.font", 3 * kMiB, seconds(1));
  make("b.FONT", 1000, seconds(1));
  // These bytes are no valid text, so a size count that had to convert names could trip over them.
  make(std::string("\xff\xfe.font"), 24, seconds(1));  // not UTF-8
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "sub" / "inner.font") << std::string(5000, 'x');
  const fs::path outside = root / "outside.font";
  std::ofstream(outside) << std::string(7000, 'x');
  fs::create_symlink(outside, folder / "link.font");
  EXPECT_EQ(font_cache::size_bytes(), 3 * kMiB + 1000 + 24);
  // The prune does not follow the link either: the target stays.
  font_cache::clear();
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(FontCache, AFolderThatCannotBeMadeTurnsTheCacheOff) {
  // A file where the cache directory should be: no folder can be made.
  const fs::path blocker = root / "blocker";
  std::ofstream(blocker) << "x";
  ::setenv("XDG_CACHE_HOME", blocker.c_str(), 1);
  // With no folder each call still returns: no path, a size of 0, and a prune and a clear that
  // only warn.
  EXPECT_FALSE(font_cache::dir());
  EXPECT_EQ(font_cache::dir_for(500), std::nullopt);
  EXPECT_EQ(font_cache::dir_for(0), std::nullopt);
  EXPECT_EQ(font_cache::size_bytes(), 0u);
  font_cache::prune_app_cache(500);
  font_cache::clear();
  const std::string log = logged();
  EXPECT_NE(log.find("WARN quellmont_desktop::font_cache subtitle font cache off: "), std::string::npos) << log;
  EXPECT_NE(log.find("WARN quellmont_desktop::font_cache subtitle font cache: no folder: "), std::string::npos)
      << log;
}

// A saved 0 is a choice and is kept; only an absent value or a state that failed to load gives
// 500.
TEST(FontCacheLimit, SavedLimitComesFromTheLoadedState) {
  AppState none;
  AppState zero;
  zero.subtitle_font_cache_mb = 0;
  AppState some;
  some.subtitle_font_cache_mb = 200;
  EXPECT_EQ(font_cache::saved_font_cache_mb(none), 500u);
  EXPECT_EQ(font_cache::saved_font_cache_mb(zero), 0u);
  EXPECT_EQ(font_cache::saved_font_cache_mb(some), 200u);
  EXPECT_EQ(font_cache::saved_font_cache_mb(player::Err(player::Error("unreadable"))), 500u);
}

TEST(FormatSize, KibibytesRoundedUpThenMebibytesWithOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* en;
    const char* cs;
  };
  // The unit is chosen from the byte count before rounding, so 1,048,575 bytes show as 1024 kB and
  // one byte more as 1.0 MB. The second text is the Czech one, with a decimal comma. The largest
  // count comes out as 2^44 MB, which checks that rounding up does not overflow.
  const Case cases[] = {
      {0, "0 kB", "0 kB"},
      {1, "1 kB", "1 kB"},
      {1024, "1 kB", "1 kB"},
      {1025, "2 kB", "2 kB"},
      {1'048'575, "1024 kB", "1024 kB"},
      {1'048'576, "1.0 MB", "1,0 MB"},
      {1'572'864, "1.5 MB", "1,5 MB"},
      {524'288'000, "500.0 MB", "500,0 MB"},
      {std::numeric_limits<std::uint64_t>::max(), "17592186044416.0 MB", "17592186044416,0 MB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(font_cache::format_size(c.bytes, false), c.en) << c.bytes;
    EXPECT_EQ(font_cache::format_size(c.bytes, true), c.cs) << c.bytes;
  }
}

}  // namespace
