/*
 * Turns the 'moov' and 'moof' boxes of a fragmented MP4 segment into per-track sample lists with
 * offsets, sizes, flags and times. Reader walks the top level once: a 'moov' fills the track table
 * and its defaults, and each 'moof' then appends samples to the tracks it names, so a track must
 * be declared before its first fragment. Decode times and the byte budget carry over from one
 * fragment to the next. Samples hold positions in the input, not data.
 */
#include "parsers/mp4_fragments.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "parsers/mp4_read.h"

namespace player::parsers::mp4 {
namespace {

using Res = Result<std::vector<FragmentTrack>, std::string>;

// The array reference accepts only four characters plus the terminator, so a name of the wrong
// length does not compile.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

std::string name_of(uint32_t t) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>(t >> (24 - 8 * i));
    s[i] = c >= 0x20 && c < 0x7F ? c : '?';
  }
  return s;
}

struct Box {
  uint32_t type = 0;
  size_t start = 0;  // offset of the header within the parent's span
  ByteCursor payload;
};

// One box header at the front of c; nothing at the end, an error when the
// box is malformed or runs past c.
Result<std::optional<Box>, std::string> next_box(ByteCursor& c, size_t base) {
  if (c.empty()) return std::optional<Box>{};
  if (c.size() < 8) return Err(fmt::format("box header truncated ({} bytes left)", c.size()));
  // Reads go through a copy, so c moves only when the whole box is accepted. for_each_top relies
  // on this to look at the header of a failed box.
  ByteCursor h = c;
  uint64_t size = read_u32(h).value();
  uint32_t type = read_u32(h).value();
  size_t header = 8;
  if (size == 1) {
    auto large = read_u64(h);
    if (!large) return Err(fmt::format("box '{}' truncated", name_of(type)));
    size = *large;
    header = 16;
  } else if (size == 0) {
    size = c.size();
  }
  // Besides keeping the payload length from wrapping, this makes each accepted box take at least 8
  // bytes, so the walks over boxes always come to an end.
  if (size < header) return Err(fmt::format("box '{}' has size {}", name_of(type), size));
  if (size > c.size()) return Err(fmt::format("box '{}' runs past the end ({} > {})", name_of(type), size, c.size()));
  Box b{type, base, c.subspan(header, static_cast<size_t>(size) - header)};
  c = c.subspan(static_cast<size_t>(size));
  return std::optional<Box>{b};
}

// Takes the cursor by value, so the caller's own does not move. The first error, from a header or
// from f, ends the walk and is passed up.
template <typename F>
Result<bool, std::string> for_each_box(ByteCursor c, F&& f) {
  size_t total = c.size();
  for (;;) {
    size_t at = total - c.size();
    auto b = next_box(c, at);
    if (!b) return Err(b.error());
    if (!*b) return true;
    if (auto r = f(**b); !r) return Err(r.error());
  }
}

Result<uint32_t, std::string> u32(ByteCursor& c, const char* box) {
  auto v = read_u32(c);
  if (!v) return Err(fmt::format("box '{}' truncated", box));
  return *v;
}

uint64_t sat_add(uint64_t a, int64_t b) {
  if (b >= 0) {
    uint64_t r;
    return __builtin_add_overflow(a, static_cast<uint64_t>(b), &r) ? std::numeric_limits<uint64_t>::max() : r;
  }
  // Negating b directly would overflow for the smallest int64_t. For b = -8 this is 7 + 1 = 8, so
  // a = 100 gives 92 and a = 5 stops at 0.
  uint64_t m = static_cast<uint64_t>(-(b + 1)) + 1;
  return a < m ? 0 : a - m;
}

// State of one pass over a segment. `all` and `budget` must be set before read(), which moves the
// tracks out, so an instance serves one segment only.
struct Reader {
  std::span<const uint8_t> all;
  size_t sample_count = 0;  // over every track and fragment: the segment's cap
  // Bytes the segment's samples may still take, over all its moofs: many
  // fragments pointing at the same data cannot make it samples again.
  uint64_t budget = 0;
  std::map<uint32_t, FragmentTrack> tracks;
  std::map<uint32_t, bool> seen_tfdt;  // the first fragment of a track sets the start
  // Decode time of each track's next sample, carried across runs and fragments.
  std::map<uint32_t, uint64_t> next_decode;

  Result<bool, std::string> trak(ByteCursor p) {
    FragmentTrack t;
    bool have_id = false;
    auto r = for_each_box(p, [&](const Box& b) -> Result<bool, std::string> {
      ByteCursor c = b.payload;
      if (b.type == fourcc("tkhd")) {
        auto vf = u32(c, "tkhd");
        if (!vf) return Err(vf.error());
        // Version 1 stores the creation and modification times in 8 bytes each, version 0 in 4.
        // The track id follows them.
        size_t skip = (*vf >> 24) == 1 ? 16 : 8;
        if (c.size() < skip) return Err(std::string("box 'tkhd' truncated"));
        c = c.subspan(skip);
        auto id = u32(c, "tkhd");
        if (!id) return Err(id.error());
        t.track_id = *id;
        have_id = true;
      } else if (b.type == fourcc("mdia")) {
        return for_each_box(b.payload, [&](const Box& m) -> Result<bool, std::string> {
          ByteCursor d = m.payload;
          if (m.type == fourcc("mdhd")) {
            auto vf = u32(d, "mdhd");
            if (!vf) return Err(vf.error());
            size_t skip = (*vf >> 24) == 1 ? 16 : 8;
            if (d.size() < skip) return Err(std::string("box 'mdhd' truncated"));
            d = d.subspan(skip);
            auto ts = u32(d, "mdhd");
            if (!ts) return Err(ts.error());
            t.timescale = *ts;
          } else if (m.type == fourcc("hdlr")) {
            if (d.size() < 12) return Err(std::string("box 'hdlr' truncated"));
            d = d.subspan(8);
            t.handler = read_u32(d).value();
          }
          return true;
        });
      }
      return true;
    });
    if (!r) return Err(r.error());
    if (!have_id) return Err(std::string("track without 'tkhd'"));
    // The table is touched only after the whole trak has parsed. A repeated trak replaces the
    // entry, samples included, and keeps just the defaults.
    auto& slot = tracks[t.track_id];
    TrackDefaults keep = slot.defaults;  // a trex may come first
    slot = std::move(t);
    slot.defaults = keep;
    return true;
  }

  Result<bool, std::string> moov(ByteCursor p) {
    return for_each_box(p, [&](const Box& b) -> Result<bool, std::string> {
      if (b.type == fourcc("trak")) return trak(b.payload);
      if (b.type != fourcc("mvex")) return true;
      return for_each_box(b.payload, [&](const Box& x) -> Result<bool, std::string> {
        if (x.type != fourcc("trex")) return true;
        ByteCursor c = x.payload;
        // Version and flags plus five 32-bit fields make 24 bytes, so the reads below cannot run
        // short.
        if (c.size() < 24) return Err(std::string("box 'trex' truncated"));
        c = c.subspan(4);
        uint32_t id = read_u32(c).value();
        TrackDefaults d;
        d.sample_description_index = read_u32(c).value();
        d.duration = read_u32(c).value();
        d.size = read_u32(c).value();
        d.flags = read_u32(c).value();
        auto it = tracks.find(id);
        if (it == tracks.end()) {
          // Declared by its trak later in the same moov, or never (then unusable).
          FragmentTrack t;
          t.track_id = id;
          t.defaults = d;
          // Parked here instead of in `tracks`, so that a trex alone does not declare a track.
          // for_each_top applies it once the whole 'moov' is read.
          tracks_pending_trex[id] = t;
        } else {
          it->second.defaults = d;
        }
        return true;
      });
    });
  }
  std::map<uint32_t, FragmentTrack> tracks_pending_trex;

  // Works in two phases: it collects the child boxes, then resolves track, base and defaults and
  // runs the truns. A 'trun' stored ahead of 'tfhd' or 'tfdt' is therefore still read with their
  // values.
  Result<bool, std::string> traf(ByteCursor p, size_t moof_start, uint64_t& prev_end, bool first_traf) {
    // tfhd first: it names the track.
    std::optional<uint32_t> id;
    uint32_t tf_flags = 0;
    std::optional<uint64_t> base_offset;
    std::optional<uint32_t> def_duration, def_size, def_flags;
    std::optional<uint64_t> tfdt;
    std::vector<ByteCursor> runs;
    auto r = for_each_box(p, [&](const Box& b) -> Result<bool, std::string> {
      ByteCursor c = b.payload;
      if (b.type == fourcc("tfhd")) {
        auto vf = u32(c, "tfhd");
        auto tid = vf ? u32(c, "tfhd") : vf;
        if (!tid) return Err(tid.error());
        tf_flags = *vf & 0xFFFFFF;
        id = *tid;
        // Absent optional fields take no bytes, so the calls below must follow the stored order.
        // The sample description index is read only to move past it.
        auto field = [&](uint32_t flag, auto& out, bool wide) -> Result<bool, std::string> {
          if (!(tf_flags & flag)) return true;
          if (wide) {
            auto v = read_u64(c);
            if (!v) return Err(std::string("box 'tfhd' truncated"));
            out = *v;
          } else {
            auto v = u32(c, "tfhd");
            if (!v) return Err(v.error());
            out = *v;
          }
          return true;
        };
        std::optional<uint32_t> sdi;
        if (auto e = field(0x1, base_offset, true); !e) return e;
        if (auto e = field(0x2, sdi, false); !e) return e;
        if (auto e = field(0x8, def_duration, false); !e) return e;
        if (auto e = field(0x10, def_size, false); !e) return e;
        if (auto e = field(0x20, def_flags, false); !e) return e;
      } else if (b.type == fourcc("tfdt")) {
        auto vf = u32(c, "tfdt");
        if (!vf) return Err(vf.error());
        if ((*vf >> 24) == 1) {
          auto v = read_u64(c);
          if (!v) return Err(std::string("box 'tfdt' truncated"));
          tfdt = *v;
        } else {
          auto v = u32(c, "tfdt");
          if (!v) return Err(v.error());
          tfdt = *v;
        }
      } else if (b.type == fourcc("trun")) {
        runs.push_back(b.payload);
      }
      return true;
    });
    if (!r) return Err(r.error());
    if (!id) return Err(std::string("track fragment without 'tfhd'"));
    auto it = tracks.find(*id);
    if (it == tracks.end()) return Err(fmt::format("fragment of track {} that no movie box declares", *id));
    FragmentTrack& t = it->second;
    if (!seen_tfdt[*id]) {
      seen_tfdt[*id] = true;
      // Without a 'tfdt' the track starts at 0. In later fragments the stored time is not applied:
      // decode goes on from the summed durations.
      next_decode[*id] = tfdt.value_or(0);
    }
    uint64_t& decode = next_decode[*id];
    // An explicit offset wins. Otherwise data counts from the 'moof' when the flag asks for it or
    // this is the first traf, and from the end of the previous traf's data in the remaining case.
    uint64_t base = base_offset ? *base_offset
                    : (tf_flags & 0x20000) || first_traf ? moof_start
                                                         : prev_end;
    // The fragment's defaults override those of the 'trex', and a value in a 'trun' record
    // overrides both.
    uint32_t dur = def_duration.value_or(t.defaults.duration);
    uint32_t size = def_size.value_or(t.defaults.size);
    uint32_t flags = def_flags.value_or(t.defaults.flags);
    uint64_t data = base;
    for (ByteCursor run : runs) {
      auto e = trun(run, t, base, data, decode, dur, size, flags);
      if (!e) return Err(e.error());
    }
    prev_end = data;
    return true;
  }

  Result<bool, std::string> trun(ByteCursor c, FragmentTrack& t, uint64_t base, uint64_t& data, uint64_t& decode,
                                 uint32_t dur, uint32_t size, uint32_t flags) {
    auto vf = u32(c, "trun");
    auto count = vf ? u32(c, "trun") : vf;
    if (!count) return Err(count.error());
    uint32_t f = *vf & 0xFFFFFF;
    bool v1 = (*vf >> 24) != 0;
    if (f & 0x1) {
      auto off = u32(c, "trun");
      if (!off) return Err(off.error());
      // The offset is signed and counts from the base, not from the end of the previous run. A run
      // without one continues at that end.
      data = sat_add(base, static_cast<int32_t>(*off));
    }
    std::optional<uint32_t> first_flags;
    if (f & 0x4) {
      auto ff = u32(c, "trun");
      if (!ff) return Err(ff.error());
      first_flags = *ff;
    }
    // Bytes of one sample record: flags 0x100 and 0x200 together give 8. With no per-sample fields
    // it is 0, the size check below never stops the loop, and the input bounds and the budget have
    // to.
    size_t record = 4 * (((f & 0x100) != 0) + ((f & 0x200) != 0) + ((f & 0x400) != 0) + ((f & 0x800) != 0));
    const uint64_t input = all.size();
    for (uint32_t i = 0; i < *count; ++i) {
      if (c.size() < record) break;  // the records run out: the run stops
      FragmentSample s;
      s.duration = (f & 0x100) ? read_u32(c).value() : dur;
      s.size = (f & 0x200) ? read_u32(c).value() : size;
      s.flags = (f & 0x400) ? read_u32(c).value() : (i == 0 && first_flags) ? *first_flags : flags;
      if (f & 0x800) {
        uint32_t raw = read_u32(c).value();
        // Example: FFFFFC00 is -1024 in version 1 but 4294966272 in version 0.
        s.composition_offset = v1 ? static_cast<int64_t>(static_cast<int32_t>(raw)) : static_cast<int64_t>(raw);
      }
      s.offset = data;
      // The first test must come first, as input - data would wrap for an offset past the end.
      // Offsets saturated by sat_add stop here too.
      if (data > input || s.size > input - data) break;  // the sample leaves the input: the run stops
      // Every sample takes at least one byte of the segment's budget, so
      // zero-sized ones cannot make a run, or many runs, take the input again.
      uint64_t need = std::max<uint32_t>(s.size, 1);
      // Example: an input of 1000 bytes has room for two samples of 400. A third leaves need 400
      // against a budget of 200 and fails the whole read, even if it points at bytes already used.
      if (need > budget || sample_count >= kMaxSamplesPerSegment)
        return Err(fmt::format("track {}: more samples than the segment can hold", t.track_id));
      budget -= need;
      ++sample_count;
      s.decode_time = decode;
      decode += s.duration;
      data = sat_add(data, s.size);
      t.samples.push_back(s);
    }
    // A run that stopped early still succeeds. Its earlier samples stay, and data and decode stand
    // just after the last one kept.
    return true;
  }

  Res read() {
    auto r = for_each_top();
    if (!r) return Err(r.error());
    std::vector<FragmentTrack> out;
    out.reserve(tracks.size());
    // The map is ordered, so tracks come out by ascending id, including declared ones without
    // samples.
    for (auto& [id, t] : tracks) out.push_back(std::move(t));
    return out;
  }

  // Has its own loop because the top level forgives what for_each_box does not: a segment may end
  // in the middle of a box.
  Result<bool, std::string> for_each_top() {
    ByteCursor c = all;
    for (;;) {
      size_t at = all.size() - c.size();
      if (c.size() < 8) return true;  // trailing bytes of a cut segment
      ByteCursor peek = c;
      auto b = next_box(peek, at);
      if (!b) {
        // A cut mdat or trailing junk ends the walk; cut moov/moof is an error.
        ByteCursor h = c.subspan(4, 4);
        uint32_t type = read_u32(h).value();
        if (type == fourcc("moov") || type == fourcc("moof")) return Err(b.error());
        return true;
      }
      c = peek;
      const Box& box = **b;
      if (box.type == fourcc("moov")) {
        if (auto e = moov(box.payload); !e) return e;
        // Runs after the full walk because a trak may follow its trex. Entries that still match no
        // track are dropped by the clear.
        for (auto& [id, t] : tracks_pending_trex) {
          if (auto it = tracks.find(id); it != tracks.end()) it->second.defaults = t.defaults;
        }
        tracks_pending_trex.clear();
      } else if (box.type == fourcc("moof")) {
        // `at` is the position of the 'moof' in the input, which makes the sample offsets derived
        // from it absolute.
        uint64_t prev_end = at;
        bool first = true;
        auto e = for_each_box(box.payload, [&](const Box& x) -> Result<bool, std::string> {
          if (x.type != fourcc("traf")) return true;
          auto r = traf(x.payload, at, prev_end, first);
          first = false;
          return r;
        });
        if (!e) return e;
      }
    }
  }
};

}  // namespace

Result<std::vector<FragmentTrack>, std::string> read_fragments(std::span<const uint8_t> bytes) {
  Reader r;
  r.all = bytes;
  r.budget = bytes.size();
  return r.read();
}

}  // namespace player::parsers::mp4
