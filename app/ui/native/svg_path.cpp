/*
 * Turns SVG path data into a QPainterPath in one pass without backtracking over commands. Reader
 * walks the text and hands out command letters, numbers and arc flags; parse_svg_path() reads one
 * complete argument set, then applies it to the path. The current point, subpath start, last
 * control point and last command carry over between sets, because relative coordinates, closing
 * and smooth curves depend on them. Any malformed piece ends the parse with false.
 */
#include "svg_path.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include <QtQuick/private/qquicksvgparser_p.h>

namespace ui {

namespace {

// A cursor over a byte copy of the text. The queries skip leading blanks themselves, so even a
// test such as at_end() can move the position.
class Reader {
 public:
  explicit Reader(const QString& s) : s_(s.toStdString()) {}

  void skip_separators() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r' ||
                              s_[i_] == ','))
      ++i_;
  }
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() {
    skip_space();
    return i_ >= s_.size();
  }
  // The letter e is left out because it belongs to a number's exponent and names no path command.
  bool at_command() {
    skip_space();
    return i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_])) && s_[i_] != 'e' &&
           s_[i_] != 'E';
  }
  // Does no bounds check: call it only after at_command() has returned true.
  char command() { return s_[i_++]; }
  // A number as SVG writes it: sign, digits, fraction, exponent.
  bool number(double& out) {
    skip_separators();
    const std::size_t start = i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    bool digits = false;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_, digits = true;
    // Only one point is taken, so a second one starts the next number: ".55.45-1" reads as .55,
    // .45 and -1.
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_, digits = true;
    }
    // A lone sign or point is no number; the position goes back to where the number would have
    // started.
    if (!digits) {
      i_ = start;
      return false;
    }
    // The exponent is consumed only when a digit follows, so in "1em" the number ends after the 1.
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      std::size_t j = i_ + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) {
        while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
        i_ = j;
      }
    }
    out = std::strtod(s_.substr(start, i_ - start).c_str(), nullptr);
    // A value too large for a double, such as 1e999, comes back infinite and is rejected here.
    return std::isfinite(out);
  }
  // An arc flag: a single 0 or 1, which may run into the next number.
  bool flag(int& out) {
    skip_separators();
    // Reading one character instead of a number lets "01.5" split into flag 0, flag 1 and the
    // number .5.
    if (i_ < s_.size() && (s_[i_] == '0' || s_[i_] == '1')) {
      out = s_[i_++] - '0';
      return true;
    }
    return false;
  }
  // True when another set of arguments follows the last one.
  bool more() {
    skip_separators();
    // Also true for stray characters, which then fail as a number and reject the data.
    return i_ < s_.size() && !at_command();
  }

 private:
  std::string s_;
  std::size_t i_ = 0;
};

}  // namespace

bool parse_svg_path(const QString& data, QPainterPath& out) {
  // Cleared first and assigned only at the end, so a failure part way leaves the caller an empty
  // path.
  out = QPainterPath();
  Reader r(data);
  if (r.at_end()) return false;
  QPainterPath path;
  QPointF cur, start, ctrl;  // ctrl: last control point, for S and T
  char last = 0;
  while (!r.at_end()) {
    if (!r.at_command()) return false;
    const char cmd = r.command();
    const bool rel = std::islower(static_cast<unsigned char>(cmd));
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd)));
    // Path data has to open with a move; until then there is no point to draw from.
    if (last == 0 && up != 'M') return false;
    if (up == 'Z') {
      path.closeSubpath();
      // Closing returns the current point to the subpath's start, from which a following relative
      // command is measured.
      cur = start;
      last = 'Z';
      continue;
    }
    bool first = true;
    // The first argument set is mandatory; further sets repeat the command without its letter.
    do {
      double a[7];
      // Taken anew for each set, so a repeated relative set starts from the previous one's end
      // point. All points within a set share this origin.
      const QPointF o = rel ? cur : QPointF();
      switch (up) {
        case 'M':
        case 'L':
        case 'T':
          if (!r.number(a[0]) || !r.number(a[1])) return false;
          break;
        case 'H':
        case 'V':
          if (!r.number(a[0])) return false;
          break;
        case 'C':
          for (int k = 0; k < 6; ++k)
            if (!r.number(a[k])) return false;
          break;
        case 'S':
        case 'Q':
          for (int k = 0; k < 4; ++k)
            if (!r.number(a[k])) return false;
          break;
        case 'A': {
          int large = 0, sweep = 0;
          if (!r.number(a[0]) || !r.number(a[1]) || !r.number(a[2]) || !r.flag(large) || !r.flag(sweep) ||
              !r.number(a[5]) || !r.number(a[6]))
            return false;
          a[3] = large;
          a[4] = sweep;
          break;
        }
        default:
          return false;
      }
      switch (up) {
        case 'M':
          if (first) {
            // For "m1 1 2 0" this moves to (1, 1), and the second pair draws a line to (3, 1).
            // Only the first pair sets the start that Z returns to.
            cur = o + QPointF(a[0], a[1]);
            path.moveTo(cur);
            start = cur;
          } else {  // further pairs of a move are lines
            cur = o + QPointF(a[0], a[1]);
            path.lineTo(cur);
          }
          ctrl = cur;
          break;
        case 'L':
          cur = o + QPointF(a[0], a[1]);
          path.lineTo(cur);
          ctrl = cur;
          break;
        case 'H':
          // Only x changes; y stays at the current point even for the absolute form, which is why
          // the shared origin is not used.
          cur.setX((rel ? cur.x() : 0) + a[0]);
          path.lineTo(cur);
          ctrl = cur;
          break;
        case 'V':
          cur.setY((rel ? cur.y() : 0) + a[0]);
          path.lineTo(cur);
          ctrl = cur;
          break;
        case 'C': {
          const QPointF c1 = o + QPointF(a[0], a[1]), c2 = o + QPointF(a[2], a[3]);
          cur = o + QPointF(a[4], a[5]);
          path.cubicTo(c1, c2, cur);
          ctrl = c2;
          last = 'C';
          break;
        }
        case 'S': {
          // Mirrors the previous cubic's second control point about the current point: cur (10, 0)
          // and ctrl (8, 3) give (12, -3). It must be computed before cur moves on. After any
          // other command the control point is cur itself.
          const QPointF c1 = (last == 'C' || last == 'S') ? 2 * cur - ctrl : cur;
          const QPointF c2 = o + QPointF(a[0], a[1]);
          cur = o + QPointF(a[2], a[3]);
          path.cubicTo(c1, c2, cur);
          ctrl = c2;
          break;
        }
        case 'Q': {
          const QPointF c = o + QPointF(a[0], a[1]);
          cur = o + QPointF(a[2], a[3]);
          path.quadTo(c, cur);
          ctrl = c;
          last = 'Q';
          break;
        }
        case 'T': {
          // The same mirroring for quadratics. The mirrored point is stored in ctrl, so a run of T
          // sets keeps reflecting its own result.
          const QPointF c = (last == 'Q' || last == 'T') ? 2 * cur - ctrl : cur;
          cur = o + QPointF(a[0], a[1]);
          path.quadTo(c, cur);
          ctrl = c;
          break;
        }
        case 'A': {
          const QPointF to = o + QPointF(a[5], a[6]);
          // The arc needs both ends, so cur is still the old point here and advances only
          // afterwards.
          QQuickSvgParser::pathArc(path, a[0], a[1], a[2], static_cast<int>(a[3]), static_cast<int>(a[4]),
                                   to.x(), to.y(), cur.x(), cur.y());
          cur = to;
          ctrl = cur;
          break;
        }
      }
      // Updated after each set, not each command, so the second set of an S or T sees its own kind
      // as the predecessor.
      last = up;
      first = false;
    } while (r.more());
  }
  out = path;
  return true;
}

}  // namespace ui
