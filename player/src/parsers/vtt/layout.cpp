/*
 * Turns a WebVTT settings string into a CueLayout. The parser cuts the string at ASCII white space
 * and hands each name:value piece to apply, which writes into a layout that starts from the
 * defaults. A number that does not read leaves its field alone, and a later setting overrides an
 * earlier one: "size:50% size:30%" ends at 0.3.
 */
#include <charconv>
#include <cmath>

#include "parsers/vtt/cue.h"

namespace player::parsers::vtt {
namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Optional sign, digits, optional fraction and exponent; the whole text.
std::optional<double> read_float(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is removed here. Without the second
  // test "+-5" would then read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  // from_chars also takes "inf" and "nan": both fail the range test below.
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars stops quietly at the first character it cannot use, so "50x" is refused only
  // because p is not at the end.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "N%" with 0 <= N <= 100, as a fraction.
std::optional<float> read_percent(std::string_view s) {
  if (!s.ends_with('%')) return std::nullopt;
  auto v = read_float(s.substr(0, s.size() - 1));
  if (!v || !std::isfinite(*v) || *v < 0.0 || *v > 100.0) return std::nullopt;
  return static_cast<float>(*v / 100.0);
}

std::optional<int32_t> read_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v far from overflow however long the text is. The limit lets
    // 2147483648 through because its negative is the lowest int32_t; the test after the sign
    // refuses it when positive.
    if (v > int64_t{1} << 31) return std::nullopt;
  }
  v = neg ? -v : v;
  if (v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

void apply(CueLayout& l, std::string_view name, std::string_view value) {
  if (name == "vertical") {
    l.vertical = value == "rl" || value == "lr";
  } else if (name == "line") {
    // The alignment is cut off first because the number readers accept nothing after the number:
    // "line:10%,end" sets End and then reads "10%" as 0.1.
    if (size_t comma = value.find(','); comma != std::string_view::npos) {
      std::string_view a = value.substr(comma + 1);
      if (a == "start") l.line_align = LineAlign::Start;
      else if (a == "center" || a == "middle") l.line_align = LineAlign::Center;
      else if (a == "end") l.line_align = LineAlign::End;
      value = value.substr(0, comma);
    }
    // The percent sign alone picks the kind: "50%" is the fraction 0.5, "-1" is line number -1. A
    // bad percentage is not tried as a number.
    if (value.ends_with('%')) {
      if (auto p = read_percent(value)) l.line = CueLine::fraction(*p);
    } else if (auto n = read_int(value)) {
      l.line = CueLine::line_number(*n);
    }
  } else if (name == "position") {
    if (size_t comma = value.find(','); comma != std::string_view::npos) {
      std::string_view a = value.substr(comma + 1);
      if (a == "line-left" || a == "start") l.position_align = PositionAlign::LineLeft;
      else if (a == "center" || a == "middle") l.position_align = PositionAlign::Center;
      else if (a == "line-right" || a == "end") l.position_align = PositionAlign::LineRight;
      value = value.substr(0, comma);
    }
    // Without a readable percentage position stays as it was, which is empty unless an earlier
    // setting filled it.
    if (auto p = read_percent(value)) l.position = *p;
  } else if (name == "size") {
    if (auto p = read_percent(value)) l.size = *p;
  } else if (name == "align") {
    if (value == "start") l.align = TextAlign::Start;
    else if (value == "center" || value == "middle") l.align = TextAlign::Center;
    else if (value == "end") l.align = TextAlign::End;
    else if (value == "left") l.align = TextAlign::Left;
    else if (value == "right") l.align = TextAlign::Right;
  }
}

}  // namespace

CueLayout CueLayout::parse(std::string_view s) {
  CueLayout l;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && ascii_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !ascii_space(s[j])) ++j;
    std::string_view piece = s.substr(i, j - i);
    i = j;
    size_t colon = piece.find(':');
    // White space at the end of the string leaves one empty piece, skipped here along with words
    // that have no colon. The index has already moved on, so continue cannot loop forever.
    if (piece.empty() || colon == std::string_view::npos) continue;
    apply(l, piece.substr(0, colon), piece.substr(colon + 1));
  }
  return l;
}

}  // namespace player::parsers::vtt
