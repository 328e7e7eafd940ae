// FFmpeg's log lines through the forwarder: levels, the GUID-dump demotion,
// cut lines, bad UTF-8, and the once-only installation.
#include "decoders/ffmpeg_log.h"

#include <cstring>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace player::ffmpeg_log {
namespace {

// forward takes a va_list as FFmpeg's log callback does, so this turns a plain variadic call into
// one; each va_start needs its va_end before returning.
void call_forward(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  linux_forwarder::forward(nullptr, level, fmt, args);
  va_end(args);
}

TEST(FfmpegLog, LevelTable) {
  // FFmpeg levels grow as messages matter less, and each constant closes a band: 17 is past
  // AV_LOG_ERROR (16) and belongs with 24, 25 with 32, 33 with 40.
  struct Case {
    int ffmpeg;
    log::Level want;
  } cases[] = {{0, log::Level::Error},  {8, log::Level::Error},  {16, log::Level::Error}, {17, log::Level::Warn},
               {24, log::Level::Warn},  {25, log::Level::Info},  {32, log::Level::Info},  {33, log::Level::Debug},
               {40, log::Level::Debug}, {48, log::Level::Trace}, {56, log::Level::Trace}};
  for (const auto& c : cases) EXPECT_EQ(level_for(c.ffmpeg), c.want) << c.ffmpeg;
}

TEST(FfmpegLog, GuidDumpTable) {
  // The bracketed context prefix does not count. What remains is a dump when it is a braced GUID
  // in either case, the support heading, blank, or up to 32 characters of digits and spaces; one
  // letter or a 33rd digit ends that.
  struct Case {
    const char* line;
    bool want;
  } cases[] = {
      {"[AVHWDeviceContext @ 0x55d0] {86695F12-340E-4F04-9FD3-9253DD327460}", true},
      {"{86695f12-340e-4f04-9fd3-9253dd327460}", true},
      {"[x @ 0x1] {86695G12-340E-4F04-9FD3-9253DD327460}", false},
      {"[x @ 0x1] Decoder GUIDs reported as supported:", true},
      {"[x @ 0x1] Decoder GUIDs reported as supported?", false},
      {"[x @ 0x1]    ", true},
      {"[x @ 0x1] 12 13 14", true},
      {"12345678901234567890123456789012", true},
      {"123456789012345678901234567890123", false},
      {"[x @ 0x1] 12a", false},
      {"[hevc @ 0x2] Using VAAPI for decoding", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dxva_guid_dump(c.line), c.want) << c.line;
}

TEST(FfmpegLog, LineTextCutsAtCharacterBoundary) {
  // "é" is two bytes; a cut between them drops the partial character only.
  std::string buf(9, 'a');
  buf += "\xC3\xA9";
  buf += "zz";
  ASSERT_EQ(buf.size(), 13u);
  // The limit counts a terminator, so 11 keeps ten bytes: nine letters and 0xC3, the first half of
  // the character, which is then dropped.
  auto cut = line_text(buf.data(), 13, 11);  // keeps at most 10 bytes
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(9, 'a'));
  auto whole = line_text(buf.data(), 13, 12);  // 11 bytes: the full "é"
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, std::string(9, 'a') + "\xC3\xA9");
  // A bad byte inside the line, unlike one made by the cut, rejects the whole line.
  std::string bad = "abc\xFF\n";
  EXPECT_FALSE(line_text(bad.data(), static_cast<int>(bad.size()), 2048));
  std::string blank = " \n";
  EXPECT_FALSE(line_text(blank.data(), 2, 2048));
  EXPECT_FALSE(line_text(blank.data(), 0, 2048));
  std::string trailing = "[hevc @ 0x1] hello \n";
  EXPECT_EQ(*line_text(trailing.data(), static_cast<int>(trailing.size()), 2048), "[hevc @ 0x1] hello");
}

TEST(FfmpegLog, ForwardLogsUnderFfmpegTarget) {
  testing::LogCapture logs;
  call_forward(AV_LOG_WARNING, "frame %d late\n", 7);
  // Verbose would be Debug by the level table; being a GUID dump takes it down to Trace.
  call_forward(AV_LOG_VERBOSE, "{86695F12-340E-4F04-9FD3-9253DD327460}\n");
  // Refused as bad UTF-8, so four calls leave three lines.
  call_forward(AV_LOG_ERROR, "bad \xFF byte\n");
  // 3000 characters against a 2048-byte limit leave 2047 once the terminator is counted.
  call_forward(AV_LOG_INFO, "%s", std::string(3000, 'x').c_str());
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "ffmpeg");
  EXPECT_EQ(lines[0].message, "frame 7 late");
  EXPECT_EQ(lines[1].level, log::Level::Trace);
  EXPECT_EQ(lines[2].level, log::Level::Info);
  EXPECT_EQ(lines[2].message.size(), 2047u);
}

TEST(FfmpegLog, FilteredLevelIsNotFormatted) {
  testing::LogCapture logs(testing::LogCapture::up_to(log::Level::Warn));
  // %n would crash a formatter; a refused level must never reach it.
  call_forward(AV_LOG_DEBUG, "%n");
  call_forward(AV_LOG_ERROR, "kept\n");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "kept");
}

TEST(FfmpegLog, InstallTwiceForwardsOnce) {
  testing::LogCapture logs;
  linux_forwarder::install_once();
  linux_forwarder::install_once();
  // The level is one setting for the whole process and is not put back, so later tests in the same
  // binary run with it.
  av_log_set_level(AV_LOG_VERBOSE);
  av_log(nullptr, AV_LOG_WARNING, "once %d\n", 1);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "once 1");
}

}  // namespace
}  // namespace player::ffmpeg_log
