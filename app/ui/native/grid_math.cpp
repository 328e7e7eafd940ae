/*
 * Works out grid layout numbers and counts graphemes, keeping no state. Doubles become int through
 * saturate(), since casting a NaN or out-of-range double is undefined behaviour.
 */
#include "grid_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QTextBoundaryFinder>

namespace ui::grid {

namespace {

int saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

int columns(double width, double insets, double gap, double pitch) {
  // The last column needs no gap after it, so one gap is added back: width 1000, insets 40, gap 20
  // and pitch 200 give floor(980 / 200) = 4.
  const double n = std::floor((width - insets + gap) / pitch);
  // Tested before std::max, which would turn a NaN here into 2.
  if (std::isnan(n)) return 0;
  return saturate(std::max(2.0, n));
}

double cell_width(double width, double insets, double gap, int columns) {
  if (columns <= 0) return 0;
  const double w = (width - insets - gap * (columns - 1)) / columns;
  return std::isnan(w) ? 0 : std::max(0.0, w);
}

int rows(int count, int columns) {
  if (count <= 0 || columns <= 0) return 0;
  return saturate(std::ceil(static_cast<double>(count) / columns));
}

double height(int rows, double cell_height, double gap, double bottom) {
  if (rows <= 0) return bottom;
  return rows * cell_height + gap * (rows - 1) + bottom;
}

}  // namespace ui::grid

namespace ui {

int GridMath::graphemes(const QString& text) const {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int n = 0;
  while (finder.toNextBoundary() > 0) ++n;
  return n;
}

}  // namespace ui
