// "ClockTween" in QML: a number that moves to `to` over `duration` ms on the
// shared AnimationClock rather than with an animation of its own, so that on
// the player page it steps with the video's frames and adds none.
//
// The `to` it is made with is where it stands; every later `to` starts a
// move from wherever the value stands then (as a Behavior would), along
// `bezier` (control points as Easing.BezierSpline takes them: x1, y1, x2, y2,
// 1, 1; empty is linear). It holds the clock only while it moves.
//
// Thread: event-loop thread only.
#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

namespace ui {

class AnimationClock;

class ClockTween : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(double to READ to WRITE set_to NOTIFY to_changed)
  Q_PROPERTY(double value READ value NOTIFY value_changed)
  Q_PROPERTY(int duration READ duration WRITE set_duration NOTIFY duration_changed)
  Q_PROPERTY(QVariantList bezier READ bezier WRITE set_bezier NOTIFY bezier_changed)
  Q_PROPERTY(bool running READ running NOTIFY running_changed)

 public:
  explicit ClockTween(QObject* parent = nullptr);
  ~ClockTween() override;

  double to() const { return to_; }
  void set_to(double v);
  double value() const { return value_; }
  int duration() const { return duration_; }
  void set_duration(int v);
  QVariantList bezier() const { return bezier_; }
  void set_bezier(const QVariantList& v);
  bool running() const { return clock_ != nullptr; }

  void classBegin() override {}
  void componentComplete() override { complete_ = true; }

 Q_SIGNALS:
  void to_changed();
  void value_changed();
  void duration_changed();
  void bezier_changed();
  void running_changed();

 private:
  void step();
  void stop();
  void set_value(double v);

  double to_ = 0;
  double value_ = 0;
  double from_ = 0;
  double start_ms_ = 0;  // clock time the move began
  int duration_ = 250;
  QVariantList bezier_;
  QEasingCurve curve_{QEasingCurve::Linear};
  bool complete_ = false;
  QPointer<AnimationClock> clock_;  // held while moving
  QMetaObject::Connection ticks_;
};

}  // namespace ui
