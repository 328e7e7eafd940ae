/*
 * Connects an engine's QML to callbacks supplied from C++. install() registers the types and
 * stores the bridge as a property of the engine; the singleton factory reads it back when QML
 * first needs Bridge, so one process-wide registration serves a different bridge per engine. Calls
 * from QML then go to the matching std::function, and an unset one is skipped.
 */
#include "window_bridge.h"

#include <mutex>

#include <QQmlEngine>

#include "picture_item.h"

namespace ui {

namespace {
constexpr const char* kEngineKey = "_quellmont_bridge";
}

QObject* WindowBridge::model(const QString& name) const {
  QObject* m = model_lookup ? model_lookup(name) : nullptr;
  // QML may otherwise take ownership of a parentless object returned by an invokable and
  // garbage-collect it.
  if (m != nullptr) QJSEngine::setObjectOwnership(m, QJSEngine::CppOwnership);
  return m;
}

void WindowBridge::ready(QObject* root, QObject* i18n, QObject* party) {
  if (on_ready) on_ready(root, i18n, party);
}

void WindowBridge::fire(int index, const QVariantList& args) {
  if (root_sink) root_sink(index, args);
}

void WindowBridge::fire_party(int index, const QVariantList& args) {
  if (party_sink) party_sink(index, args);
}

void WindowBridge::register_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    qmlRegisterType<PictureItem>("Quellmont.Native", 1, 0, "Picture");
    qmlRegisterSingletonType<WindowBridge>(
        "Quellmont.Native", 1, 0, "Bridge", [](QQmlEngine* engine, QJSEngine*) -> WindowBridge* {
          // Null when install() has not set the property on this engine.
          auto* bridge = engine->property(kEngineKey).value<WindowBridge*>();
          if (bridge != nullptr) QJSEngine::setObjectOwnership(bridge, QJSEngine::CppOwnership);
          return bridge;
        });
  });
}

void WindowBridge::install(QQmlEngine& engine, WindowBridge* bridge) {
  register_types();
  // Where the markup module lives in the resources (not a default path in 6.4).
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.setProperty(kEngineKey, QVariant::fromValue(bridge));
}

}  // namespace ui
