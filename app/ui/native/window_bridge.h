// The one object QML reaches the application through ("Bridge" in the
// Quellmont.Native module): it hands out the row models, learns the three
// globals once the window exists, and forwards every fired callback.
//
// Thread: event-loop thread only. Owned by the window; one per QML engine.
#pragma once

#include <functional>

#include <QObject>
#include <QString>
#include <QVariantList>

class QQmlEngine;

namespace ui {

class WindowBridge : public QObject {
  Q_OBJECT

 public:
  std::function<QObject*(const QString&)> model_lookup;
  std::function<void(QObject* root, QObject* i18n, QObject* party)> on_ready;
  std::function<void(int index, const QVariantList& args)> root_sink;
  std::function<void(int index, const QVariantList& args)> party_sink;

  Q_INVOKABLE QObject* model(const QString& name) const;
  Q_INVOKABLE void ready(QObject* root, QObject* i18n, QObject* party);
  Q_INVOKABLE void fire(int index, const QVariantList& args);
  Q_INVOKABLE void fire_party(int index, const QVariantList& args);

  // Registers the Quellmont.Native types once per process.
  static void register_types();
  // Makes `bridge` the Bridge singleton of `engine` (before anything is loaded).
  static void install(QQmlEngine& engine, WindowBridge* bridge);
};

}  // namespace ui
