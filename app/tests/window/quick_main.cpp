// Qt Quick Test runner: every engine gets the window globals of a test
// facade, and a Probe that records what the callbacks receive.
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQuickTest>

#include "quick_probe.h"

class Setup : public QObject {
  Q_OBJECT
 public Q_SLOTS:
  void applicationAvailable() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
  void qmlEngineAvailable(QQmlEngine* engine) {
    auto* probe = new ui_test::Probe(engine);
    probe->install(*engine);
    engine->rootContext()->setContextProperty(QStringLiteral("Probe"), probe);
  }
};

QUICK_TEST_MAIN_WITH_SETUP(ui_quick_tests, Setup)

#include "quick_main.moc"
