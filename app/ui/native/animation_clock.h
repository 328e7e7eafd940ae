// "AnimationClock" in QML: one clock for the whole process, in milliseconds,
// advancing with the toolkit's animation timer while anything holds it, so
// every busy indicator and sliding bar on screen is in the same phase.
//
// Users call hold() when they appear and release() when they go; the clock
// runs (and keeps the window redrawing) only while holds remain, and resumes
// from where it stood.
//
// Thread: event-loop thread only.
#pragma once

#include <QAbstractAnimation>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace ui {

class AnimationClock : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double ms READ ms NOTIFY ms_changed)
  Q_PROPERTY(int holders READ holders NOTIFY holders_changed)

 public:
  explicit AnimationClock(QObject* parent = nullptr);
  ~AnimationClock() override;

  double ms() const { return ms_; }
  int holders() const { return holders_; }
  Q_INVOKABLE void hold();
  Q_INVOKABLE void release();

 Q_SIGNALS:
  void ms_changed();
  void holders_changed();

 private:
  class Ticker;
  void tick(int current_ms);

  Ticker* ticker_;
  double base_ms_ = 0;  // clock time when the ticker last started
  double ms_ = 0;
  int holders_ = 0;
};

}  // namespace ui
