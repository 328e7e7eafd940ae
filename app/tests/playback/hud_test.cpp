// Heads-up rows, the snapshot save and the refresher's pace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "playback/hud.h"

namespace {

namespace fs = std::filesystem;
using player::player::DebugLogEntry;

// Checks the text and tone of the heads-up rows, the saving of a snapshot to disk, and how often
// the refresher takes one. The row tests feed fixed inputs and compare whole strings; the save
// tests write into a temporary folder and read the result back. The last save outcome and the
// visible flag are shared by the whole process, so tests that depend on them set them first. The
// refresher runs on the test's own thread in timed slices, so its counters need no locking.
std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct TempDir {
  TempDir() {
    // A writable array, because mkdtemp fills in the X characters in place.
    char tmpl[] = "/tmp/qm-hud-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(HudLines, GoldenRows) {
  hud::UiPresent g;
  g.presents = 120;
  g.late_presents = 3;
  g.max_present_latency_ms = 25;
  // Microseconds in, milliseconds with one decimal out: 16,683 prints as 16.7 and the 2,450 below
  // as 2.5.
  g.present_interval_ema_us = 16'683;
  g.off_cadence_presents = 2;
  g.gap_under_25ms = 1;
  g.gap_25_to_42ms = 100;
  g.gap_42_to_59ms = 7;
  g.gap_59_to_200ms = 4;
  g.render_ema_us = 2'450;
  g.max_render_ms = 9;
  // The first line gets tone 0 even though it starts with "V ". After it, "V " gives 1 and "A "
  // gives 2; the space is part of the prefix, so "V" and "Abc" fall to 3.
  const std::vector<std::string> text = {"V first line is a summary", "V 1920x1080", "A aac", "sync", "V", "Abc"};
  // Positions print as minutes and seconds without hours: 65,000 ms is 1:05 and 3,600,000 ms is
  // 60:00.
  std::vector<DebugLogEntry> events = {{12.3, 65'000, "net", "GET seg 5"},
                                       {100.25, 3'600'000, "abr", "decode ERROR x"},
                                       {7.0, 0, "seek", "to 1:00"},
                                       {8.0, 1'000, "pipeline-long", "done"}};
  auto rows = hud::hud_lines_of(text, events, g, std::nullopt);
  // The net event and the one with ERROR in its text get tone 6, the other two tone 5. Kinds are
  // padded to eight characters, and a longer one is kept whole.
  const std::vector<hud::HudLine> want = {
      {"V first line is a summary", 0},
      {"V 1920x1080", 1},
      {"A aac", 2},
      {"sync", 3},
      {"V", 3},
      {"Abc", 3},
      {"UI present 120  late 3  lag max 25 ms  cadence 16.7 ms  judder 2", 4},
      {"UI int <25 1  25-41 100  42-58 7  >58 4   render avg 2.5 ms  max 9 ms", 4},
      {"  12.3s  1:05 net      GET seg 5", 6},
      {" 100.2s 60:00 abr      decode ERROR x", 6},
      {"   7.0s  0:00 seek     to 1:00", 5},
      {"   8.0s  0:01 pipeline-long done", 5},
      {"d close   \u00b7   j save snapshot JSON", 7},
  };
  EXPECT_EQ(rows, want);
}

TEST(HudLines, NewestTenEventsAndFooters) {
  hud::UiPresent g;
  std::vector<DebugLogEntry> events;
  for (int i = 0; i < 30; ++i) events.push_back({static_cast<double>(i), 0, "event", "e" + std::to_string(i)});
  const std::vector<std::string> text = {"s"};
  auto rows = hud::hud_lines_of(text, events, g, std::nullopt);
  // One text line, two present rows, ten events and the footer. Events therefore fill rows 3 to
  // 12, oldest first, from e20 to e29.
  ASSERT_EQ(rows.size(), 1u + 2u + 10u + 1u);
  EXPECT_TRUE(rows[3].text.ends_with(" e20"));
  EXPECT_TRUE(rows[12].text.ends_with(" e29"));

  auto ok = hud::hud_lines_of(text, {}, g, hud::HudSaved{"saved /tmp/x.json", false});
  EXPECT_EQ(ok.back(), (hud::HudLine{"saved /tmp/x.json   \u00b7   d close", 7}));
  // A failed save replaces the whole footer, key hints included, and takes the error tone 6.
  auto failed = hud::hud_lines_of(text, {}, g, hud::HudSaved{"save failed: No such file or directory", true});
  EXPECT_EQ(failed.back(), (hud::HudLine{"save failed: No such file or directory", 6}));
}

TEST(HudSave, WritesAPrivateFileAndReplacesRatherThanFollows) {
  TempDir dir;
  const fs::path victim = dir.path / "victim";
  { std::ofstream(victim) << "keep"; }
  const fs::path name = dir.path / "quellmont-debug-1700000000.json";
  // The link sits at the very name the save will pick for second 1,700,000,000.
  fs::create_symlink(victim, name);

  auto saved = hud::save_snapshot_file(R"({"state":"playing"})", dir.path, 1'700'000'000);
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_EQ(*saved, name);
  EXPECT_EQ(read_file(victim), "keep");  // the planted link was replaced, not written through
  EXPECT_FALSE(fs::is_symlink(name));
  EXPECT_EQ(read_file(name), R"({"state":"playing"})");
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  // Only the owner may read or write; the mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same second again replaces the file; no temporary file is left.
  ASSERT_TRUE(hud::save_snapshot_file("{}", dir.path, 1'700'000'000).ok());
  EXPECT_EQ(read_file(name), "{}");
  // The two entries are the victim and the snapshot.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);

  // A missing folder is reported, not created.
  auto missing = hud::save_snapshot_file("{}", dir.path / "gone", 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "No such file or directory");
}

TEST(HudSave, TempFolder) {
  // Unset, empty and relative values all fall back to /tmp; only an absolute path is taken.
  EXPECT_EQ(hud::temp_dir(nullptr), "/tmp");
  EXPECT_EQ(hud::temp_dir(""), "/tmp");
  EXPECT_EQ(hud::temp_dir("relative/dir"), "/tmp");
  EXPECT_EQ(hud::temp_dir("/var/tmp/x"), "/var/tmp/x");
}

TEST(HudSave, HandlerRecordsTheOutcomeAndSwitchOffForgetsIt) {
  TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // Copied, because the setenv below may invalidate the pointer from getenv.
  std::optional<std::string> keep = old ? std::optional<std::string>(old) : std::nullopt;
  player::rt::Notify n;
  // The handler takes no folder argument, so the environment steers where it writes.
  setenv("TMPDIR", dir.path.c_str(), 1);
  hud::on_debug_save_json("{}", n);
  auto s = hud::saved();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->save_failed);
  EXPECT_TRUE(s->saved_message.starts_with("saved " + dir.path.string() + "/quellmont-debug-"));
  setenv("TMPDIR", (dir.path / "missing").c_str(), 1);
  hud::on_debug_save_json("{}", n);
  // The failure replaces the outcome of the earlier successful save.
  s = hud::saved();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->save_failed);
  EXPECT_EQ(s->saved_message, "save failed: No such file or directory");
  EXPECT_EQ(hud::hud_lines_of(std::vector<std::string>{"x"}, {}, hud::UI_PRESENT, s).back().tone, 6);
  hud::on_debug_hud_changed(true, n);
  EXPECT_TRUE(hud::saved());
  hud::on_debug_hud_changed(false, n);
  EXPECT_FALSE(hud::saved());
  // The environment belongs to the whole process, and a variable that was unset must be removed
  // again, not left empty.
  if (keep)
    setenv("TMPDIR", keep->c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(HudRefresher, OneSnapshotASecondWhileOnNoneWhileOff) {
  boost::asio::io_context io;
  auto notify = std::make_shared<player::rt::Notify>();
  int snapshots = 0;
  int posts = 0;
  // Cleared before the coroutine starts, as an earlier test may have changed it.
  hud::HUD_VISIBLE = false;
  boost::asio::co_spawn(
      io,
      hud::hud_refresher(
          [&] {
            ++snapshots;
            return player::player::DebugSnapshot{};
          },
          [&](std::vector<hud::HudLine> rows) {
            ++posts;
            EXPECT_FALSE(rows.empty());
          },
          notify),
      boost::asio::detached);
  auto run_for = [&](std::chrono::milliseconds d) {
    // A context that ran out of work stays stopped, and run_for would then return at once without
    // this.
    io.restart();
    io.run_for(d);
  };
  run_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(snapshots, 0);  // off: no polling
  hud::on_debug_hud_changed(true, *notify);
  run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(snapshots, 1);  // at once
  run_for(std::chrono::milliseconds(2000));
  // About 2.1 s after switching on, snapshots are due near 0, 1 and 2 s; the lower bound leaves
  // room for a late timer.
  EXPECT_GE(snapshots, 2);
  EXPECT_LE(snapshots, 3);
  hud::on_debug_hud_changed(false, *notify);
  // Longer than the one-second pace, so a wait begun before the switch-off is over when the count
  // is taken.
  run_for(std::chrono::milliseconds(1100));  // the current wait ends
  const int after_off = snapshots;
  run_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(snapshots, after_off);
  // Each snapshot led to exactly one set of rows.
  EXPECT_EQ(posts, snapshots);
  io.stop();
}

}  // namespace
