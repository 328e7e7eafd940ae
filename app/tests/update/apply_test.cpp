// Installing a staged release with stub AppImages (shell scripts that record
// their version and arguments): the checked copy beside the target, the
// swap after shutdown and the detached start without arguments; a staged
// file that changed since its check, a foreign signature and a folder the
// user cannot write are refused with the old file left as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_keys.h"
#include "update/apply.h"
#include "update/installed.h"
#include "update/staging.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateApply : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qm-update-apply-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "app");
    fs::create_directories(root / "updates");
    target = root / "app" / "Quellmont.AppImage";
    std::ofstream(target) << stub("1");
    fs::permissions(target, fs::perms(0755));
    // The staged v2, as a finished download leaves it (0600).
    staged = update::staged_path(root / "updates", {0, 3, 22});
    const std::string v2 = stub("2");
    std::ofstream(staged) << v2;
    fs::permissions(staged, fs::perms(0600));
    pending = backend::PendingUpdate{"0.3.22", staged.string(), "q.AppImage", v2.size(),
                                     update_test::sha256_hex(v2), {}};
    update::Release r{{0, 3, 22}, pending.file, pending.size, pending.sha256, {}};
    pending.sig = key.sign(update::statement(r));
  }
  void TearDown() override {
    ::chmod((root / "app").c_str(), 0755);
    fs::remove_all(root);
  }
  // Records "version N, M arguments" in runs.txt beside itself.
  std::string stub(const std::string& v) const {
    return "#!/bin/sh\necho \"version " + v + ", $# arguments\" >> \"" + (root / "runs.txt").string() + "\"\n";
  }
  std::vector<fs::path> app_folder() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root / "app")) out.push_back(e.path());
    return out;
  }

  fs::path root, target, staged;
  update_test::TestKey key;
  backend::PendingUpdate pending;
};

TEST_F(UpdateApply, SwapsAfterShutdownAndStartsTheNewBuildOnceWithoutArguments) {
  bool stale = true;
  auto plan = update::prepare_swap(pending, target, key.pub(), stale);
  ASSERT_TRUE(plan.ok()) << plan.error().full();
  EXPECT_FALSE(stale);
  // Until the swap the old file is in place; the copy lies beside it, executable.
  EXPECT_EQ(read_file(target), stub("1"));
  EXPECT_EQ(plan->prepared.parent_path(), target.parent_path());
  EXPECT_EQ(fs::status(plan->prepared).permissions() & fs::perms::all, fs::perms(0755));

  auto started = update::finish_swap(*plan);
  ASSERT_TRUE(started.ok()) << started.error().full();
  int status = 0;
  ASSERT_EQ(::waitpid(started.value(), &status, 0), started.value());
  EXPECT_EQ(read_file(target), stub("2"));
  EXPECT_EQ(app_folder(), std::vector<fs::path>{target});
  EXPECT_EQ(read_file(root / "runs.txt"), "version 2, 0 arguments\n");
}

TEST_F(UpdateApply, RefusesAlteredStagedFilesForeignKeysAndUnwritableFolders) {
  update_test::TestKey foreign;
  bool stale = false;
  auto refused = update::prepare_swap(pending, target, foreign.pub(), stale);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(stale);

  {
    std::ofstream(staged, std::ios::app) << "x";
  }
  auto altered = update::prepare_swap(pending, target, key.pub(), stale);
  ASSERT_FALSE(altered.ok());
  EXPECT_TRUE(stale);
  EXPECT_NE(altered.error().full().find("bytes, the feed states"), std::string::npos) << altered.error().full();
  fs::resize_file(staged, pending.size);
  {
    std::fstream f(staged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f << "X";
  }
  auto changed = update::prepare_swap(pending, target, key.pub(), stale);
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(stale);
  EXPECT_NE(changed.error().full().find("feed says"), std::string::npos) << changed.error().full();

  fs::remove(staged);
  EXPECT_FALSE(update::prepare_swap(pending, target, key.pub(), stale).ok());
  EXPECT_TRUE(stale);

  // A good staged file, a folder the user cannot write: not stale, v1 intact.
  SetUp();
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((root / "app").c_str(), 0555), 0);
    auto read_only = update::prepare_swap(pending, target, key.pub(), stale);
    ASSERT_FALSE(read_only.ok());
    EXPECT_FALSE(stale);
    EXPECT_EQ(read_file(target), stub("1"));
    EXPECT_EQ(app_folder(), std::vector<fs::path>{target});
  }
}

// An install killed between the copy and the swap leaves the copy: the next
// start removes exactly the copies of this AppImage that are this user's
// regular files, and nothing else in the folder.
TEST_F(UpdateApply, LeftoverCopiesGoAndNothingElseDoes) {
  bool stale = true;
  auto plan = update::prepare_swap(pending, target, key.pub(), stale);
  ASSERT_TRUE(plan.ok()) << plan.error().full();  // as a kill after the copy leaves it
  const fs::path app = root / "app";
  const std::string hex = "0123456789abcdef";
  std::ofstream(app / (".Quellmont.AppImage." + hex + ".new")) << "partial";  // a kill during the copy
  const std::vector<std::string> kept = {
      "Quellmont.AppImage.0123456789abcdef.new",    // no leading dot
      ".Quellmont.AppImage.0123456789ABCDEF.new",   // upper-case hex
      ".Quellmont.AppImage.0123456789abcde.new",    // 15 digits
      ".Quellmont.AppImage.0123456789abcdef0.new",  // 17 digits
      ".Quellmont.AppImage.0123456789abcdeg.new",   // not hex
      ".Quellmont.AppImage.0123456789abcdef.new~",
      ".Quellmont.AppImage.0123456789abcdef",
      ".Other.AppImage.0123456789abcdef.new",       // another program's
      ".Quellmont.AppImage..0123456789abcdef.new",
      "notes.txt",
  };
  for (const auto& n : kept) std::ofstream(app / n) << n;
  // The pattern's name on what is not a regular file of this user.
  const fs::path folder = app / (".Quellmont.AppImage." + std::string("fedcba9876543210") + ".new");
  fs::create_directory(folder);
  std::ofstream(root / "elsewhere") << "not ours to remove";
  const fs::path link = app / ".Quellmont.AppImage.1111111111111111.new";
  fs::create_symlink(root / "elsewhere", link);
  fs::path foreign;
  if (::geteuid() == 0) {
    foreign = app / ".Quellmont.AppImage.2222222222222222.new";
    std::ofstream(foreign) << "someone else's";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  EXPECT_EQ(update::remove_prepared_leftovers(target), 2u);
  EXPECT_FALSE(fs::exists(plan->prepared));
  EXPECT_FALSE(fs::exists(app / (".Quellmont.AppImage." + hex + ".new")));
  EXPECT_EQ(read_file(target), stub("1"));
  for (const auto& n : kept) EXPECT_EQ(read_file(app / n), n) << n;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(root / "elsewhere"), "not ours to remove");
  if (!foreign.empty()) EXPECT_TRUE(fs::exists(foreign));
  // Nothing left to do the next time.
  EXPECT_EQ(update::remove_prepared_leftovers(target), 0u);
}

TEST(UpdateInstalled, OnlyAUserOwnedFileInAWritableFolderCounts) {
  const fs::path dir = fs::temp_directory_path() / ("qm-update-inst-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "Q.AppImage";
  std::ofstream(file) << "x";
  fs::create_symlink(file, dir / "link.AppImage");
  EXPECT_TRUE(update::installed_build(file.string()).ok());
  for (const std::optional<std::string>& bad : {std::optional<std::string>(), std::optional<std::string>(""),
                                                std::optional<std::string>("Q.AppImage"),
                                                std::optional<std::string>((dir / "none").string()),
                                                std::optional<std::string>(dir.string()),
                                                std::optional<std::string>((dir / "link.AppImage").string())})
    EXPECT_FALSE(update::installed_build(bad).ok()) << bad.value_or("(unset)");
  fs::remove_all(dir);
}

}  // namespace
