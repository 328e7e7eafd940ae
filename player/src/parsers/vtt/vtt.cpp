#include "parsers/vtt/vtt.h"

#include <algorithm>

#include <fmt/format.h>

#include "parsers/mp4_fragments.h"
#include "parsers/unicode.h"
#include "utils/log.h"
#include "utils/utf8.h"

namespace player::parsers::vtt {
namespace {

constexpr std::string_view kTarget = "player::parsers::vtt";

std::string strip_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) break;  // an unclosed tag takes the rest
    i = gt + 1;
  }
  return out;
}

std::optional<char32_t> numeric_reference(std::string_view name) {
  // name starts after "#"
  unsigned base = 10;
  if (!name.empty() && (name.front() == 'x' || name.front() == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : name) {
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

std::optional<char32_t> reference(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name == "nbsp") return char32_t{0xA0};
  if (name == "lrm") return char32_t{0x200E};
  if (name == "rlm") return char32_t{0x200F};
  if (name.starts_with('#')) return numeric_reference(name.substr(1));
  return std::nullopt;
}

std::string decode_references(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    // A name is 1 to 10 bytes: a ";" further on cannot close a reference.
    std::string_view window = s.substr(amp + 1, 11);
    size_t semi = window.find(';');
    if (semi != std::string_view::npos && semi >= 1 && semi <= 10) {
      if (auto c = reference(window.substr(0, semi))) {
        utf8::append(out, *c);
        i = amp + 1 + semi + 1;
        continue;
      }
    }
    out.push_back('&');
    i = amp + 1;
  }
  return out;
}

void append_line(std::string& text, std::string_view line) {
  std::string cleaned = clean_cue_line(line);
  if (!text.empty()) text.push_back('\n');
  text.append(cleaned);
}

// Digits with an optional sign, nothing else; nothing on overflow.
std::optional<int64_t> read_part(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, neg ? -(c - '0') : (c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::optional<int64_t> scaled_ms(int64_t ticks, uint32_t timescale) {
  __int128 v = static_cast<__int128>(ticks) * 1000 / timescale;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

struct BoxView {
  uint32_t type;
  std::span<const uint8_t> payload;
};

// Boxes inside a sample or a vttc: a size below 8 or past the end stops the walk.
template <typename F>
void walk(std::span<const uint8_t> p, F&& f) {
  size_t pos = 0;
  while (p.size() - pos >= 8) {
    uint32_t size = uint32_t(p[pos]) << 24 | uint32_t(p[pos + 1]) << 16 | uint32_t(p[pos + 2]) << 8 | p[pos + 3];
    uint32_t type = uint32_t(p[pos + 4]) << 24 | uint32_t(p[pos + 5]) << 16 | uint32_t(p[pos + 6]) << 8 | p[pos + 7];
    if (size < 8 || size > p.size() - pos) return;
    f(BoxView{type, p.subspan(pos + 8, size - 8)}, size);
    pos += size;
  }
}

constexpr uint32_t kVttc = 0x76747463, kPayl = 0x7061796C, kSttg = 0x73747467;

std::string_view as_text(std::span<const uint8_t> p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

void vttc_cue(std::span<const uint8_t> payload, int64_t start, int64_t end, std::vector<VttCue>& out) {
  std::string text, settings;
  walk(payload, [&](const BoxView& b, uint32_t) {
    std::string_view t = as_text(b.payload);
    if (!utf8::valid(t)) return;
    if (b.type == kPayl) {
      size_t i = 0;
      while (i < t.size()) {
        size_t nl = t.find('\n', i);
        std::string_view line = t.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
        if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
        append_line(text, line);
        if (nl == std::string_view::npos) break;
        i = nl + 1;
      }
    } else if (b.type == kSttg) {
      settings = std::string(unicode::trim(t));
    }
  });
  if (text.empty()) return;
  VttCue cue;
  cue.text = unicode::is_nfc(text) ? std::move(text) : unicode::nfc(text);
  cue.layout = CueLayout::parse(settings);
  cue.settings = std::move(settings);
  cue.start_ms = start;
  cue.end_ms = end;
  out.push_back(std::move(cue));
}

std::vector<VttCue> parse_mp4(std::span<const uint8_t> bytes, int64_t fallback_start_ms) {
  auto tracks = mp4::read_fragments(bytes);
  if (!tracks) {
    QM_DEBUG(kTarget, "[vtt] mp4 parse failed: {} — segment dropped", tracks.error());
    return {};
  }
  std::vector<VttCue> out;
  if (tracks->empty() || tracks->front().samples.empty()) return out;
  const auto& track = tracks->front();
  const uint32_t T = track.timescale;
  // The samples' sizes sum to at most the segment's length; so must the text
  // made of them, which normalisation could still grow.
  size_t text_bytes = 0;
  for (const auto& s : track.samples) {
    if (s.offset > bytes.size() || s.size > bytes.size() - s.offset) continue;
    int64_t start, end;
    if (T != 0) {
      // Composition time in 128 bits: a time whose milliseconds overflow skips the sample.
      __int128 ct = static_cast<__int128>(s.decode_time) + s.composition_offset;
      if (ct > INT64_MAX || ct < INT64_MIN) continue;
      auto st = scaled_ms(static_cast<int64_t>(ct), T);
      auto du = scaled_ms(s.duration, T);
      if (!st || !du || __builtin_add_overflow(*st, *du, &end)) continue;
      start = *st;
    } else {
      start = fallback_start_ms;
      if (__builtin_add_overflow(start, int64_t{2000}, &end)) continue;
    }
    if (s.size < 8) continue;
    walk(bytes.subspan(s.offset, s.size), [&](const BoxView& b, uint32_t size) {
      if (b.type != kVttc || size < 16) return;
      const size_t before = out.size();
      vttc_cue(b.payload, start, end, out);
      if (out.size() > before) text_bytes += out.back().text.size();
    });
    if (text_bytes > bytes.size()) {
      QM_DEBUG(kTarget, "[vtt] mp4 parse failed: {} — segment dropped",
               fmt::format("cues hold more text than the segment's {} bytes", bytes.size()));
      return {};
    }
  }
  return out;
}

bool has_webvtt_magic(std::span<const uint8_t> bytes) {
  if (bytes.size() < 6) return false;
  std::string_view head = as_text(bytes.subspan(0, std::min<size_t>(bytes.size(), 64 + 5)));
  size_t at = head.find("WEBVTT");
  return at != std::string_view::npos && at <= 63;
}

std::string_view trim_block(std::string_view s) {
  auto junk = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!s.empty() && junk(s.front())) s.remove_prefix(1);
  while (!s.empty() && junk(s.back())) s.remove_suffix(1);
  return s;
}

// The end text runs to the first White_Space code point; the rest are settings.
std::pair<std::string_view, std::string_view> split_end(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto d = utf8::decode_next(s, i);
    if (d.valid && unicode::is_white_space(d.code_point))
      return {s.substr(0, i), unicode::trim(s.substr(i + d.length))};
    i += d.length;
  }
  return {s, {}};
}

bool has_arrow(std::string_view line) { return line.find("-->") != std::string_view::npos; }

// SubRip's counter: ASCII digits only.
bool is_counter(std::string_view line) {
  line = unicode::trim(line);
  return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Timing {
  int64_t start_ms, end_ms;
  std::string_view settings;
};

// "start --> end [settings]", trimmed; nothing unless both times read.
std::optional<Timing> read_timing(std::string_view line) {
  size_t arrow = line.find("-->");
  if (arrow == std::string_view::npos) return std::nullopt;
  auto [end_text, settings] = split_end(unicode::trim_start(line.substr(arrow + 3)));
  auto start = parse_timestamp(unicode::trim(line.substr(0, arrow)));
  auto end = parse_timestamp(end_text);
  if (!start || !end) return std::nullopt;
  return Timing{*start, *end, settings};
}

// Cues of the text form, block by block. A timing line opens a cue wherever
// it stands, so cues written without a blank line between them are not lost;
// the line just before it is its identifier when it opens the block, or
// SubRip's counter when it is a number. In WebVTT any line holding "-->" ends
// the cue text, and one whose times do not read drops the rest of its block.
// In SubRip only a line whose two times read is a timing line, so "-->" in
// text stays text; a counter that opens a block over a "-->" line that does
// not read is a cue that failed, dropped with its text (digits inside a cue's
// text are text, whatever follows them). A blank line ends a WebVTT cue; without
// the WEBVTT header (SubRip) text after a blank line that opens no cue still
// belongs to the cue before it.
class TextReader {
 public:
  explicit TextReader(std::vector<VttCue>& out) : out_(out) {}

  void block(std::string_view block) {
    if (first_) subrip_ = !block.starts_with("WEBVTT"), first_ = false;
    if (block.starts_with("WEBVTT") || block.starts_with("STYLE") || block.starts_with("REGION") ||
        block.starts_with("NOTE")) {
      close();
      return;
    }
    lines_.clear();
    for (size_t i = 0;;) {
      size_t e = block.find('\n', i);
      lines_.push_back(block.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
      if (e == std::string_view::npos) break;
      i = e + 1;
    }
    bool timed = false;  // a timing line of this block was read (its cue may have failed)
    std::string carry;   // text before the block's first timing line
    const size_t n = lines_.size();
    for (size_t i = 0; i < n; ++i) {
      std::string_view line = lines_[i];
      if (ends_text(line)) {
        if (!timed) attach(carry);
        timed = true;
        close();
        open(unicode::trim(line));
        continue;
      }
      if (subrip_ && i == 0 && n > 1 && is_counter(line) && has_arrow(lines_[1]) && !ends_text(lines_[1])) {
        if (!timed) attach(carry);
        timed = true;
        close();
        ++i;
        continue;
      }
      if (i + 1 < n && ends_text(lines_[i + 1]) && (i == 0 || is_counter(line))) continue;
      if (!timed) append_line(carry, line);
      else if (cue_) append_line(cue_->text, line);
    }
    if (!timed) attach(carry);
    if (!subrip_) close();
  }

  void finish() { close(); }

 private:
  struct Open {
    int64_t start_ms, end_ms;
    std::string settings, text;
  };

  // The line that ends the text before it: a timing line of this reader's form.
  bool ends_text(std::string_view line) const {
    return subrip_ ? read_timing(unicode::trim(line)).has_value() : has_arrow(line);
  }

  void open(std::string_view line) {
    if (auto t = read_timing(line)) cue_ = Open{t->start_ms, t->end_ms, std::string(t->settings), {}};
  }

  // Text of a SubRip cue that a blank line parted from its first lines.
  void attach(const std::string& carry) {
    if (!cue_ || carry.empty()) return;
    if (!cue_->text.empty()) cue_->text.append("\n\n");
    cue_->text.append(carry);
  }

  void close() {
    if (!cue_) return;
    Open c = std::move(*cue_);
    cue_.reset();
    if (c.text.empty()) return;
    VttCue cue;
    cue.text = unicode::is_nfc(c.text) ? std::move(c.text) : unicode::nfc(c.text);
    cue.layout = CueLayout::parse(c.settings);
    cue.settings = std::move(c.settings);
    cue.start_ms = c.start_ms;
    cue.end_ms = c.end_ms;
    out_.push_back(std::move(cue));
  }

  std::vector<VttCue>& out_;
  std::optional<Open> cue_;
  std::vector<std::string_view> lines_;
  bool first_ = true, subrip_ = false;
};

}  // namespace

std::vector<VttCue> parse_segment(std::span<const uint8_t> bytes, int64_t fallback_start_ms) {
  if (has_webvtt_magic(bytes)) return parse_cue_blocks(utf8::lossy(as_text(bytes)));
  return parse_mp4(bytes, fallback_start_ms);
}

std::vector<VttCue> parse_cue_blocks(std::string_view input) {
  if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
  std::string text;
  std::string_view t = input;
  // Line ends become "\n"; a NUL becomes U+FFFD.
  if (input.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    text.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      if (input[i] == '\r') {
        text.push_back('\n');
        if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
      } else if (input[i] == '\0') {
        text.append("\xEF\xBF\xBD");
      } else {
        text.push_back(input[i]);
      }
    }
    t = text;
  }
  std::vector<VttCue> out;
  out.reserve(t.size() / 64);
  TextReader reader(out);
  size_t i = 0;
  for (;;) {
    size_t cut = t.find("\n\n", i);
    std::string_view block = trim_block(t.substr(i, cut == std::string_view::npos ? std::string_view::npos : cut - i));
    if (!block.empty()) reader.block(block);
    if (cut == std::string_view::npos) break;
    i = cut + 2;
  }
  reader.finish();
  return out;
}

std::optional<int64_t> parse_timestamp(std::string_view text) {
  size_t cut = text.find_first_of(",.");
  std::string_view main = text.substr(0, cut);
  std::string_view frac = cut == std::string_view::npos ? std::string_view("0") : text.substr(cut + 1);
  std::optional<int64_t> parts[3];
  size_t n = 0;
  size_t i = 0;
  for (;;) {
    size_t colon = main.find(':', i);
    if (n == 3) return std::nullopt;
    parts[n++] = read_part(main.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i));
    if (!parts[n - 1]) return std::nullopt;
    if (colon == std::string_view::npos) break;
    i = colon + 1;
  }
  if (n < 2) return std::nullopt;
  int64_t ms = 0;
  for (size_t k = 0; k < frac.size(); ++k) {
    if (frac[k] < '0' || frac[k] > '9') return std::nullopt;
  }
  for (size_t k = 0; k < 3; ++k) ms = ms * 10 + (k < frac.size() ? frac[k] - '0' : 0);
  int64_t h = n == 3 ? *parts[0] : 0, m = *parts[n - 2], s = *parts[n - 1];
  int64_t total;
  if (__builtin_mul_overflow(h, 3600, &h) || __builtin_mul_overflow(m, 60, &m) || __builtin_add_overflow(h, m, &total) ||
      __builtin_add_overflow(total, s, &total) || __builtin_mul_overflow(total, 1000, &total) ||
      __builtin_add_overflow(total, ms, &total))
    return std::nullopt;
  return total;
}

std::string strip_bidi_controls(std::string_view s) {
  // Every control to drop is D8 9C, E2 80 8B-8F, E2 80 AA-AE, E2 81 A6-A9 or EF BB BF.
  auto control_at = [&](size_t i) -> size_t {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (i + 1 < s.size() && b(i) == 0xD8 && b(i + 1) == 0x9C) return 2;
    if (i + 2 >= s.size()) return 0;
    if (b(i) == 0xE2 && b(i + 1) == 0x80 && ((b(i + 2) >= 0x8B && b(i + 2) <= 0x8F) || (b(i + 2) >= 0xAA && b(i + 2) <= 0xAE)))
      return 3;
    if (b(i) == 0xE2 && b(i + 1) == 0x81 && b(i + 2) >= 0xA6 && b(i + 2) <= 0xA9) return 3;
    if (b(i) == 0xEF && b(i + 1) == 0xBB && b(i + 2) == 0xBF) return 3;
    return 0;
  };
  std::string out;
  out.reserve(s.size());
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = (c == 0xD8 || c == 0xE2 || c == 0xEF) ? control_at(i) : 0;
    if (len == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(run, i - run));
    i += len;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

std::string clean_cue_line(std::string_view line) {
  bool plain = true;
  for (char ch : line) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '<' || c == '&' || c == 0xD8 || c == 0xE2 || c == 0xEF) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(line);
  return strip_bidi_controls(decode_references(strip_tags(line)));
}

}  // namespace player::parsers::vtt
