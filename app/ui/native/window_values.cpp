/*
 * Reads callback arguments by position, checking the index against the list's size before
 * converting; indexes start at 0.
 */
#include "window_values.h"


namespace ui::detail {

std::string arg_string(const QVariantList& args, int i) {
  return i < args.size() ? args[i].toString().toStdString() : std::string();
}
// A string reads as true unless it is empty, "0" or "false".
bool arg_bool(const QVariantList& args, int i) { return i < args.size() && args[i].toBool(); }
std::int32_t arg_int(const QVariantList& args, int i) {
  return i < args.size() ? static_cast<std::int32_t>(args[i].toInt()) : 0;
}
float arg_float(const QVariantList& args, int i) {
  return i < args.size() ? args[i].toFloat() : 0.0f;
}

}  // namespace ui::detail
