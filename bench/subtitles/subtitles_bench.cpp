// Reading side-loaded subtitle files (sidecar::parse: decode, detect, parse,
// plain cues) against ffmpeg decoding the same file's subtitle stream to ASS
// ("-map 0:s -c:s ass -f null -"; without the map nothing is decoded).
// Rounds alternate between the two; medians of wall and CPU time, peak RSS.
// Exits non-zero when a file takes longer than ffmpeg's rtime.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "parsers/sidecar/sidecar.h"

namespace fs = std::filesystem;
namespace sc = player::parsers::sidecar;

namespace {

// SRT wants a comma before the milliseconds and WebVTT a dot, hence `sep`: 3723004 ms with a comma
// gives 01:02:03,004.
std::string ts(int64_t ms, char sep) {
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, sep, ms % 1000);
}

// ASS times carry hundredths, and the integer division drops the last digit: 3723456 ms gives
// 1:02:03.45.
std::string ass_ts(int64_t ms) { return fmt::format("{}:{:02}:{:02}.{:02}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms / 10 % 100); }

// The accented lines make the UTF-8 input multi-byte, and their letters all exist in Windows-1250.
// A line with a character outside that set would make the iconv step in main fail.
const char* kLines[] = {"The quick brown fox jumps over the lazy dog", "Příliš žluťoučký kůň úpěl ďábelské ódy",
                        "Where are you going, my friend?", "Ještě jednou, prosím, a pomalu."};

// Cue i runs from 2i s to 2i + 1.5 s, so cues never overlap; the numbers written are one higher
// than i. For i = 1 that is cue 2, from 00:00:02,000 to 00:00:03,500.
std::string srt(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += fmt::format("{}\n{} --> {}\n{}\n{}\n\n", i + 1, ts(i * 2000, ','), ts(i * 2000 + 1500, ','), kLines[i % 4],
                     kLines[(i + 1) % 4]);
  return s;
}

// The same timing as srt, with cue identifiers, positioning settings, tags and an entity added, so
// that the parser has markup to strip and not just text to copy.
std::string vtt(int n) {
  std::string s = "WEBVTT\n\n";
  const char* settings[] = {"align:start line:10%", "position:20%,line-left size:50%", "line:-1", ""};
  for (int i = 0; i < n; ++i)
    s += fmt::format("c{}\n{} --> {} {}\n<i>{}</i> &amp; <b>{}</b>\n\n", i, ts(i * 2000, '.'), ts(i * 2000 + 1500, '.'),
                     settings[i % 4], kLines[i % 4], kLines[(i + 2) % 4]);
  return s;
}

std::string ass(int n) {
  std::string s =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\n\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n"
      "Style: Default,Arial,48,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,40,40,40,1\n"
      "Style: Top,Arial,40,&H0000FFFF,&H000000FF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,1,2,1,8,40,40,40,1\n\n"
      "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  const char* blocks[] = {"{\\an8\\fs40\\c&H00FF00&}", "{\\pos(960,540)\\fad(200,200)}", "{\\i1}",
                          "{\\t(0,500,\\fscx120\\fscy120)\\bord3}"};
  // The override blocks go in as arguments, so their braces stay single; only the {\i0} in the
  // format string needs doubled braces. Events 0, 3, 6 and so on take the Top style, the others
  // Default.
  for (int i = 0; i < n; ++i)
    s += fmt::format("Dialogue: 0,{},{},{},,0,0,0,,{}{}\\N{{\\i0}}{}\n", ass_ts(i * 2000), ass_ts(i * 2000 + 1500),
                     i % 3 ? "Default" : "Top", blocks[i % 4], kLines[i % 4], kLines[(i + 1) % 4]);
  return s;
}

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Linux reports ru_maxrss in KiB. For RUSAGE_CHILDREN it is the largest single child waited for,
// not the sum of them.
long max_rss_kb(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the middle two: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct FfmpegRun {
  // A negative rtime marks a run without a readable benchmark line; main stops on it.
  double rtime = -1, utime = 0, stime = 0;
};

// `extra` stands before -i because ffmpeg applies options there to the input, which is where the
// character set belongs. ffmpeg logs to stderr, so 2>&1 is what brings the benchmark line into the
// pipe.
FfmpegRun ffmpeg(const fs::path& file, const std::string& extra) {
  std::string cmd = "ffmpeg -hide_banner -nostdin -benchmark " + extra + " -i '" + file.string() +
                    "' -map 0:s -c:s ass -f null - 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  FfmpegRun r;
  // Searching from the end takes the last such line, past whatever ffmpeg logged before it.
  size_t at = out.rfind("bench: utime=");
  if (at != std::string::npos)
    std::sscanf(out.c_str() + at, "bench: utime=%lfs stime=%lfs rtime=%lfs", &r.utime, &r.stime, &r.rtime);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qm-subtitles-bench";
  fs::create_directories(dir);
  constexpr int kCues = 20000;
  auto write = [&](const std::string& name, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before iconv, ffmpeg or the loop below opens it.
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  struct File {
    fs::path path;
    std::string ffmpeg_extra;
  };
  std::vector<File> files = {
      {write("cues.srt", srt(kCues)), ""},
      {write("settings.vtt", vtt(kCues)), ""},
      {write("events.ass", ass(kCues)), ""},
  };
  write("utf8.srt", srt(kCues));
  std::string conv = "iconv -f UTF-8 -t WINDOWS-1250 '" + (dir / "utf8.srt").string() + "' > '" +
                     (dir / "cp1250.srt").string() + "'";
  if (std::system(conv.c_str()) != 0) return 2;
  // Only ffmpeg is told the character set; sc::parse gets the same arguments for every file and
  // has to find the encoding itself.
  files.push_back({dir / "cp1250.srt", "-sub_charenc CP1250"});

  int rounds = 5;
  // atoi gives 0 for text that is no number, and max lifts that to 1, so each median has at least
  // one sample.
  if (const char* r = std::getenv("QM_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  bool ok = true;
  for (const auto& f : files) {
    std::ifstream in(f.path, std::ios::binary);
    // The file is read once, ahead of the timers, so our figures leave out disk access while
    // ffmpeg's rtime covers its own reading.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<double> ours_wall, ours_cpu, ff_wall, ff_cpu;
    size_t cues = 0;
    std::string encoding;
    for (int i = 0; i < rounds; ++i) {
      double c0 = cpu_seconds(RUSAGE_SELF);
      auto t0 = std::chrono::steady_clock::now();
      auto r = sc::parse(bytes, sc::SubtitleFormat::Auto, std::nullopt, 0);
      // The wall clock is stopped before getrusage is called again, which keeps that call out of
      // the wall time.
      ours_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - c0);
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", f.path.c_str(), r.error().message().c_str());
        return 2;
      }
      cues = r->cues.size();
      encoding = r->encoding;
      auto ff = ffmpeg(f.path, f.ffmpeg_extra);
      if (ff.rtime < 0) {
        std::fprintf(stderr, "%s: no ffmpeg benchmark line\n", f.path.c_str());
        return 2;
      }
      ff_wall.push_back(ff.rtime);
      ff_cpu.push_back(ff.utime + ff.stime);
    }
    double ow = median(ours_wall), fw = median(ff_wall);
    double mb = static_cast<double>(bytes.size()) / 1e6;
    std::printf(
        "subtitles_bench: %-12s %6.2f MB %6zu cues (%s): ours %.1f ms wall / %.1f ms CPU (%.0f MB/s, %.0f kcues/s); "
        "ffmpeg %.1f ms rtime / %.1f ms CPU; ratio %.3f (target <= 1.0, aim 0.5)\n",
        f.path.filename().c_str(), mb, cues, encoding.c_str(), ow * 1e3, median(ours_cpu) * 1e3, mb / ow,
        static_cast<double>(cues) / ow / 1e3, fw * 1e3, median(ff_cpu) * 1e3, ow / fw);
    // A slow file only marks the result, so the remaining files are still measured and printed.
    // Exit status 1 therefore means a missed target, and 2 a step that failed. Equal medians pass.
    if (ow > fw) ok = false;
  }
  std::printf("subtitles_bench: peak RSS ours %.1f MB (whole process), ffmpeg %.1f MB (largest run)\n",
              static_cast<double>(max_rss_kb(RUSAGE_SELF)) / 1024.0, static_cast<double>(max_rss_kb(RUSAGE_CHILDREN)) / 1024.0);
  return ok ? 0 : 1;
}
