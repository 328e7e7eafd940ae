// One segmented-wvtt segment whose moofs all point their base data offset at
// the same big cue (the shape a hostile server can send), read once with
// vtt::parse_segment: wall and CPU time, the cues and the text they hold,
// and the process's peak RSS. One round per process, so the peak is this
// round's; bench/subtitles/wvtt_rounds alternates two builds and ffmpeg
// demuxing the same file over several rounds.
//
//   wvtt_bench [--moofs N] [--cue-bytes B] [--write FILE]
//
// Defaults: 1,000 moofs over one cue of 1 MiB of text (a 1.1 MB segment).
// --write also saves the segment (with ftyp and a wvtt sample description,
// so that ffmpeg finds the track).
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/vtt/vtt.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

Bytes box(std::string_view type, const Bytes& payload) {
  Bytes b;
  put32(b, static_cast<uint32_t>(payload.size() + 8));
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes words(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (auto x : v) put32(b, x);
  return b;
}

Bytes full_box(std::string_view type, uint32_t version_flags, const Bytes& body) {
  return box(type, cat({words({version_flags}), body}));
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ftyp and a movie box of one wvtt text track (id 1, 1000 ticks a second).
Bytes head() {
  Bytes ftyp = box("ftyp", cat({text("iso6"), words({0}), text("iso6dash")}));
  Bytes mvhd = full_box("mvhd", 0, cat({words({0, 0, 1000, 0, 0x00010000}), Bytes(2 + 10, 0), Bytes(36, 0),
                                        Bytes(24, 0), words({2})}));
  Bytes tkhd = full_box("tkhd", 3, cat({words({0, 0, 1, 0, 0}), Bytes(8, 0), Bytes(8, 0), Bytes(36, 0), words({0, 0})}));
  Bytes mdhd = full_box("mdhd", 0, cat({words({0, 0, 1000, 0}), words({0x55C40000})}));
  Bytes hdlr = full_box("hdlr", 0, cat({words({0}), text("text"), words({0, 0, 0}), text("wvtt"), Bytes{0}}));
  Bytes wvtt = box("wvtt", cat({Bytes(6, 0), Bytes{0, 1}, box("vttC", text("WEBVTT"))}));
  Bytes stbl = box("stbl", cat({full_box("stsd", 0, cat({words({1}), wvtt})), full_box("stts", 0, words({0})),
                                full_box("stsc", 0, words({0})), full_box("stsz", 0, words({0, 0})),
                                full_box("stco", 0, words({0}))}));
  Bytes dinf = box("dinf", full_box("dref", 0, cat({words({1}), full_box("url ", 1, {})})));
  Bytes minf = box("minf", cat({full_box("sthd", 0, {}), dinf, stbl}));
  Bytes trak = box("trak", cat({tkhd, box("mdia", cat({mdhd, hdlr, minf}))}));
  Bytes mvex = box("mvex", full_box("trex", 0, words({1, 1, 0, 0, 0})));
  return cat({ftyp, box("moov", cat({mvhd, trak, mvex}))});
}

Bytes segment(size_t moofs, size_t cue_bytes) {
  Bytes h = head();
  Bytes cue = box("vttc", box("payl", Bytes(cue_bytes, 'x')));
  const auto at = static_cast<uint32_t>(h.size() + 8);
  Bytes out = cat({h, box("mdat", cue)});
  for (size_t i = 0; i < moofs; ++i) {
    // Base data offset, default duration and size; one sample.
    Bytes tfhd = full_box("tfhd", 0x000019, words({1, 0, at, 1000, static_cast<uint32_t>(cue.size())}));
    Bytes tfdt = full_box("tfdt", 0, words({static_cast<uint32_t>(i * 1000)}));
    Bytes moof = box("moof", cat({full_box("mfhd", 0, words({static_cast<uint32_t>(i + 1)})),
                                  box("traf", cat({tfhd, tfdt, full_box("trun", 0, words({1}))}))}));
    out.insert(out.end(), moof.begin(), moof.end());
  }
  return out;
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  size_t moofs = 1000, cue_bytes = 1 << 20;
  const char* write = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--moofs") moofs = static_cast<size_t>(std::atoll(argv[i + 1]));
    else if (a == "--cue-bytes") cue_bytes = static_cast<size_t>(std::atoll(argv[i + 1]));
    else if (a == "--write") write = argv[i + 1];
  }
  const Bytes seg = segment(moofs, cue_bytes);
  if (write) {
    std::ofstream(write, std::ios::binary).write(reinterpret_cast<const char*>(seg.data()),
                                                 static_cast<std::streamsize>(seg.size()));
  }
  const double c0 = cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  auto cues = player::parsers::vtt::parse_segment(seg, 0);
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_ms() - c0;
  size_t held = 0;
  for (const auto& c : cues) held += c.text.size();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("wvtt_bench: %zu moofs over one cue of %zu bytes (%zu byte segment): %.1f ms, CPU %.1f ms, %zu cues, "
              "%.1f MiB of text, peak RSS %.1f MiB\n",
              moofs, cue_bytes, seg.size(), wall, cpu, cues.size(), static_cast<double>(held) / (1 << 20),
              static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
