// The desktop entry and icon in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <QImage>

#include "shell/desktop_integration.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every test gets its own home, named after the process and the test, so nothing touches the
// desktop entries of the user running it.
class DesktopEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("qm-home-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run with the same process id would make a first start look like a
    // second one.
    fs::remove_all(home);
    fs::create_directories(home);
  }
  void TearDown() override { fs::remove_all(home); }
  fs::path entry() const { return home / ".local/share/applications/quellmont-desktop.desktop"; }
  fs::path icon() const { return home / ".local/share/icons/hicolor/512x512/apps/quellmont-desktop.png"; }
  fs::path home;
};

// The return value tells whether anything was written: true for the first start, false when the
// entry already has the expected text.
TEST_F(DesktopEntry, FirstStartWritesBothAndTheSecondNothing) {
  EXPECT_TRUE(desktop_integration::install_into(home.string(), "/opt/quellmont/quellmont-desktop"));
  EXPECT_EQ(slurp(entry()),
            "[Desktop Entry]\nType=Application\nName=Quellmont\n"
            "Comment=Films and series, whenever you like\n"
            "Exec=\"/opt/quellmont/quellmont-desktop\"\nIcon=quellmont-desktop\nTerminal=false\n"
            "Categories=AudioVideo;Video;Player;\nStartupWMClass=quellmont-desktop\n");
  QImage png(QString::fromStdString(icon().string()));
  EXPECT_EQ(png.size(), QSize(512, 512));
  EXPECT_TRUE(png.hasAlphaChannel());

  // With the icon gone and the entry intact, the second call shows that the entry's text alone
  // decides whether to write.
  fs::remove(icon());
  EXPECT_FALSE(desktop_integration::install_into(home.string(), "/opt/quellmont/quellmont-desktop"));
  EXPECT_FALSE(fs::exists(icon())) << "the icon is written only together with the entry";
}

TEST_F(DesktopEntry, ADifferentPathOrAHandEditRewritesEntryAndIcon) {
  desktop_integration::install_into(home.string(), "/usr/bin/quellmont-desktop");
  fs::remove(icon());
  EXPECT_TRUE(desktop_integration::install_into(home.string(), "/home/a/Quellmont.AppImage"));
  EXPECT_NE(slurp(entry()).find("Exec=\"/home/a/Quellmont.AppImage\"\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(icon()));
  {
    // One appended space is enough to count as a difference. The temporary stream closes at the
    // end of the statement, so the next call reads the changed file.
    std::ofstream(entry(), std::ios::app) << " ";
  }
  EXPECT_TRUE(desktop_integration::install_into(home.string(), "/home/a/Quellmont.AppImage"));
  EXPECT_EQ(slurp(entry()), desktop_integration::entry_text("/home/a/Quellmont.AppImage"));
}

TEST_F(DesktopEntry, AnUnwritableEntryFolderFailsQuietly) {
  fs::create_directories(home / ".local/share");
  // A regular file where the folder belongs blocks the write even for root, whom permission bits
  // would not stop.
  std::ofstream(home / ".local/share/applications") << "not a folder";
  EXPECT_FALSE(desktop_integration::install_into(home.string(), "/usr/bin/q"));
}

// Two layers of escaping are at work. Quoting the argument puts a backslash before a quote,
// dollar, backtick or backslash, and the desktop entry's string rules then double each backslash.
// One backslash in a path so becomes two and then four, while a quote ends up behind two. A
// percent sign is doubled because a single one would start a field code, and a newline becomes the
// two characters \n.
TEST(DesktopExec, PathsAreQuotedAsOneArgument) {
  const std::pair<const char*, const char*> table[] = {
      {"/usr/bin/q", "\"/usr/bin/q\""},
      {"/home/a b/q", "\"/home/a b/q\""},
      {"/x/\"q\"", "\"/x/\\\\\"q\\\\\"\""},
      {"/x/$HOME/`id`", "\"/x/\\\\$HOME/\\\\`id\\\\`\""},
      {"/x\\y", "\"/x\\\\\\\\y\""},
      {"/x/100%", "\"/x/100%%\""},
      {"/x\ny", "\"/x\\ny\""},
  };
  for (const auto& [path, exec] : table) EXPECT_EQ(desktop_integration::quote_exec_argument(path), exec) << path;
}

}  // namespace
