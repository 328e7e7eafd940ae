// SVG path data ("M3 9v6h4l5 5V4L7 9H3z") into a QPainterPath: the move,
// line, horizontal, vertical, cubic, smooth cubic, quadratic, smooth
// quadratic, arc and close commands, absolute and relative, with numbers
// written without separators ("c0-.55.45-1").
#pragma once

#include <QPainterPath>
#include <QString>

namespace ui {

// False (and an empty path) when data is empty or not valid path data.
bool parse_svg_path(const QString& data, QPainterPath& out);

}  // namespace ui
