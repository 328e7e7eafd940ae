// The ASS drawing language: bytes to tokens with integer coordinates (1/64),
// tokens to an outline.
#include <charconv>
#include <cmath>
#include <limits>

#include "renderers/subtitle/ass/outline.h"

namespace player::renderers::subtitle::ass::outline {
namespace {

struct IPoint {
  int64_t x = 0, y = 0;
};

// There is one token per point, not per command: a curve is three kBezier or kSpline tokens in a
// row, while one kExtend adds a curve by reaching back over the three tokens before it.
enum TokenKind : uint8_t { kMove = 0, kMoveNoClose = 1, kLine = 2, kBezier = 3, kSpline = 4, kExtend = 5 };

struct Token {
  TokenKind kind;
  IPoint p;
};

bool is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Decimal to double, correctly rounded; overflow gives ±inf, underflow 0.
double to_double(std::string_view num) {
  std::string_view body = num;
  // std::from_chars does not accept a leading plus sign.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars reports overflow and underflow with the same error and leaves v untouched, so the
  // text itself must tell which one it was.
  if (ec == std::errc::result_out_of_range) {
    // Decimal exponent estimate: integer digits after leading zeros, plus the exponent.
    const bool neg = !body.empty() && body[0] == '-';
    size_t i = neg ? 1 : 0;
    int64_t exp10 = 0, int_digits = 0;
    bool seen_nonzero = false;
    for (; i < body.size() && is_digit(body[i]); ++i)
      if (seen_nonzero || body[i] != '0') seen_nonzero = true, ++int_digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      for (; i < body.size() && is_digit(body[i]); ++i) {
        if (seen_nonzero) break;
        if (body[i] != '0') { seen_nonzero = true; break; }
        // Zeros between the point and the first nonzero digit lower the magnitude, provided the
        // integer part was zero.
        --int_digits;
      }
    }
    auto e = body.find_first_of("eE");
    if (e != std::string_view::npos) {
      int64_t x = 0;
      bool eneg = false;
      size_t k = e + 1;
      if (k < body.size() && (body[k] == '+' || body[k] == '-')) eneg = body[k++] == '-';
      // The cap keeps x * 10 from overflowing on an endless exponent and is still far beyond the
      // range of a double.
      for (; k < body.size(); ++k) x = std::min<int64_t>(x * 10 + (body[k] - '0'), int64_t{1} << 40);
      exp10 = eneg ? -x : x;
    }
    // 1e400 gives 1 + 400, which is positive, so infinity; 0.001e-400 gives -2 - 400, so zero.
    const double mag = int_digits + exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return neg ? -mag : mag;
  }
  return v;
}

// Turns drawing units into 1/64 units, so 1.5 becomes 96. The upper test uses >= because the
// largest int64_t is not a double: the literal rounds to 2^63, which no longer fits the cast.
int64_t to_units(double v) {
  const double s = std::round(v * 64);
  if (std::isnan(s)) return 0;
  if (s >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (s <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(s);
}

// One pass over the text with pos_ as the shared cursor. A command reads pairs until something is
// no number, and run() then takes the next character as a command or skips it. Line and curve
// commands are ignored until a point exists, because the Builder starts them at the token before.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view t) : t_(t) {}

  // False: the drawing has no outline at all.
  bool run() {
    while (pos_ < t_.size()) {
      const char c = t_[pos_++];
      switch (c) {
        case 'm': command_m(); break;
        case 'n':
          // If the first point of the drawing comes from an n with no m before it, the whole
          // drawing is void.
          if (!command_n()) return false;
          break;
        case 'l':
          if (!tokens.empty()) read_pairs(kLine);
          break;
        case 'b':
          if (!tokens.empty()) command_b();
          break;
        case 's':
          if (!tokens.empty()) command_s();
          break;
        case 'p':
          // Needs three earlier points to reach back to; pairs_ leaves out the copies made by
          // command_c().
          if (!tokens.empty() && pairs_ >= 3) read_pairs(kExtend);
          break;
        case 'c': command_c(); break;
        default: break;
      }
    }
    return true;
  }

  std::vector<Token> tokens;

 private:
  // Reads the longest number at the cursor, without needing a separator: "1.5.5" is 1.5 and then
  // .5. pos_ moves only on success.
  std::optional<double> read_num() {
    size_t p = pos_;
    while (p < t_.size() && is_space(static_cast<unsigned char>(t_[p]))) ++p;
    const size_t start = p;
    if (p < t_.size() && (t_[p] == '+' || t_[p] == '-')) ++p;
    size_t digits = 0;
    while (p < t_.size() && is_digit(static_cast<unsigned char>(t_[p]))) ++p, ++digits;
    if (p < t_.size() && t_[p] == '.') {
      size_t q = p + 1, frac = 0;
      while (q < t_.size() && is_digit(static_cast<unsigned char>(t_[q]))) ++q, ++frac;
      // "5." and ".5" are numbers, a lone point is not and stays unread.
      if (digits + frac > 0) p = q, digits += frac;
    }
    if (digits == 0) return std::nullopt;
    if (p < t_.size() && (t_[p] == 'e' || t_[p] == 'E')) {
      size_t q = p + 1;
      if (q < t_.size() && (t_[q] == '+' || t_[q] == '-')) ++q;
      size_t ed = 0;
      while (q < t_.size() && is_digit(static_cast<unsigned char>(t_[q]))) ++q, ++ed;
      // An e without digits is left in place: "3e" reads as 3, and run() then skips the e.
      if (ed > 0) p = q;
    }
    const double v = to_double(t_.substr(start, p - start));
    pos_ = p;
    return v;
  }

  // One pair; on a failed first number the position is unchanged, on a
  // failed second number it stays after the first.
  std::optional<IPoint> read_pair() {
    auto x = read_num();
    if (!x) return std::nullopt;
    auto y = read_num();
    if (!y) return std::nullopt;
    return IPoint{to_units(*x), to_units(*y)};
  }

  void push(TokenKind k, IPoint p) {
    tokens.push_back({k, p});
    ++pairs_;
  }

  void read_pairs(TokenKind k) {
    while (auto p = read_pair()) push(k, *p);
  }

  void command_m() {
    // Set even when no pair follows, so "m n 0 0" counts as having an m.
    m_seen_ = true;
    if (tokens.empty()) {
      auto p = read_pair();
      if (!p) return;
      push(kMove, *p);
    }
    read_pairs(kMove);
  }

  bool command_n() {
    if (tokens.empty()) {
      auto p = read_pair();
      if (!p) return true;
      if (!m_seen_) return false;
      push(kMoveNoClose, *p);
    }
    read_pairs(kMoveNoClose);
    return true;
  }

  void command_b() {
    for (;;) {
      IPoint g[3];
      for (int i = 0; i < 3; ++i) {
        auto p = read_pair();
        if (!p) return;  // an incomplete group is dropped
        g[i] = *p;
      }
      // Pushed only when all three points are there, because Builder::build() steps over curve
      // tokens three at a time.
      for (const IPoint& p : g) push(kBezier, p);
    }
  }

  void command_s() {
    IPoint g[3];
    for (int i = 0; i < 3; ++i) {
      auto p = read_pair();
      if (!p) {
        // A broken s also ends an earlier open spline, so a later c adds nothing to it.
        spline_open_ = false;
        return;
      }
      g[i] = *p;
    }
    // The index of the point before the spline, which is its first control point; run() has made
    // sure that there is one.
    w_ = tokens.size() - 1;
    for (const IPoint& p : g) push(kSpline, p);
    spline_open_ = true;
    read_pairs(kExtend);
  }

  void command_c() {
    if (spline_open_) {
      // Repeating the spline's first three control points as extensions leads the curve round to
      // where it began. With the spline at tokens 1 to 3, w_ is 0 and tokens 0, 1 and 2 are
      // copied.
      for (size_t k = w_; k < w_ + 3; ++k)
        if (k < tokens.size()) tokens.push_back({kExtend, tokens[k].p});  // copies do not count as pairs
    }
    spline_open_ = false;
  }

  std::string_view t_;
  size_t pos_ = 0;
  size_t pairs_ = 0;
  bool m_seen_ = false;
  bool spline_open_ = false;
  size_t w_ = 0;
};

int64_t sat(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

Point fp(IPoint p) { return {static_cast<double>(p.x), static_cast<double>(p.y)}; }

// Turns tokens into contours. open means the current contour has segments and still lacks its
// close. rect takes in the raw control points, including bare moves, so it can be larger than the
// shape drawn.
class Builder {
 public:
  std::optional<Rect> rect;
  Outline outline;
  bool open = false;

  void extend(IPoint p) {
    if (!rect) rect = Rect{double(p.x), double(p.y), double(p.x), double(p.y)};
    else rect->extend(fp(p));
  }

  void add_curve(IPoint p0, IPoint p1, IPoint p2, IPoint p3, bool spline) {
    for (IPoint p : {p0, p1, p2, p3}) extend(p);
    IPoint start = p0, c1 = p1, c2 = p2, end = p3;
    if (spline) {
      // Converts one axis of a uniform cubic B-spline span to Bezier points. Inputs 0, 6, 12, 6
      // give g = 2 and the points 6, 8, 10, 10. The 128-bit type is needed because coordinates may
      // be saturated int64_t values whose difference overflows.
      auto axis = [](int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t out[4]) {
        const __int128 g = (__int128{a2} - a1) / 3;
        out[0] = sat(a1 + (((__int128{a1} - a0) / -3 + g) >> 1));
        out[1] = sat(a1 + g);
        out[2] = sat(a2 - g);
        out[3] = sat(a2 + (((__int128{a3} - a2) / 3 - g) >> 1));
      };
      int64_t xs[4], ys[4];
      axis(p0.x, p1.x, p2.x, p3.x, xs);
      axis(p0.y, p1.y, p2.y, p3.y, ys);
      start = {xs[0], ys[0]}, c1 = {xs[1], ys[1]}, c2 = {xs[2], ys[2]}, end = {xs[3], ys[3]};
    }
    // With a contour already open the computed start is not used: the curve goes on from the last
    // point drawn.
    if (!open) outline.segs.push_back(Seg::move(fp(start)));
    outline.segs.push_back(Seg::cubic(fp(c1), fp(c2), fp(end)));
    open = true;
  }

  void build(const std::vector<Token>& tk) {
    size_t i = 0;
    while (i < tk.size()) {
      const Token& t = tk[i];
      switch (t.kind) {
        case kMove:
          extend(t.p);
          if (open) outline.segs.push_back(Seg::close());
          open = false;
          ++i;
          break;
        // The contour stays open, so a line after this continues from the last drawn point, not
        // from here; the point becomes a start only when no contour is open.
        case kMoveNoClose:
          extend(t.p);
          ++i;
          break;
        case kLine:
          extend(t.p);
          if (!open) outline.segs.push_back(Seg::move(fp(tk[i == 0 ? 0 : i - 1].p)));
          outline.segs.push_back(Seg::line(fp(t.p)));
          open = true;
          ++i;
          break;
        case kBezier:
        case kSpline:
          if (i < 1 || i + 2 >= tk.size()) return;
          add_curve(tk[i - 1].p, t.p, tk[i + 1].p, tk[i + 2].p, t.kind == kSpline);
          i += 3;
          break;
        case kExtend:
          if (i < 3) return;
          // The four-point window slides by one token per extension, so neighbouring curves share
          // three control points.
          add_curve(tk[i - 3].p, tk[i - 2].p, tk[i - 1].p, t.p, true);
          ++i;
          break;
      }
    }
  }
};

}  // namespace

// Nothing is returned if the tokenizer refuses the text or no point was read. Moves alone, as in
// "m 0 0 m 10 10", give an empty outline with a box of 640 by 640 units, so such a drawing still
// takes up room.
std::optional<std::pair<Outline, Rect>> parse_drawing(std::string_view text) {
  Tokenizer tz(text);
  if (!tz.run()) return std::nullopt;
  Builder b;
  b.build(tz.tokens);
  if (b.open) b.outline.segs.push_back(Seg::close());
  if (!b.rect) return std::nullopt;
  return std::make_pair(std::move(b.outline), *b.rect);
}

}  // namespace player::renderers::subtitle::ass::outline
