// log.h declares log::emit, so it must come before Qt defines `emit`.
#include "utils/log.h"

#include "window_values.h"

#include <QMetaProperty>


namespace ui::detail {

QVariant get(const QObject* object, const char* name) {
  if (object == nullptr) return {};
  return object->property(name);
}

void set(QObject* object, const char* name, const QVariant& value) {
  if (object == nullptr) {
    QM_WARN("quellmont_desktop::window", "property {} written before the window exists", name);
    return;
  }
  const QVariant current = object->property(name);
  if (current.isValid() && current == value) return;
  if (!object->setProperty(name, value)) {
    QM_WARN("quellmont_desktop::window", "property {} rejected its value", name);
  }
}

std::string arg_string(const QVariantList& args, int i) {
  return i < args.size() ? args[i].toString().toStdString() : std::string();
}
bool arg_bool(const QVariantList& args, int i) { return i < args.size() && args[i].toBool(); }
std::int32_t arg_int(const QVariantList& args, int i) {
  return i < args.size() ? static_cast<std::int32_t>(args[i].toInt()) : 0;
}
float arg_float(const QVariantList& args, int i) {
  return i < args.size() ? args[i].toFloat() : 0.0f;
}

}  // namespace ui::detail
