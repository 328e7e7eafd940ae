// Conversions between the facade's C++ values and QML values, used by the
// generated window code. Event-loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <QColor>
#include <QImage>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include "window/window_rows.h"

namespace ui::detail {

inline QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline QVariant to_variant(std::string_view s) { return qstr(s); }
inline QVariant to_variant(const std::string& s) { return to_variant(std::string_view(s)); }
inline QVariant to_variant(bool v) { return v; }
inline QVariant to_variant(std::int32_t v) { return static_cast<int>(v); }
// QML numbers are doubles; the facade keeps the 32-bit float of the interface.
inline QVariant to_variant(float v) { return static_cast<double>(v); }
inline QVariant to_variant(const QImage& v) { return v; }
inline QVariant to_variant(const QColor& v) { return v; }
template <class Row>
QVariant to_variant(const RowList<Row>& list) {
  return QVariant::fromValue(static_cast<QObject*>(list.get()));
}

inline std::string to_std(const QVariant& v) { return v.toString().toStdString(); }

// Callback arguments from QML, converted to the declared type; a missing
// argument reads as the type's zero.
std::string arg_string(const QVariantList& args, int i);
bool arg_bool(const QVariantList& args, int i);
std::int32_t arg_int(const QVariantList& args, int i);
float arg_float(const QVariantList& args, int i);

}  // namespace ui::detail
