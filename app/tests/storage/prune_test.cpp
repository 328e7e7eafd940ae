#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/prune.h"

namespace fs = std::filesystem;
using font_cache::PruneReport;
using namespace std::chrono_literals;

namespace {

class Prune : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qm-prune-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file of `bytes` bytes last modified `age` ago (negative: in the future).
  void file(const std::string& name, std::size_t bytes, std::chrono::seconds age) {
    std::ofstream(dir / name, std::ios::binary) << std::string(bytes, 'x');
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec t[2] = {now, now};
    t[1].tv_sec -= age.count();
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), t, 0), 0);
  }
  bool has(const std::string& name) const { return fs::exists(dir / name); }

  fs::path dir;
};

}  // namespace

TEST_F(Prune, NewestStayWhileTheyFitAndSmallerOlderOnesStillFit) {
  file("a.img", 40, 10s);   // newest
  file("b.img", 50, 20s);   // 90 fits exactly
  file("c.img", 30, 30s);   // 120: out
  file("d.img", 10, 40s);   // 100 fits after c
  file("e.img", 1, 61s);    // too old
  auto r = font_cache::prune_ext(dir, "img", 100, 60s);
  EXPECT_EQ(r, (PruneReport{3, 100, 2, 31})) << font_cache::debug(r);
  EXPECT_TRUE(has("a.img") && has("b.img") && has("d.img"));
  EXPECT_FALSE(has("c.img") || has("e.img"));
}

TEST_F(Prune, TemporaryFilesAfterAnHourOtherFilesNever) {
  file("x.jpg.tmp4711", 7, 3601s);      // leftover: goes
  file("y.jpg.tmp4711_2", 5, 3601s);    // with a writer's counter: goes too
  file("z.jpg.tmp12", 3, 3599s);        // still being written, perhaps
  file("w.tm", 2, 99999s);              // not a temporary name
  file("future.img", 4, -1000s);        // a time ahead counts as age 0
  file("notes.txt", 9, 999999s);
  file("UPPER.IMG", 9, 999999s);        // the extension is case-sensitive
  fs::create_directory(dir / "sub.img");
  auto r = font_cache::prune_ext(dir, "img", 1000, 60s);
  EXPECT_EQ(r, (PruneReport{1, 4, 2, 12})) << font_cache::debug(r);
  EXPECT_FALSE(has("x.jpg.tmp4711") || has("y.jpg.tmp4711_2"));
  EXPECT_TRUE(has("z.jpg.tmp12") && has("w.tm") && has("future.img") && has("notes.txt") && has("UPPER.IMG") &&
              has("sub.img"));
}

TEST_F(Prune, ZeroLimitEmptiesAndMissingFolderIsAZeroReport) {
  file("a.img", 3, 5s);
  file("b.img", 0, 5s);  // empty, but in the past: older than a zero age
  EXPECT_EQ(font_cache::prune_ext(dir, "img", 0, 0s), (PruneReport{0, 0, 2, 3}));
  EXPECT_EQ(font_cache::prune_ext(dir / "missing", "img", 100, 60s), PruneReport{});
  EXPECT_EQ(font_cache::debug(PruneReport{1, 2, 3, 4}),
            "PruneReport { kept_files: 1, kept_bytes: 2, removed_files: 3, removed_bytes: 4 }");
}
