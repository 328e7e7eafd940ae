/*
 * Reduces script events to ordinary cues with plain text. For each event with a positive duration,
 * to_cues has evaluate collect the text and the first alignment and point from the items, then
 * layout turns those, the style and the margins into fractions of the script resolution. Alignment
 * passes between the two as a legacy code, where 1 to 3 are bottom, 5 to 7 top and 9 to 11 middle,
 * so both must keep that numbering. A script needs at least one style, since a bad style index
 * falls back to the first.
 */
#include "parsers/ass/plain.h"

#include <algorithm>
#include <cmath>

#include "parsers/unicode.h"

namespace player::parsers::ass::plain {
namespace {

// The column is (n - 1) % 3 + 1 and the row is an offset: 5 gives 2 + 8 = 10 (middle centre), 9
// gives 3 + 4 = 7 (top right). Expects 1 to 9.
int32_t numpad_code(int32_t n) {
  int32_t code = ((n - 1) % 3) + 1;
  if (n >= 7) code += 4;
  else if (n >= 4) code += 8;
  return code;
}

void append_text(std::string& out, std::string_view t, int32_t wrap_style) {
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\t') {
      out.push_back(' ');
    } else if (c == '\\' && i + 1 < t.size()) {
      char e = t[i + 1];
      switch (e) {
        case 'N': out.push_back('\n'); ++i; break;
        case 'n': out.push_back(wrap_style == 2 ? '\n' : ' '); ++i; break;
        // U+00A0 in UTF-8; the later trimming removes only U+0020, so a hard space at a line's
        // edge stays.
        case 'h': out.append("\xC2\xA0"); ++i; break;
        case '{':
        case '}': out.push_back(e); ++i; break;
        default: out.push_back('\\'); break;  // the next character is read normally
      }
    } else {
      out.push_back(c);
    }
  }
}

// std::clamp would pass NaN through, which 0 / 0 yields when the coordinate and the resolution are
// both zero.
float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

}  // namespace

PlainEvent evaluate(const AssScript& script, const AssEvent& event) {
  PlainEvent p;
  int32_t draw = 0;
  int32_t wrap = script.wrap_style;
  const int32_t style_align = script.styles.at(event.style < script.styles.size() ? event.style : 0).alignment;
  std::string text;
  text.reserve(event.text.size());
  for (const auto& it : event.items) {
    if (const auto* block = std::get_if<item::Tags>(&it.v)) {
      for (const auto& t : block->tags) {
        if (const auto* a = std::get_if<tag::Alignment>(&t.v)) {
          // An out-of-range \an still settles the alignment: the style's is stored, and later \an
          // or \a tags are ignored.
          if (!p.alignment) p.alignment = a->numpad >= 1 && a->numpad <= 9 ? numpad_code(a->numpad) : style_align;
        } else if (const auto* l = std::get_if<tag::LegacyAlignment>(&t.v)) {
          // 4 and 8 lie between the rows of three, so they are read as 5, top left.
          if (!p.alignment)
            p.alignment = l->code >= 1 && l->code <= 11 ? (l->code == 4 || l->code == 8 ? 5 : l->code) : style_align;
        } else if (const auto* pos = std::get_if<tag::Position>(&t.v)) {
          if (!p.point) p.point = {pos->x, pos->y};
        } else if (const auto* mv = std::get_if<tag::Move>(&t.v)) {
          if (!p.point) p.point = {mv->x1, mv->y1};
        } else if (const auto* d = std::get_if<tag::DrawMode>(&t.v)) {
          // Unlike alignment and point, the draw level and wrap style follow the latest tag and
          // apply to the text items after it.
          draw = d->level;
        } else if (const auto* q = std::get_if<tag::WrapStyle>(&t.v)) {
          wrap = q->value && *q->value >= 0 && *q->value <= 3 ? *q->value : script.wrap_style;
        }
      }
    } else if (draw == 0) {
      append_text(text, std::get<item::Text>(it.v).text, wrap);
    }
  }
  if (text.find('\n') == std::string::npos) {
    // One line: trim in place instead of splitting.
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) text.clear();
    else text.erase(text.find_last_not_of(' ') + 1).erase(0, first);
    p.text = std::move(text);
  } else {
    p.text = tidy(text);
  }
  // Normalising after the join lets a base letter and a combining mark on either side of a tag
  // block compose.
  if (!unicode::is_nfc(p.text)) p.text = unicode::nfc(p.text);
  return p;
}

std::string tidy(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
  }
  // Slices of text, so no line is copied until the join. Blank lines inside survive: " a \n\nb\n"
  // becomes "a\n\nb".
  std::vector<std::string_view> lines;
  size_t i = 0;
  for (;;) {
    size_t nl = text.find('\n', i);
    std::string_view l = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  size_t first = 0, last = lines.size();
  while (first < last && lines[first].empty()) ++first;
  while (last > first && lines[last - 1].empty()) --last;
  std::string out;
  for (size_t k = first; k < last; ++k) {
    if (k > first) out.push_back('\n');
    out.append(lines[k]);
  }
  return out;
}

vtt::CueLayout layout(const AssScript& script, const AssEvent& event, const PlainEvent& plain) {
  const AssStyle& style = script.styles.at(event.style < script.styles.size() ? event.style : 0);
  int32_t align = plain.alignment.value_or(style.alignment);
  vtt::CueLayout l;
  // The remainder gives the column in each row: 1, 5 and 9 are left, 3, 7 and 11 right, and 2, 6
  // and 10 take the default.
  switch (align % 4) {
    case 1:
      l.position_align = vtt::PositionAlign::LineLeft;
      l.align = vtt::TextAlign::Left;
      break;
    case 3:
      l.position_align = vtt::PositionAlign::LineRight;
      l.align = vtt::TextAlign::Right;
      break;
    default:
      l.position_align = vtt::PositionAlign::Center;
      l.align = vtt::TextAlign::Center;
      break;
  }
  l.size = 1.0f;
  l.vertical = false;
  l.line = vtt::CueLine::auto_line();
  l.line_align = vtt::LineAlign::Start;
  const bool top = align >= 5 && align <= 7;
  const bool middle = align >= 9 && align <= 11;
  const auto prx = static_cast<float>(script.play_res_x);
  const auto pry = static_cast<float>(script.play_res_y);
  if (plain.point) {
    l.position = clamp01(static_cast<float>(plain.point->first) / prx);
    l.line = vtt::CueLine::fraction(clamp01(static_cast<float>(plain.point->second) / pry));
    // The point pins the edge that the alignment names, so bottom text ends at it. Margins play no
    // part in this branch.
    l.line_align = top ? vtt::LineAlign::Start : middle ? vtt::LineAlign::Center : vtt::LineAlign::End;
    return l;
  }
  // An event margin of 0 means the style's applies.
  auto margin = [](int32_t ev, int32_t st) { return static_cast<float>(ev != 0 ? ev : st); };
  const float ml = margin(event.margin_l, style.margin_l);
  const float mr = margin(event.margin_r, style.margin_r);
  const float mv = margin(event.margin_v, style.margin_v);
  switch (align % 4) {
    case 1: l.position = ml / prx; break;
    case 3: l.position = 1.0f - mr / prx; break;
    // Middle of the space between the margins: 100 left and 300 right of 1000 give (100 + 1000 -
    // 300) * 0.5 / 1000 = 0.4.
    default: l.position = (ml + prx - mr) * 0.5f / prx; break;
  }
  l.position = clamp01(*l.position);
  // Bottom alignment matches neither branch and keeps the automatic line set above.
  if (middle) {
    l.line = vtt::CueLine::fraction(0.5f);
    l.line_align = vtt::LineAlign::Center;
  } else if (top) {
    l.line = vtt::CueLine::fraction(clamp01(mv / pry));
    l.line_align = vtt::LineAlign::Start;
  }
  return l;
}

std::vector<vtt::VttCue> to_cues(const std::shared_ptr<const AssScript>& script) {
  std::vector<vtt::VttCue> cues;
  if (!script) return cues;
  cues.reserve(script->events.size());
  for (size_t i = 0; i < script->events.size(); ++i) {
    const AssEvent& ev = script->events[i];
    if (ev.duration_ms <= 0) continue;
    PlainEvent p = evaluate(*script, ev);
    vtt::VttCue cue;
    cue.layout = layout(*script, ev, p);
    cue.text = std::move(p.text);
    cue.start_ms = ev.start_ms;
    // Wraps like the duration itself: unsigned, never undefined.
    cue.end_ms = static_cast<int64_t>(static_cast<uint64_t>(ev.start_ms) + static_cast<uint64_t>(ev.duration_ms));
    // i is the index in script->events, so it still fits after skipped events and the sort below.
    cue.ass_source = vtt::AssRef{script, i};
    cues.push_back(std::move(cue));
  }
  auto by_start = [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; };
  // Stability keeps script order among cues with the same start.
  if (!std::is_sorted(cues.begin(), cues.end(), by_start)) std::stable_sort(cues.begin(), cues.end(), by_start);
  return cues;
}

}  // namespace player::parsers::ass::plain
