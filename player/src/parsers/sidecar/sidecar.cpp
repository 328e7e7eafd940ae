/*
 * Turns the bytes of a subtitle file into timed cues. parse decodes them to UTF-8, takes the
 * format from the hint or from sniff, and then follows one of two paths: ASS scripts go through
 * parse_ass, while WebVTT and SubRip share one cue-block parser. Both paths apply the caller's
 * time offset with shift, which keeps times from going below zero. Failures come back as a
 * SidecarError whose kind tells the stage that gave up.
 */
#include "parsers/sidecar/sidecar.h"

#include <algorithm>

#include <fmt/format.h>

#include "parsers/ass/plain.h"
#include "parsers/sidecar/encoding.h"
#include "parsers/unicode.h"
#include "parsers/vtt/vtt.h"
#include "utils/log.h"
#include "utils/utf8.h"

namespace player::parsers::sidecar {
namespace {

constexpr std::string_view kTarget = "player::parsers::sidecar";

struct Text {
  std::string text;
  std::string encoding;
};

// A byte-order mark: the decoder and how many bytes it takes.
std::optional<std::pair<encoding::Name, size_t>> bom(std::span<const uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return std::pair{encoding::Name("UTF-8"), 3};
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return std::pair{encoding::Name("UTF-16LE"), 2};
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return std::pair{encoding::Name("UTF-16BE"), 2};
  return std::nullopt;
}

// Tries the sources in order of certainty: the caller's label, a byte-order mark, valid UTF-8,
// then the detector. An unknown label fails at once, even if the bytes carry a mark.
Result<Text, SidecarError> decode(std::span<const uint8_t> b, std::optional<std::string_view> label) {
  if (label) {
    auto enc = encoding::from_label(*label);
    if (!enc) return Err(SidecarError{SidecarError::Kind::UnknownEncoding, std::string(*label)});
    // A mark in the bytes overrides the label when choosing the decoder, and its bytes are cut off
    // so that they don't reach the text as U+FEFF.
    auto mark = bom(b);
    auto d = mark ? encoding::decode(mark->first, b.subspan(mark->second)) : encoding::decode(*enc, b);
    // Reports the label's encoding, also when a mark chose the decoder.
    return Text{std::move(d.text), std::string(*enc)};
  }
  if (auto mark = bom(b)) return Text{encoding::decode(mark->first, b.subspan(mark->second)).text, std::string(mark->first)};
  std::string_view raw(reinterpret_cast<const char*>(b.data()), b.size());
  if (utf8::valid(raw)) return Text{std::string(raw), "UTF-8"};
  encoding::Name guess = encoding::detect(b);
  auto d = encoding::decode(guess, b);
  if (d.replaced)
    QM_WARN(kTarget, "[subs] sidecar decoded as {} with replacement characters — the host may need to force an encoding",
            guess);
  return Text{std::move(d.text), std::string(guess)};
}

// The second argument must already be lower case, since only s is folded, and only for ASCII
// letters.
bool starts_with_folded(std::string_view s, std::string_view lower) {
  if (s.size() < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// Looks for a header at the front first, then lets the first line with an arrow among the first 64
// lines decide. "00:00:01,000 --> 00:00:02,000" has a comma and is SubRip; the same line with dots
// is WebVTT.
std::optional<SubtitleFormat> sniff(std::string_view text) {
  // The first 64 characters, less leading U+FEFF and White_Space.
  std::string_view head = utf8::truncate_chars(text, 64);
  while (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  head = unicode::trim_start(head);
  if (head.size() >= 6 && head.starts_with("WEBVTT")) return SubtitleFormat::WebVtt;
  if (starts_with_folded(head, "[script info]") || starts_with_folded(head, "[v4+ styles]") ||
      starts_with_folded(head, "[v4 styles]"))
    return SubtitleFormat::Ass;
  size_t i = 0;
  // i may equal the text's size after a final line break; substr then gives an empty line and the
  // loop ends.
  for (int n = 0; n < 64 && i <= text.size(); ++n) {
    size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("-->") != std::string_view::npos)
      return line.find(',') != std::string_view::npos ? SubtitleFormat::SubRip : SubtitleFormat::WebVtt;
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return std::nullopt;
}

// Adds without signed overflow and clamps at zero: 1500 with offset -2000 gives 0. A sum too large
// for int64_t becomes INT64_MAX, one too small becomes 0.
int64_t shift(int64_t t, int64_t offset) {
  int64_t r;
  if (__builtin_add_overflow(t, offset, &r)) r = offset > 0 ? INT64_MAX : 0;
  return std::max<int64_t>(r, 0);
}

// Real SubRip files often part their blocks with lines holding only spaces or
// tabs: those lines are emptied so they cut blocks as blank lines do.
void empty_blank_lines(std::string& text) {
  const auto line_end = [](char c) { return c == '\n' || c == '\r'; };
  // Rewrites in place: out never passes i, so no byte is overwritten before it is read. "a\n  \nb"
  // becomes "a\n\nb".
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    // Blanks go only when they fill the whole line; the indentation of a text line is copied as it
    // is.
    if (j > i && (j == text.size() || line_end(text[j]))) i = j;  // drop the blanks, keep the line break
    while (i < text.size() && !line_end(text[i])) text[out++] = text[i++];
    if (i < text.size()) text[out++] = text[i++];
  }
  text.resize(out);
}

Result<ParsedSidecar, SidecarError> parse_ass(std::string text, std::string encoding, int64_t offset_ms) {
  auto script = ass::parse(text);
  if (!script) return Err(SidecarError{SidecarError::Kind::NotSubtitleText, {}});
  // Start and end are shifted separately, so a cue cut at zero gets shorter instead of ending
  // late. Start 1000, duration 3000 and offset -2000 give start 0, end 2000 and duration 2000.
  if (offset_ms != 0) {
    for (auto& ev : script->events) {
      // The end as the cues compute it (wrapping), then both clamped at 0.
      auto end = static_cast<int64_t>(static_cast<uint64_t>(ev.start_ms) + static_cast<uint64_t>(ev.duration_ms));
      int64_t s = shift(ev.start_ms, offset_ms), e = shift(end, offset_ms);
      ev.start_ms = s;
      ev.duration_ms = static_cast<int64_t>(static_cast<uint64_t>(e) - static_cast<uint64_t>(s));
    }
  }
  // The source keeps the text with its unshifted times, so the offset is stored beside it. The
  // move has to come after ass::parse has read the text.
  script->source = ass::AssSource{std::make_shared<const std::string>(std::move(text)), offset_ms};
  std::shared_ptr<const ass::AssScript> shared = std::make_shared<const ass::AssScript>(std::move(*script));
  auto cues = ass::plain::to_cues(shared);
  if (cues.empty()) return Err(SidecarError{SidecarError::Kind::NoCues, {}});
  return ParsedSidecar{std::move(cues), std::move(encoding), std::move(shared), SubtitleFormat::Ass};
}

}  // namespace

std::string_view format_name(SubtitleFormat f) {
  switch (f) {
    case SubtitleFormat::Auto: return "auto";
    case SubtitleFormat::WebVtt: return "webvtt";
    case SubtitleFormat::SubRip: return "subrip";
    case SubtitleFormat::Ass: return "ass";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "auto";
}

std::string SidecarError::message() const {
  switch (kind) {
    case Kind::Empty: return "subtitle file is empty";
    case Kind::NotSubtitleText: return "not a WebVTT, SubRip or ASS/SSA file";
    case Kind::NoCues: return "no cues could be parsed from the file";
    case Kind::UnknownEncoding: return fmt::format("unknown character encoding '{}'", label);
  }
  return {};
}

// A hint other than Auto skips sniffing, so a wrong hint shows up only as a parser that finds
// nothing.
Result<ParsedSidecar, SidecarError> parse(std::span<const uint8_t> bytes, SubtitleFormat hint,
                                          std::optional<std::string_view> encoding_label, int64_t offset_ms) {
  if (bytes.empty()) return Err(SidecarError{SidecarError::Kind::Empty, {}});
  auto decoded = decode(bytes, encoding_label);
  if (!decoded) return Err(decoded.error());
  Text t = std::move(*decoded);
  SubtitleFormat format = hint;
  if (format == SubtitleFormat::Auto) {
    auto sniffed = sniff(t.text);
    if (!sniffed) return Err(SidecarError{SidecarError::Kind::NotSubtitleText, {}});
    format = *sniffed;
  }
  if (format == SubtitleFormat::Ass) return parse_ass(std::move(t.text), std::move(t.encoding), offset_ms);

  // Has to run before the parser cuts the text into blocks; WebVTT text is left as it is.
  if (format == SubtitleFormat::SubRip) empty_blank_lines(t.text);
  auto cues = vtt::parse_cue_blocks(t.text);
  if (cues.empty()) {
    // An arrow suggests timing lines that could not be parsed; without one the text is not taken
    // for subtitles at all.
    bool arrow = t.text.find("-->") != std::string::npos;
    return Err(SidecarError{arrow ? SidecarError::Kind::NoCues : SidecarError::Kind::NotSubtitleText, {}});
  }
  // Cues moved wholly before zero stay in the list, with start and end both 0.
  if (offset_ms != 0) {
    for (auto& c : cues) {
      c.start_ms = shift(c.start_ms, offset_ms);
      c.end_ms = shift(c.end_ms, offset_ms);
    }
  }
  auto by_start = [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; };
  // The stable sort keeps file order among cues with equal starts, including those clamped to 0
  // together.
  if (!std::is_sorted(cues.begin(), cues.end(), by_start)) std::stable_sort(cues.begin(), cues.end(), by_start);
  return ParsedSidecar{std::move(cues), std::move(t.encoding), nullptr, format};
}

}  // namespace player::parsers::sidecar
