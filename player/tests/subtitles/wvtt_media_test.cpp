// wvtt segments from scripts/gen-media's box writer, read by our fragment
// walker and WebVTT reader, checked against ffprobe's packets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "parsers/mp4_fragments.h"
#include "parsers/vtt/vtt.h"
#include "support/log_capture.h"

namespace fs = std::filesystem;
namespace vtt = player::parsers::vtt;

namespace {

// The exit status is discarded, so a command that fails shows only in its output: an ffprobe that
// prints nothing becomes an empty packet list.
std::string capture(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<uint8_t> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// (pts in ms, size) of every packet.
std::vector<std::pair<int64_t, uint32_t>> ffprobe_packets(const fs::path& file) {
  // With p=0 the csv writer leaves out the section name, so a line is just "1500,24". The pts is
  // in ticks of the stream's time base, which are milliseconds only because the track's timescale
  // is 1000, as the test checks.
  std::string out = capture("ffprobe -v error -show_entries packet=pts,size -of csv=p=0 '" + file.string() + "'");
  std::vector<std::pair<int64_t, uint32_t>> packets;
  size_t i = 0;
  while (i < out.size()) {
    size_t nl = out.find('\n', i);
    std::string line = out.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    // The comma test skips blank lines, which std::stoll would throw on.
    if (size_t comma = line.find(','); comma != std::string::npos)
      packets.emplace_back(std::stoll(line.substr(0, comma)), static_cast<uint32_t>(std::stoul(line.substr(comma + 1))));
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  return packets;
}

class WvttMedia : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, which is enough because the tests only read the
  // generated files.
  static void SetUpTestSuite() {
    std::string cmd = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + QM_TEST_MEDIA_DIR + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  fs::path dir = fs::path(QM_TEST_MEDIA_DIR) / "wvtt";
};

TEST_F(WvttMedia, SamplesMatchFfprobe) {
  auto bytes = read(dir / "segmented.mp4");
  auto tracks = player::parsers::mp4::read_fragments(bytes);
  ASSERT_TRUE(tracks.ok()) << tracks.error();
  ASSERT_EQ(tracks->size(), 1u);
  const auto& t = tracks->front();
  EXPECT_EQ(t.timescale, 1000u);
  EXPECT_EQ(t.handler, 0x74657874u);  // "text"
  auto packets = ffprobe_packets(dir / "segmented.mp4");
  // Has to stop the test on a mismatch, since the loop indexes both lists by the packet count.
  ASSERT_EQ(packets.size(), t.samples.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(static_cast<int64_t>(t.samples[i].decode_time), packets[i].first) << i;
    EXPECT_EQ(t.samples[i].size, packets[i].second) << i;
  }

  auto cues = vtt::parse_segment(bytes, 0);
  // Two vttc in the first sample, none for the vtte gap.
  ASSERT_EQ(cues.size(), 4u);
  EXPECT_EQ(cues[0].text, "Hello");
  EXPECT_EQ(cues[0].settings, "align:start line:10%");
  EXPECT_EQ(cues[1].text, "World");
  // Both cues of the first sample carry that sample's time, so the second cue is also held against
  // packet 0.
  EXPECT_EQ(cues[1].start_ms, packets[0].first);
  EXPECT_EQ(cues[1].end_ms, 1500);
  EXPECT_EQ(cues[2].text, "Third cue");
  // Packet 0 gives cues 0 and 1 and packet 1, the gap, gives none, so from index 2 cue and packet
  // numbers agree again.
  EXPECT_EQ(cues[2].start_ms, packets[2].first);
  EXPECT_EQ(cues[2].end_ms, 4000);
  EXPECT_EQ(cues[3].text, "Fourth\nline");
  EXPECT_EQ(cues[3].start_ms, packets[3].first);
  EXPECT_EQ(cues[3].end_ms, 5000);
}

TEST_F(WvttMedia, TimescaleZeroAndMissingMovieBox) {
  // The second argument sets where the cue lands: 12000 goes in, and the cue is expected to run
  // from 12000 for 2000 ms.
  auto zero = vtt::parse_segment(read(dir / "timescale0.mp4"), 12000);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].start_ms, 12000);
  EXPECT_EQ(zero[0].end_ms, 14000);

  // Must be in place before the parse, because a refused segment shows only as an empty list plus
  // a log record.
  player::testing::LogCapture logs("player::parsers::vtt");
  auto none = vtt::parse_segment(read(dir / "fragment.m4s"), 0);
  logs.stop();
  EXPECT_TRUE(none.empty());
  const auto lines = logs.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[vtt] mp4 parse failed: fragment of track 1 that no movie box declares — segment dropped");
}

}  // namespace
