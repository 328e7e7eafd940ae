// "GridMath" in QML: the responsive arithmetic of the poster and genre grids,
// kept in one place so the grids and their tests read the same numbers.
//
// Thread: event-loop thread (stateless; the functions are pure).
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace ui {

namespace grid {

// max(2, floor((width - insets + gap) / pitch)) as an int; a width that is
// not a number gives 0, a huge one saturates.
int columns(double width, double insets, double gap, double pitch);
// (width - insets - gap * (columns - 1)) / columns, never negative; 0 when
// there are no columns, so nothing divides by zero.
double cell_width(double width, double insets, double gap, int columns);
// ceil(count / columns); 0 for no items or no columns.
int rows(int count, int columns);
// rows * cell_height + gap * (rows - 1) + bottom, or bottom for no rows.
double height(int rows, double cell_height, double gap, double bottom);

}  // namespace grid

class GridMath : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE int columns(double width, double insets, double gap, double pitch) const {
    return grid::columns(width, insets, gap, pitch);
  }
  Q_INVOKABLE double cell_width(double width, double insets, double gap, int columns) const {
    return grid::cell_width(width, insets, gap, columns);
  }
  Q_INVOKABLE int rows(int count, int columns) const { return grid::rows(count, columns); }
  Q_INVOKABLE double height(int rows, double cell_height, double gap, double bottom) const {
    return grid::height(rows, cell_height, gap, bottom);
  }
  // Number of user-perceived characters (grapheme clusters) of text.
  Q_INVOKABLE int graphemes(const QString& text) const;
};

}  // namespace ui
