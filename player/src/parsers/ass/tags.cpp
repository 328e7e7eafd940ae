/*
 * Splits event text into literal runs and brace blocks, and turns each block into typed tags.
 * parse_event_text finds the blocks; parse_into scans one for backslashes, cuts each tag into name
 * and arguments, looks the name up in kNames and lets build make the value. A \t argument leads
 * from build through transform back into parse_into, with a depth count that ends the recursion.
 * Arguments are views into the caller's text while parsing, and the finished tags hold numbers or
 * strings of their own. Number reading is left to num, so bad digits give zero and not an error.
 */
#include "parsers/ass/tags.h"

#include <array>
#include <cmath>
#include <limits>

#include "parsers/ass/num.h"
#include "utils/utf8.h"

namespace player::parsers::ass::tags {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// One tag's arguments: up to eight slices of the block.
struct Args {
  // The slices point into the block being parsed. Each push is guarded by an emptiness check, and
  // build relies on that when it looks at a first character.
  std::array<std::string_view, 8> a{};
  size_t n = 0;
  bool nested = false;

  void push(std::string_view s) {
    if (n < a.size()) a[n++] = s;
  }
  std::string_view get() const { return n > 0 ? a[0] : std::string_view{}; }
  double f(size_t i) const { return i < n ? num::strtod(a[i]) : 0.0; }
  int32_t i(size_t k) const { return k < n ? num::strtoi32(a[k], 10) : 0; }
  std::optional<double> opt_f() const {
    if (n == 0) return std::nullopt;
    return num::strtod(a[0]);
  }
  std::optional<int32_t> opt_i() const {
    if (n == 0) return std::nullopt;
    return i(0);
  }
  std::string string(size_t k) const { return k < n ? utf8::lossy(a[k]) : std::string{}; }
};

// Reads "(...)" starting just after the "(" at p; returns where scanning resumes.
size_t read_paren_args(std::string_view b, size_t p, Args& args) {
  // k marks the start of the current argument. Empty ones are not pushed, so "(1,,2)" counts as
  // two.
  size_t k = p;
  for (;;) {
    size_t c = b.find_first_of(",)\\", k);
    if (c == std::string_view::npos) {
      if (auto s = trim_blanks(b.substr(k)); !s.empty()) args.push(s);
      return b.size();
    }
    // Commas after the backslash no longer split. In "\t(\clip(1,2,3,4))" the slice is
    // "\clip(1,2,3,4", whose missing ")" the inner call accepts; the outer ")" left over is
    // skipped by the search for the next backslash.
    if (b[c] == '\\') {
      // A nested tag list is the last argument; it runs to the first ")" after the backslash.
      size_t close = b.find(')', c);
      size_t end = close == std::string_view::npos ? b.size() : close;
      if (auto s = trim_blanks(b.substr(k, end - k)); !s.empty()) args.push(s);
      args.nested = true;
      return close == std::string_view::npos ? b.size() : close + 1;
    }
    if (auto s = trim_blanks(b.substr(k, c - k)); !s.empty()) args.push(s);
    if (b[c] == ')') return c + 1;
    k = c + 1;
  }
}

// \t(t1, t2) read as floats: truncated, with NaN and out-of-range as INT32_MIN.
int32_t float_ms(std::string_view s) {
  double v = num::strtod(s);
  // Casting a double outside the int32_t range is undefined, so such values are caught first,
  // infinities from strtod among them.
  if (std::isnan(v) || std::fabs(v) >= 2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

tag::Transform transform(const Args& a, int depth) {
  tag::Transform t;
  // The count includes the tag list at the end: 1 is tags only, 2 adds accel, 3 the two times, 4
  // both. With "(0,500,\fs40)" n is 3, t1 is 0 and t2 is 500.
  switch (a.n) {
    case 2: t.accel = a.f(0); break;
    case 3:
      t.t1 = float_ms(a.a[0]);
      t.t2 = float_ms(a.a[1]);
      break;
    case 4:
      t.t1 = a.i(0);
      t.t2 = a.i(1);
      t.accel = a.f(2);
      break;
    default: break;
  }
  // A last argument without a backslash is not parsed, and at the depth limit the transform is
  // kept with no tags.
  if (a.nested && a.n >= 1 && a.n <= 4 && depth < kMaxTransformDepth) parse_into(a.a[a.n - 1], t.tags, depth + 1);
  return t;
}

// The argument count picks the form, not the name, so \fad with seven arguments is a full fade.
std::optional<tag::Fade> fade(const Args& a) {
  if (a.n == 2) return tag::Fade{255, 0, 255, -1, num::strtoi32(a.a[0], 10), a.i(1), -1};
  if (a.n == 7) return tag::Fade{num::strtoi32(a.a[0], 10), a.i(1), a.i(2), a.i(3), a.i(4), a.i(5), a.i(6)};
  return std::nullopt;
}

// One argument is a drawing at scale 1, two put a scale in front, raised to at least 1, and four
// are a rectangle; other counts drop the tag.
std::optional<tag::Clip> clip(const Args& a, bool inverse) {
  if (a.n == 1) return tag::Clip{inverse, ClipDrawing{1, a.string(0)}};
  if (a.n == 2) return tag::Clip{inverse, ClipDrawing{std::max(num::strtoi32(a.a[0], 10), 1), a.string(1)}};
  if (a.n == 4) {
    auto v = [&](size_t k) { return num::strtoi32(a.a[k], 10); };
    return tag::Clip{inverse, ClipRect{v(0), v(1), v(2), v(3)}};
  }
  return std::nullopt;
}

enum class Name : uint8_t {
  xbord, ybord, xshad, yshad, fax, fay, iclip, blur, fscx, fscy, fsc, fsp, fs, bord, move, frx, fry, frz, fr, fn,
  alpha, an, a, pos, fade, fad, org, t, clip, c, c1, c2, c3, c4, a1, a2, a3, a4, r, be, b, i, kt, kf, K, ko, k,
  shad, s, u, pbo, p, q, fe,
};

struct NameEntry {
  std::string_view text;
  Name name;
  // True if text right after the name is an argument, as in \fs20. The others take only arguments
  // in parentheses.
  bool simple;
};

// Matching order: the first name the head begins with wins.
constexpr std::array<NameEntry, 54> kNames{{
    {"xbord", Name::xbord, true}, {"ybord", Name::ybord, true}, {"xshad", Name::xshad, true},
    {"yshad", Name::yshad, true}, {"fax", Name::fax, true},     {"fay", Name::fay, true},
    {"iclip", Name::iclip, false}, {"blur", Name::blur, true},  {"fscx", Name::fscx, true},
    {"fscy", Name::fscy, true},   {"fsc", Name::fsc, true},     {"fsp", Name::fsp, true},
    {"fs", Name::fs, true},       {"bord", Name::bord, true},   {"move", Name::move, false},
    {"frx", Name::frx, true},     {"fry", Name::fry, true},     {"frz", Name::frz, true},
    {"fr", Name::fr, true},       {"fn", Name::fn, true},       {"alpha", Name::alpha, true},
    {"an", Name::an, true},       {"a", Name::a, true},         {"pos", Name::pos, false},
    {"fade", Name::fade, false},  {"fad", Name::fad, false},    {"org", Name::org, false},
    {"t", Name::t, false},        {"clip", Name::clip, false},  {"c", Name::c, true},
    {"1c", Name::c1, true},       {"2c", Name::c2, true},       {"3c", Name::c3, true},
    {"4c", Name::c4, true},       {"1a", Name::a1, true},       {"2a", Name::a2, true},
    {"3a", Name::a3, true},       {"4a", Name::a4, true},       {"r", Name::r, true},
    {"be", Name::be, true},       {"b", Name::b, true},         {"i", Name::i, true},
    {"kt", Name::kt, true},       {"kf", Name::kf, true},       {"K", Name::K, true},
    {"ko", Name::ko, true},       {"k", Name::k, true},         {"shad", Name::shad, true},
    {"s", Name::s, true},         {"u", Name::u, true},         {"pbo", Name::pbo, true},
    {"p", Name::p, true},         {"q", Name::q, true},         {"fe", Name::fe, true},
}};

std::optional<Tag> build(Name name, const Args& a, int depth) {
  auto colour = [&](uint8_t slot) {
    tag::Colour c{slot, std::nullopt};
    if (a.n > 0) c.rgba = parse_color_tag(a.a[0]);
    return Tag{c};
  };
  auto alpha = [&](uint8_t slot) {
    tag::Alpha c{slot, std::nullopt};
    if (a.n > 0) c.value = parse_alpha_tag(a.get());
    return Tag{c};
  };
  auto scale = [&]() -> std::optional<double> {
    if (a.n == 0) return std::nullopt;
    return num::strtod(a.a[0]) / 100.0;
  };
  switch (name) {
    case Name::xbord: return Tag{tag::BorderX{a.opt_f()}};
    case Name::ybord: return Tag{tag::BorderY{a.opt_f()}};
    case Name::xshad: return Tag{tag::ShadowX{a.opt_f()}};
    case Name::yshad: return Tag{tag::ShadowY{a.opt_f()}};
    case Name::fax: return Tag{tag::ShearX{a.opt_f()}};
    case Name::fay: return Tag{tag::ShearY{a.opt_f()}};
    case Name::iclip:
      if (auto c = clip(a, true)) return Tag{*c};
      return std::nullopt;
    case Name::blur: return Tag{tag::Blur{a.opt_f()}};
    case Name::fscx: return Tag{tag::ScaleX{scale()}};
    case Name::fscy: return Tag{tag::ScaleY{scale()}};
    case Name::fsc: return Tag{tag::ScaleReset{}};
    case Name::fsp: return Tag{tag::Spacing{a.opt_f()}};
    case Name::fs: {
      if (a.n == 0) return Tag{tag::FontSize{FontSizeMode::StyleDefault, 0.0}};
      // The sign decides the mode and stays in the number: "+5" is Relative 5, "-5" Relative -5,
      // "20" Absolute 20.
      char first = a.a[0].front();
      bool rel = first == '+' || first == '-';
      return Tag{tag::FontSize{rel ? FontSizeMode::Relative : FontSizeMode::Absolute, num::strtod(a.a[0])}};
    }
    case Name::bord: return Tag{tag::Border{a.opt_f()}};
    case Name::move: {
      if (a.n != 4 && a.n != 6) return std::nullopt;
      tag::Move m{a.f(0), a.f(1), a.f(2), a.f(3), 0, 0};
      if (a.n == 6) {
        int32_t x = a.i(4), y = a.i(5);
        // Times written in reverse are swapped to keep t1 <= t2; the four-argument form leaves
        // both at 0.
        m.t1 = std::min(x, y);
        m.t2 = std::max(x, y);
      }
      return Tag{m};
    }
    case Name::frx: return Tag{tag::RotateX{a.opt_f()}};
    case Name::fry: return Tag{tag::RotateY{a.opt_f()}};
    case Name::frz:
    case Name::fr: return Tag{tag::RotateZ{a.opt_f()}};
    case Name::fn: {
      tag::FontName f;
      if (a.n > 0 && a.a[0] != "0") {
        // The caller trims only the end of text written after the name, so "\fn Arial" arrives
        // with its space.
        std::string_view s = a.a[0];
        while (!s.empty() && blank(s.front())) s.remove_prefix(1);
        f.name = utf8::lossy(s);
      }
      return Tag{f};
    }
    case Name::alpha: {
      tag::AlphaAll t;
      if (a.n > 0) t.value = parse_alpha_tag(a.a[0]);
      return Tag{t};
    }
    // Without an argument the value is 0, which lies outside 1 to 9 and makes plain::evaluate use
    // the style's alignment.
    case Name::an: return Tag{tag::Alignment{a.i(0)}};
    case Name::a: return Tag{tag::LegacyAlignment{a.n > 0 ? num::strtoi32(a.a[0], 10) : 0}};
    case Name::pos:
      if (a.n != 2) return std::nullopt;
      return Tag{tag::Position{num::strtod(a.a[0]), num::strtod(a.a[1])}};
    case Name::fade:
    case Name::fad:
      if (auto f = fade(a)) return Tag{*f};
      return std::nullopt;
    case Name::org:
      if (a.n != 2) return std::nullopt;
      return Tag{tag::Origin{a.f(0), a.f(1)}};
    case Name::t: return Tag{transform(a, depth)};
    case Name::clip:
      if (auto c = clip(a, false)) return Tag{*c};
      return std::nullopt;
    case Name::c:
    case Name::c1: return colour(0);
    case Name::c2: return colour(1);
    case Name::c3: return colour(2);
    case Name::c4: return colour(3);
    case Name::a1: return alpha(0);
    case Name::a2: return alpha(1);
    case Name::a3: return alpha(2);
    case Name::a4: return alpha(3);
    case Name::r: {
      tag::Reset r;
      if (a.n > 0) r.style = a.string(0);
      return Tag{r};
    }
    case Name::be: return Tag{tag::BlurEdges{a.opt_f()}};
    case Name::b: return Tag{tag::Bold{a.opt_i()}};
    case Name::i: return Tag{tag::Italic{a.opt_i()}};
    case Name::kt: return Tag{tag::KaraokeStart{a.opt_f()}};
    case Name::kf:
    case Name::K: return Tag{tag::Karaoke{KaraokeKind::Fill, a.opt_f()}};
    case Name::ko: return Tag{tag::Karaoke{KaraokeKind::OutlineOnly, a.opt_f()}};
    case Name::k: return Tag{tag::Karaoke{KaraokeKind::Basic, a.opt_f()}};
    case Name::shad: return Tag{tag::Shadow{a.opt_f()}};
    case Name::s: return Tag{tag::StrikeOut{a.opt_i()}};
    case Name::u: return Tag{tag::Underline{a.opt_i()}};
    case Name::pbo: return Tag{tag::BaselineOffset{a.n > 0 ? num::strtod(a.a[0]) : 0.0}};
    case Name::p: return Tag{tag::DrawMode{std::max(a.i(0), 0)}};
    case Name::q: return Tag{tag::WrapStyle{a.opt_i()}};
    case Name::fe: return Tag{tag::FontEncoding{a.opt_i()}};
  }
  return std::nullopt;
}

// Strips any mix of "&" and upper-case "H". A lower-case "h" stays and, being no hex digit, stops
// the number reader at once.
std::string_view skip_hex_prefix(std::string_view s) {
  while (!s.empty() && (s.front() == 'H' || s.front() == '&')) s.remove_prefix(1);
  return s;
}

}  // namespace

void parse_into(std::string_view b, std::vector<Tag>& out, int depth) {
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    if (b[i] != '\\') {
      size_t next = b.find('\\', i);
      if (next == std::string_view::npos) return;
      i = next;
    }
    ++i;
    while (i < n && blank(b[i])) ++i;
    if (i >= n) return;
    size_t j = b.find_first_of("(\\", i);
    if (j == std::string_view::npos) j = n;
    std::string_view head = b.substr(i, j - i);
    // Two backslashes in a row or "\(" give no name. i is already past the first backslash, so the
    // loop still advances.
    if (head.empty()) {
      i = j;
      continue;
    }
    Args args;
    size_t resume = j;
    // Arguments in parentheses go in before text after the name, so "\fs20(30)" has 30 first and
    // build uses that.
    if (j < n && b[j] == '(') resume = read_paren_args(b, j + 1, args);
    // Moving on before the lookup skips an unknown tag together with its arguments, so tags nested
    // inside them are not read as tags of this block.
    i = resume;

    const NameEntry* entry = nullptr;
    // The first prefix match wins, so longer names must stand ahead of their prefixes in kNames:
    // with "fs" before "fscx", "fscx50" would become a font size with the argument "cx50". It also
    // means that "\bar" matches "b" and reads "ar" as 0.
    for (const auto& e : kNames) {
      if (head.starts_with(e.text)) {
        entry = &e;
        break;
      }
    }
    if (!entry) continue;
    if (entry->simple) {
      std::string_view rest = head.substr(entry->text.size());
      while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
      if (!rest.empty() && args.n < args.a.size()) args.push(rest);
    }
    if (auto t = build(entry->name, args, depth)) out.push_back(std::move(*t));
  }
}

std::vector<Item> parse_event_text(std::string_view t) {
  std::vector<Item> items;
  size_t i = 0, run = 0;
  bool no_close = false;  // once a "}" search failed, no later one can succeed
  const size_t n = t.size();
  while (i < n) {
    char c = t[i];
    if (c == '\\' && i + 1 < n) {
      char e = t[i + 1];
      // These pairs stay in the text as written; skipping both characters keeps "\{" from opening
      // a block. Inside a block, the search below stops at the first "}", escaped or not.
      if (e == 'N' || e == 'h' || e == 'n' || e == '{' || e == '}') {
        i += 2;
        continue;
      }
    }
    if (c == '{' && !no_close) {
      size_t close = t.find('}', i + 1);
      // An unclosed "{" stays literal text, and the flag saves searching the tail again at each
      // later "{".
      if (close == std::string_view::npos) {
        no_close = true;
      } else {
        if (i > run) items.push_back(Item{item::Text{std::string(t.substr(run, i - run))}});
        item::Tags block;
        parse_into(t.substr(i + 1, close - i - 1), block.tags);
        items.push_back(Item{std::move(block)});
        i = run = close + 1;
        continue;
      }
    }
    ++i;
  }
  if (run < n) items.push_back(Item{item::Text{std::string(t.substr(run))}});
  return items;
}

uint32_t parse_color_tag(std::string_view arg) {
  auto v = static_cast<uint32_t>(num::strtoi32(skip_hex_prefix(arg), 16));
  // Reverses the four bytes, from alpha, blue, green, red to red, green, blue, alpha: 0x00FF8040
  // gives 0x4080FF00. Working on uint32_t makes the right shifts fill with zeros.
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

int32_t parse_alpha_tag(std::string_view arg) { return num::strtoi32(skip_hex_prefix(arg), 16); }

}  // namespace player::parsers::ass::tags
