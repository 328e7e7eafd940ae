// Builds Tracks from the generated DASH media (scripts/gen-media) and checks
// the result against the files themselves and ffprobe's view of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fetchers.h"

namespace player::tracks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The trailing slash matters: DiskFetcher strips this prefix and treats the rest as a path
// relative to its root.
const std::string kBase = "https://localhost:8443/media/title/";

// Returns what the command wrote to stdout. The exit status is dropped, so a command that fails
// without printing looks the same as one with no output.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// key=value lines of ffprobe's first stream and the format duration.
std::map<std::string, std::string> ffprobe(const fs::path& file) {
  // nw=1 leaves out the section wrapper lines, so stream and format fields arrive as one flat
  // list. The quotes keep a path with spaces in one piece.
  std::string out = capture("ffprobe -v error -select_streams 0 -show_entries "
                            "stream=codec_name,width,height,channels,sample_rate,color_transfer:format=duration "
                            "-of default=nw=1 '" + file.string() + "'");
  std::map<std::string, std::string> kv;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  return kv;
}

// A file that cannot be opened yields an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class MediaE2E : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. QM_MEDIA_DIR, when set, replaces the directory
  // compiled in, and a failing generator script is reported together with its command line.
  static void SetUpTestSuite() {
    const char* env = std::getenv("QM_MEDIA_DIR");
    media_ = env ? fs::path(env) : fs::path(QM_TEST_MEDIA_DIR);
    std::string cmd = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + media_.string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Static because SetUpTestSuite fills it before any fixture object exists.
  static fs::path media_;
};
fs::path MediaE2E::media_;

// Every media segment must start at a moof box and the list must tile the
// fragments up to the file's trailing index.
void expect_segments_tile_the_file(const SegmentList& segs, const std::string& file, const std::string& name) {
  // The last segment is read after the loop, so an empty list has to stop here. ASSERT leaves just
  // this helper; the calling test carries on.
  ASSERT_FALSE(segs.empty()) << name;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& s = segs[i];
    // range_end is inclusive, so the largest valid value is the file size minus one.
    ASSERT_LT(s.range_end, file.size()) << name;
    // An MP4 box starts with a 4-byte size followed by its 4-byte type, hence the offset of 4 here
    // and in the other box checks.
    EXPECT_EQ(file.substr(s.range_start + 4, 4), "moof") << name << " segment " << i;
    if (i > 0) {
      // Bytes and times must both join without gaps or overlaps: a segment ending at byte 999 is
      // followed by one starting at 1000, while its end time equals the next start time.
      EXPECT_EQ(s.range_start, segs[i - 1].range_end + 1) << name;
      EXPECT_EQ(s.start, segs[i - 1].end) << name;
    }
  }
  size_t after = segs.back().range_end + 1;
  // The size comparison comes first because substr throws when its start lies past the end of the
  // string. The box allowed after the last fragment is mfra, the random access index.
  EXPECT_TRUE(after == file.size() || file.substr(after + 4, 4) == "mfra") << name;
}

TEST_F(MediaE2E, TracksMatchTheFilesAndFfprobe) {
  fs::path dir = media_ / "title";
  auto m = manifest::Manifest::from_content(read_file(dir / "manifest.mpd"));
  ASSERT_TRUE(m) << m.error().full();
  // This media URL is not a file name under the title directory, so it is mapped to the real file.
  // The target already includes "title/", which is why links_root_ is the media root one level up.
  player::testing::DiskFetcher fetcher(kBase, dir.string(), {{"41:title-a-cs-aac", "title/a_cs_aac.mp4"}});
  fetcher.links_root_ = media_.string();
  auto r = player::testing::run_build(*m, kBase, fetcher);
  ASSERT_TRUE(r) << r.error().full();
  const Tracks& t = *r;
  EXPECT_EQ(t.duration, 6s);

  // The H.264 and HEVC sets are switchable: one ladder, by bandwidth.
  ASSERT_EQ(t.video_adaptations.size(), 1u);
  const auto& ladder = t.video_adaptations[0].representations;
  ASSERT_EQ(ladder.size(), 3u);
  // Ascending bandwidth puts the HEVC representation between the two H.264 ones, which shows that
  // the sets were interleaved and not just appended.
  EXPECT_EQ(ladder[0].media_url, "v264_180.mp4");
  EXPECT_EQ(ladder[1].media_url, "vhevc_360.mp4");
  EXPECT_EQ(ladder[2].media_url, "v264_360.mp4");
  EXPECT_EQ(t.video_adaptations[0].frame_rate, "25");

  for (const auto& v : ladder) {
    auto probe = ffprobe(dir / v.media_url);
    std::string file = read_file(dir / v.media_url);
    expect_segments_tile_the_file(v.segments, file, v.media_url);
    // A key that ffprobe did not print reads as an empty string, so the comparison fails with a
    // readable message.
    EXPECT_EQ(std::to_string(v.width), probe["width"]) << v.media_url;
    EXPECT_EQ(std::to_string(v.height), probe["height"]) << v.media_url;
    bool hevc = probe["codec_name"] == "hevc";
    // Comparing two booleans checks both directions: HEVC files must be announced as hvc1, and
    // other files must not be.
    EXPECT_EQ(v.codecs.starts_with("hvc1"), hevc) << v.codecs;
    // smpte2084 is ffprobe's name for the PQ transfer curve used by HDR10.
    EXPECT_EQ(v.hdr, probe["color_transfer"] == "smpte2084") << v.media_url;
    EXPECT_FALSE(v.dolby_vision);
    double duration = std::stod(probe["duration"]);
    // The end of the last segment serves as the track length, and it may differ from the container
    // duration by 50 ms. The audio check below allows 100 ms.
    EXPECT_NEAR(std::chrono::duration<double>(v.segments.back().end).count(), duration, 0.05) << v.media_url;
    EXPECT_EQ(file.substr(v.index.range_start + 4, 4), "sidx");
    EXPECT_EQ(file.substr(v.initialization.range_start + 4, 4), "ftyp");
  }

  ASSERT_EQ(t.audio_adaptations.size(), 2u);
  EXPECT_EQ(t.audio_adaptations[0].lang, "en");
  EXPECT_EQ(t.audio_adaptations[1].lang, "cs");
  EXPECT_EQ(t.audio_adaptations[1].roles, (std::vector<std::string>{"dub"}));
  for (const auto& set : t.audio_adaptations) {
    for (const auto& a : set.representations) {
      // ffprobe needs a real path, so the linked URL is translated here by hand, matching the link
      // given to the fetcher.
      fs::path path = a.media_url == "41:title-a-cs-aac" ? dir / "a_cs_aac.mp4" : dir / a.media_url;
      auto probe = ffprobe(path);
      expect_segments_tile_the_file(a.segments, read_file(path), a.media_url);
      EXPECT_EQ(a.channels, std::stoul(probe["channels"])) << a.media_url;
      EXPECT_EQ(std::to_string(a.audio_sampling_rate), probe["sample_rate"]) << a.media_url;
      EXPECT_EQ(a.codecs == "ec-3", probe["codec_name"] == "eac3") << a.media_url;
      EXPECT_NEAR(std::chrono::duration<double>(a.segments.back().end).count(), std::stod(probe["duration"]), 0.1);
    }
  }
  EXPECT_TRUE(t.audio_adaptations[0].representations[1].atmos);   // JOC, 5.1
  EXPECT_FALSE(t.audio_adaptations[1].representations[1].atmos);  // no JOC
  // The colon in the name must not make it look like a URL with its own scheme; it is still
  // appended to the base.
  EXPECT_EQ(t.audio_adaptations[1].representations[0].index.url(), kBase + "41:title-a-cs-aac");

  ASSERT_EQ(t.text_adaptations.size(), 2u);
  const auto& cs = t.text_adaptations[1];
  EXPECT_EQ(cs.roles, (std::vector<std::string>{"subtitle", "forced-subtitle"}));
  const auto& sub = cs.representations.at(0);
  // The subtitle is a single file named by URL, without segments to check, so the test ends by
  // confirming that the file exists on disk.
  EXPECT_EQ(sub.single_file_url, kBase + "s_cs.vtt");
  ASSERT_EQ(sub.font_downloads.size(), 1u);
  EXPECT_EQ(sub.font_downloads[0].url, kBase + "fonts/subtitle.ttf");
  EXPECT_TRUE(sub.font_downloads[0].essential);
  EXPECT_TRUE(fs::exists(dir / "s_cs.vtt"));
}

}  // namespace
}  // namespace player::tracks
