// Side-loaded subtitle files: reading, checking and replacing the one
// side-loaded track, over the player's own side-loaded track builder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "parsers/sidecar/sidecar.h"
#include "playback/sideload.h"
#include "player/text/text.h"
#include "rt/sleep.h"

namespace {

namespace fs = std::filesystem;
namespace pt = player::tracks;
// Separator the tests expect between language and file name in a track's menu label: a middle dot
// with three spaces on each side.
const std::string kDot = "   \u00b7   ";
constexpr const char* kSrt = "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n";

// The player's side-loaded track list: manifest sets, then the file's.
struct SideloadRecorder : sideload::SideloadPlayer {
  pt::Tracks manifest;
  std::vector<pt::TextAdaptation> external;
  // Unsigned, so the log casts it to int32_t: 0xFFFFFFFF reads as -1, the next as -2. Clearing
  // does not reset it, so a replacement never reuses the old track's id.
  uint32_t next_id = 0xFFFFFFFFu;  // -1, -2, ... over the run
  std::vector<std::string> calls;
  bool prepared = true;

  void clear_external_subtitle_tracks() override {
    calls.push_back("clear");
    external.clear();
  }
  player::Result<pt::TextRepresenation> add_external_subtitle_track(std::vector<uint8_t> bytes,
                                                                   const std::string& name) override {
    calls.push_back("add " + name);
    // The parser gets the bytes and Auto, not the file name, so the format has to come from the
    // content.
    auto parsed = player::parsers::sidecar::parse(bytes, player::parsers::sidecar::SubtitleFormat::Auto, std::nullopt, 0);
    if (!parsed.ok()) return player::Err(player::Error(parsed.error().message()));
    player::text::ExternalSubtitleOptions o;
    o.language = "TEST";
    o.label = name;
    // The id is spent only here, after the parse succeeded; a rejected file leaves the numbering
    // untouched.
    auto [set, rep] = player::text::external_track(next_id--, std::move(*parsed), o);
    external.push_back(set);
    return rep;
  }
  void set_subtitle_track(const pt::TextRepresenation& r) override { calls.push_back("set " + std::to_string(static_cast<int32_t>(r.id))); }
  // Builds the list afresh from a copy of `manifest`, so repeated calls do not pile up side-loaded
  // sets. With `prepared` false it fails even though tracks can still be added and selected.
  player::Result<pt::Tracks> get_tracks() override {
    if (!prepared) return player::Err(player::Error("No parsed tracks - player not prepared"));
    pt::Tracks t = manifest;
    t.text_adaptations.insert(t.text_adaptations.end(), external.begin(), external.end());
    return t;
  }
};

struct Files {
  Files() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qm-sideload-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Files() { fs::remove_all(dir); }
  fs::path write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned.
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  }
  fs::path dir;
};

// A reader that finishes without suspending. The path is taken by value so that the coroutine
// frame holds its own copy.
player::rt::Task<player::Result<std::vector<uint8_t>>> read_now(fs::path p) { co_return sideload::read_subtitle_file(p); }

// Runs one load to its end on a private io_context and returns the outcome. Each call makes a new
// Loader, so loads made this way never overlap; `cs` picks the Czech toasts and `current` is the
// fixed answer to the loader's question whether the load is still wanted.
sideload::Outcome load(SideloadRecorder& p, const fs::path& path, bool cs = false, bool current = true) {
  boost::asio::io_context io;
  std::optional<sideload::Outcome> out;
  auto loader = std::make_shared<sideload::Loader>();
  boost::asio::co_spawn(
      io,
      [&]() -> player::rt::Task<void> {
        out = co_await sideload::load_file(loader, p, path.filename().string(), path, cs, [current] { return current; },
                                           read_now);
      },
      boost::asio::detached);
  // Blocks until the coroutine is done. That is why the lambda above may capture the locals by
  // reference, and why `out` is filled by the next line.
  io.run();
  return std::move(*out);
}

TEST(Sideload, LoadingReplacesTheOneSideLoadedTrack) {
  Files f;
  SideloadRecorder p;
  auto first = load(p, f.write("movie.srt", kSrt));
  ASSERT_TRUE(first.rows);
  // The row's number follows the track: id -1 goes with 1000000 here, and id -2 with 1000001 after
  // the second load.
  EXPECT_EQ(first.rows->back(), (tracks::Opt{1000000, "TEST" + kDot + "movie.srt"}));
  EXPECT_EQ(first.selected, 1000000);
  EXPECT_EQ(first.toast, "Subtitles: movie.srt");
  EXPECT_EQ(p.calls, (std::vector<std::string>{"clear", "add movie.srt", "set -1"}));

  auto second = load(p, f.write("other.vtt", std::string("WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n")), true);
  ASSERT_TRUE(second.rows);
  EXPECT_EQ(second.rows->size(), 2u);  // Off and the one side-loaded row
  EXPECT_EQ(second.rows->back(), (tracks::Opt{1000001, "TEST" + kDot + "other.vtt"}));
  // Only the toast changes with the language; the row's label above keeps the same form.
  EXPECT_EQ(second.toast, "Titulky: other.vtt");
  ASSERT_TRUE(second.tracks);
  EXPECT_EQ(second.tracks->text_adaptations.size(), 1u);
}

TEST(Sideload, ARejectedFileKeepsTheOldTrack) {
  Files f;
  SideloadRecorder p;
  // Puts a good track in place first, so that the rows below have something to lose.
  ASSERT_TRUE(load(p, f.write("good.srt", kSrt)).rows);
  const fs::path fifo = f.dir / "pipe.srt";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The reader
  // must turn it down by its file type or the test hangs; /dev/zero below is the similar case of a
  // read without end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = f.write("big.srt", "");
  // Grows the empty file to one byte over the limit without writing 64 MiB of data.
  fs::resize_file(big, sideload::kMaxFileBytes + 1);
  // The toast gives the cause in the interface's language; the file's path
  // stays in the log.
  struct Row {
    fs::path path;
    std::string toast;
    std::string toast_cs;
  } rows[] = {
      {f.write("empty.srt", ""), "Couldn't load subtitles: subtitle file is empty",
       "Titulky se nepodařilo načíst: soubor titulků je prázdný"},
      {f.write("junk.srt", "\x01\x02 not subtitles at all \x03"), "Couldn't load subtitles: not a WebVTT, SubRip or ASS/SSA file",
       "Titulky se nepodařilo načíst: není to soubor WebVTT, SubRip ani ASS/SSA"},
      {f.dir / "missing.srt", "Couldn't load subtitles: the file cannot be read: No such file or directory",
       "Titulky se nepodařilo načíst: soubor nelze číst: soubor neexistuje"},
      {fifo, "Couldn't load subtitles: the file cannot be read: not a regular file",
       "Titulky se nepodařilo načíst: soubor nelze číst: není to běžný soubor"},
      {f.dir, "Couldn't load subtitles: the file cannot be read: not a regular file",
       "Titulky se nepodařilo načíst: soubor nelze číst: není to běžný soubor"},
      {"/dev/zero", "Couldn't load subtitles: the file cannot be read: not a regular file",
       "Titulky se nepodařilo načíst: soubor nelze číst: není to běžný soubor"},
      {big, "Couldn't load subtitles: file is larger than 64 MiB", "Titulky se nepodařilo načíst: soubor je větší než 64 MiB"},
  };
  for (const auto& r : rows) {
    for (const bool cs : {false, true}) {
      // Drops the calls of the good load, so an empty log afterwards proves that neither "clear"
      // nor "add" ran: the file has to be read and checked before the old track is touched.
      p.calls.clear();
      auto out = load(p, r.path, cs);
      EXPECT_EQ(out.toast, cs ? r.toast_cs : r.toast) << r.path;
      EXPECT_FALSE(out.rows) << r.path;
      EXPECT_TRUE(p.calls.empty()) << r.path;  // the old track stays
      EXPECT_EQ(p.external.size(), 1u) << r.path;
    }
  }
}

TEST(Sideload, StaleOrUnpreparedLoads) {
  Files f;
  SideloadRecorder p;
  // The file itself is good; only the answer that the load is no longer current keeps it from the
  // player.
  auto stale = load(p, f.write("a.srt", kSrt), false, false);
  EXPECT_TRUE(stale.stale);
  EXPECT_TRUE(p.calls.empty());
  p.prepared = false;
  auto unprepared = load(p, f.write("b.srt", kSrt));
  EXPECT_FALSE(unprepared.rows);
  EXPECT_EQ(unprepared.toast, "");
  // Still -1, because the stale load never reached the add and used no id. The failure comes
  // later, when the track list is asked for, so there are no rows and no error toast.
  EXPECT_EQ(p.calls.back(), "set -1");  // the track plays all the same
}

TEST(Sideload, OverlappingLoadsLeaveOneTrack) {
  Files f;
  SideloadRecorder p;
  boost::asio::io_context io;
  // Both loads share this one Loader, unlike those made through load(), so it can keep them apart.
  auto loader = std::make_shared<sideload::Loader>();
  // The first read finishes only after the second load has started.
  auto slow_read = [](fs::path path) -> player::rt::Task<player::Result<std::vector<uint8_t>>> {
    // Suspending here lets the io_context start the second load while the first is still waiting.
    co_await player::rt::sleep(std::chrono::milliseconds(50));
    co_return sideload::read_subtitle_file(path);
  };
  std::vector<sideload::Outcome> outs;
  for (const char* name : {"one.srt", "two.srt"}) {
    const fs::path path = f.write(name, kSrt);
    // `path` is captured by value because the loop's variable is gone by the time io.run() starts
    // the coroutines; what is captured by reference outlives the run.
    boost::asio::co_spawn(
        io,
        [&, path]() -> player::rt::Task<void> {
          outs.push_back(co_await sideload::load_file(loader, p, path.filename().string(), path, false,
                                                      [] { return true; }, slow_read));
        },
        boost::asio::detached);
  }
  io.run();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(p.external.size(), 1u);
  // The two loads follow one another whole. Mixed steps, such as two clears before two adds, would
  // leave two tracks in the list.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"clear", "add one.srt", "set -1", "clear", "add two.srt", "set -2"}));
  EXPECT_EQ(outs.back().rows->back().second, "TEST" + kDot + "two.srt");
}

}  // namespace
