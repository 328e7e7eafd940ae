// Reads codec configurations and HEVC colour information out of real files
// made with the ffmpeg command line, and checks them against ffprobe's view.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "parsers/codec_config.h"
#include "parsers/hevc_sample.h"
#include "parsers/hevc_sps.h"

namespace player::parsers {
namespace {

namespace fs = std::filesystem;
using B = std::vector<uint8_t>;

// Returns what the command writes to standard output. The exit status is not looked at, so a
// command that fails shows up only as missing output, which callers have to check.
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

// A file that cannot be opened gives an empty vector.
B read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// ffprobe's first stream: key=value fields, and its extradata from the hex dump.
struct Probe {
  // Keys are ffprobe's own field names; asking for a missing one with [] gives an empty string.
  std::map<std::string, std::string> kv;
  B extradata;
};

// The output mixes two kinds of line: hex dump rows, recognised by the colon and space after an
// eight-digit offset, and key=value fields. Anything else is ignored.
Probe ffprobe(const fs::path& file) {
  std::string out = capture(
      "ffprobe -v error -select_streams 0 -show_data -show_entries "
      "stream=profile,pix_fmt,color_range,color_space,color_transfer,color_primaries,"
      "sample_rate,channels,extradata -of default=nw=1 '" +
      file.string() + "'");
  Probe p;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 10 && line[8] == ':' && line[9] == ' ') {  // "00000000: 0102 2000 ...  text"
      // A row has up to eight groups of four digits, each with a space: 8 * 5 = 40 columns.
      // Stopping there keeps the text column from being read as hex.
      std::string hex = line.substr(10, 40);
      for (size_t i = 0; i + 1 < hex.size(); ++i) {
        // A space moves on by one column, a byte by two: once at the end of the body and once in
        // the loop header.
        if (hex[i] == ' ') continue;
        p.extradata.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        ++i;
      }
      continue;
    }
    if (auto eq = line.find('='); eq != std::string::npos) p.kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return p;
}

// Maps ffprobe's names to the numeric codes stored in the SPS. A name not listed gives -1, which
// no 8-bit code equals, so the comparison fails instead of passing by chance.
int colour_code(const std::string& name) {
  static const std::map<std::string, int> codes = {{"bt709", 1},     {"unknown", 2},    {"bt2020", 9},
                                                   {"bt2020nc", 9},  {"smpte2084", 16}, {"arib-std-b67", 18},
                                                   {"smpte170m", 6}, {"bt470bg", 5}};
  auto it = codes.find(name);
  return it == codes.end() ? -1 : it->second;
}

// The result is the payload without the box header. It points into the file's bytes, so the vector
// must outlive it.
std::optional<codec_config::Bytes> top(const B& file, std::string_view type) {
  return codec_config::find_top_box(file, type);
}

// The media files are made once and shared by all tests of the suite, which read them without
// changing them. This needs ffmpeg with libx265 and ffprobe on the path.
class MediaFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::path(QM_TEST_MEDIA_DIR);
    fs::create_directories(dir_);
    // -y lets a later run overwrite the files of an earlier one.
    const std::string ff = "ffmpeg -hide_banner -loglevel error -nostdin -y ";
    const std::string src = "-f lavfi -i testsrc2=size=160x90:rate=25:duration=0.2 ";
    // One frame only, so that the file's mdat holds a single sample. Colour is given twice: the
    // x265 parameters put it in the SPS, and the ffmpeg options set it on the stream.
    auto hevc = [&](const std::string& name, const std::string& pix, const std::string& x265,
                    const std::string& extra) {
      return ff + src + "-frames:v 1 -c:v libx265 -preset ultrafast -tag:v hvc1 -pix_fmt " + pix +
             " -x265-params log-level=error" + x265 + " " + extra + " -f mp4 '" + (dir_ / name).string() + "'";
    };
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=";
    // The set covers 8 and 10 bits, both ranges, and files with and without fragments. The HLG
    // file has 0.2 s at 25 fps, five frames, with a keyframe at least every second one, so it is
    // split into several fragments behind a moov without samples.
    const std::vector<std::string> cmds = {
        hevc("hdr10.mp4", "yuv420p10le", ":colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc",
             "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc"),
        hevc("full709.mp4", "yuv420p", ":range=full:colorprim=bt709:transfer=bt709:colormatrix=bt709",
             "-color_range pc -color_primaries bt709 -color_trc bt709 -colorspace bt709"),
        hevc("plain.mp4", "yuv420p", "", ""),
        ff + src +
            "-c:v libx265 -preset ultrafast -tag:v hev1 -pix_fmt yuv420p10le -x265-params "
            "log-level=error:keyint=2:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc "
            "-color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc "
            "-movflags +frag_keyframe+empty_moov+default_base_moof -f mp4 '" +
            (dir_ / "hlg_frag.mp4").string() + "'",
        ff + tone + "48000:duration=0.2 -ac 2 -c:a aac -f mp4 '" + (dir_ / "aac_lc.mp4").string() + "'",
        ff + tone +
            "44100:duration=0.2 -af aformat=channel_layouts=5.1 -c:a aac -profile:a aac_main "
            "-movflags +frag_keyframe+empty_moov -f mp4 '" +
            (dir_ / "aac_main51.mp4").string() + "'",
        ff + tone + "22050:duration=0.2 -ac 1 -c:a aac -f mp4 '" + (dir_ / "aac_mono.mp4").string() + "'",
    };
    // The first command that fails ends the setup and is printed.
    for (const auto& cmd : cmds) ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static fs::path dir_;
};
fs::path MediaFiles::dir_;

TEST_F(MediaFiles, HevcConfigurationMatchesFfprobe) {
  for (const char* name : {"hdr10.mp4", "full709.mp4", "plain.mp4", "hlg_frag.mp4"}) {
    SCOPED_TRACE(name);
    B file = read_bytes(dir_ / name);
    Probe probe = ffprobe(dir_ / name);
    // Without this check a failed ffprobe would show only as confusing mismatches further down.
    ASSERT_FALSE(probe.extradata.empty());

    auto record = codec_config::parse_hvcc_record(file);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, probe.extradata);  // ffmpeg's extradata is the hvcC payload

    auto nalus = codec_config::parse_hvcc_nalus(file);
    ASSERT_TRUE(nalus);
    // Makes the three indexed reads below valid.
    ASSERT_GE(nalus->size(), 3u);
    EXPECT_EQ((*nalus)[0][0] >> 1, 32);  // VPS, SPS, PPS first
    EXPECT_EQ((*nalus)[1][0] >> 1, 33);
    EXPECT_EQ((*nalus)[2][0] >> 1, 34);

    bool ten_bit = probe.kv["pix_fmt"] == "yuv420p10le";
    // This depth comes from the configuration record, the one further down from the SPS; both have
    // to agree with the pixel format.
    EXPECT_EQ(codec_config::parse_hvcc_bit_depth(file), ten_bit ? 10 : 8);

    auto colour = hevc::parse_sps_color_info(*nalus);
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->bit_depth, ten_bit ? 10 : 8);
    // Any answer other than "pc", also an unknown range, has to match a cleared flag.
    EXPECT_EQ(colour->full_range, probe.kv["color_range"] == "pc");
    EXPECT_EQ(colour->colour_primaries, colour_code(probe.kv["color_primaries"]));
    EXPECT_EQ(colour->transfer_characteristics, colour_code(probe.kv["color_transfer"]));
    EXPECT_EQ(colour->matrix_coefficients, colour_code(probe.kv["color_space"]));

    // A file with plain HEVC video and no audio must give nothing here, not a wrong match.
    EXPECT_EQ(codec_config::parse_dovi_config(file), std::nullopt);
    EXPECT_EQ(codec_config::parse_aac_config(file), std::nullopt);
  }
}

// Fixed expected numbers, so these checks do not depend on ffprobe or on the name table above.
TEST_F(MediaFiles, HevcColourValues) {
  auto colour_of = [&](const char* name) {
    B file = read_bytes(dir_ / name);
    auto nalus = codec_config::parse_hvcc_nalus(file);
    return nalus ? hevc::parse_sps_color_info(*nalus) : std::nullopt;
  };
  EXPECT_EQ(colour_of("hdr10.mp4"), (hevc::SpsColorInfo{false, 10, 9, 16, 9}));
  EXPECT_EQ(colour_of("full709.mp4"), (hevc::SpsColorInfo{true, 8, 1, 1, 1}));
  EXPECT_EQ(colour_of("hlg_frag.mp4"), (hevc::SpsColorInfo{false, 10, 9, 18, 9}));
}

// A one-frame file's mdat is exactly one sample: hvcC units and the sample in
// Annex B form must equal what ffmpeg's own mp4-to-Annex-B filter writes.
TEST_F(MediaFiles, AnnexBMatchesFfmpegBitstreamFilter) {
  for (const char* name : {"hdr10.mp4", "full709.mp4"}) {
    SCOPED_TRACE(name);
    fs::path in = dir_ / name, out = dir_ / (std::string(name) + ".hevc");
    // -c copy keeps the encoded units as they are; only their framing changes.
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + in.string() +
                      "' -c copy -bsf:v hevc_mp4toannexb -f hevc '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    B file = read_bytes(in);
    auto nalus = codec_config::parse_hvcc_nalus(file);
    auto mdat = top(file, "mdat");
    ASSERT_TRUE(nalus && mdat);
    B annexb;
    // The parameter sets go first, in the order of the record, as the filter writes them ahead of
    // the first picture.
    for (auto& n : *nalus) {
      B u = mp4::append_hevc_header(n);
      annexb.insert(annexb.end(), u.begin(), u.end());
    }
    auto bodies = mp4::hevc_nalu_bodies(*mdat);
    ASSERT_TRUE(bodies.ok()) << bodies.error();
    ASSERT_FALSE(bodies->empty());
    for (auto body : *bodies) {
      // The view is copied into a vector because the helper takes one.
      B u = mp4::append_hevc_header(B(body.begin(), body.end()));
      annexb.insert(annexb.end(), u.begin(), u.end());
    }
    EXPECT_EQ(annexb, read_bytes(out));
    // A cut sample fails as a whole.
    auto cut = mp4::hevc_nalu_bodies(mdat->first(mdat->size() - 1));
    // The missing last byte makes the final unit's length too large by one.
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), "Invalid length: Not enough bytes in the vector");
  }
}

TEST_F(MediaFiles, AacConfigurationMatchesFfprobe) {
  const std::map<std::string, int> object_types = {{"LC", 2}, {"Main", 1}};
  const std::map<std::string, int> frequency_index = {{"48000", 3}, {"44100", 4}, {"22050", 7}};
  for (const char* name : {"aac_lc.mp4", "aac_main51.mp4", "aac_mono.mp4"}) {
    SCOPED_TRACE(name);
    B file = read_bytes(dir_ / name);
    Probe probe = ffprobe(dir_ / name);
    auto aac = codec_config::parse_aac_config(file);
    ASSERT_TRUE(aac);
    // at() throws for a profile not in the table, so an unexpected encoder result fails the test.
    EXPECT_EQ(aac->object_type, object_types.at(probe.kv["profile"]));
    EXPECT_EQ(aac->sampling_frequency_index, frequency_index.at(probe.kv["sample_rate"]));
    // The configuration number equals the channel count for the 1, 2 and 6 channels used here. It
    // would not for 7.1, where 8 channels have configuration 7.
    EXPECT_EQ(aac->channel_configuration, std::stoi(probe.kv["channels"]));
    ASSERT_GE(probe.extradata.size(), 2u);
    // The object type is the top five bits of the first byte: 0x11 >> 3 is 2, LC.
    EXPECT_EQ(aac->object_type, probe.extradata[0] >> 3);
    // The decoder gets the DecoderSpecificInfo byte for byte.
    EXPECT_EQ(codec_config::parse_aac_dsi(file), std::optional<B>(probe.extradata));
    EXPECT_EQ(codec_config::parse_hvcc_nalus(file), std::nullopt);
  }
}

// Only the bytes up to the end of 'moov', as a player fetches them.
TEST_F(MediaFiles, InitializationSegmentAlone) {
  B file = read_bytes(dir_ / "hlg_frag.mp4");
  auto moov = top(file, "moov");
  ASSERT_TRUE(moov);
  // The end of the moov payload minus the start of the file is the length to keep, which includes
  // the boxes before moov and its header.
  B init(file.cbegin(), file.cbegin() + (moov->data() + moov->size() - file.data()));
  // The configuration lies entirely in moov, so dropping the fragments must not change the result.
  EXPECT_EQ(codec_config::parse_hvcc_nalus(init), codec_config::parse_hvcc_nalus(file));
  // Cut inside moov: its size no longer fits, so nothing is found.
  init.pop_back();
  EXPECT_EQ(codec_config::parse_hvcc_nalus(init), std::nullopt);
  EXPECT_EQ(codec_config::parse_hvcc_bit_depth(init), std::nullopt);
}

}  // namespace
}  // namespace player::parsers
