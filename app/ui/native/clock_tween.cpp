/*
 * Moves a number toward a target by reading a clock shared with others. A new target records the
 * start value and clock time, takes a hold and subscribes to the clock's ticks. Each tick works
 * the value out afresh from the elapsed time, and the last one drops both subscription and hold. A
 * non-null clock_ stands for exactly one hold that must be released.
 */
#include "clock_tween.h"

#include <algorithm>

#include <QPointF>
#include <QQmlEngine>

#include "animation_clock.h"

namespace ui {

ClockTween::ClockTween(QObject* parent) : QObject(parent) {}

ClockTween::~ClockTween() {
  if (clock_ == nullptr) return;
  disconnect(ticks_);
  clock_->release();
}

void ClockTween::set_to(double v) {
  if (v == to_) return;
  to_ = v;
  Q_EMIT to_changed();
  AnimationClock* clock = nullptr;
  if (QQmlEngine* engine = complete_ && duration_ > 0 ? qmlEngine(this) : nullptr)
    clock = engine->singletonInstance<AnimationClock*>(qmlTypeId("Quellmont", 1, 0, "AnimationClock"));
  if (clock == nullptr) {  // made with it, or no clock to move on
    stop();
    set_value(to_);
    return;
  }
  // A target set during a move restarts from the current value and time under the same hold: 0 to
  // 100, redirected at 40, goes on from 40.
  from_ = value_;
  start_ms_ = clock->ms();
  if (clock_ == nullptr) {
    clock_ = clock;
    clock_->hold();
    ticks_ = connect(clock_, &AnimationClock::ms_changed, this, [this] { step(); });
    Q_EMIT running_changed();
  }
}

void ClockTween::set_duration(int v) {
  if (v == duration_) return;
  duration_ = v;
  Q_EMIT duration_changed();
}

void ClockTween::set_bezier(const QVariantList& v) {
  if (v == bezier_) return;
  bezier_ = v;
  curve_ = QEasingCurve(QEasingCurve::Linear);
  if (v.size() >= 6) {
    curve_ = QEasingCurve(QEasingCurve::BezierSpline);
    for (qsizetype i = 0; i + 5 < v.size(); i += 6)
      curve_.addCubicBezierSegment(QPointF(v[i].toReal(), v[i + 1].toReal()), QPointF(v[i + 2].toReal(), v[i + 3].toReal()),
                                   QPointF(v[i + 4].toReal(), v[i + 5].toReal()));
  }
  Q_EMIT bezier_changed();
}

void ClockTween::step() {
  if (clock_ == nullptr) return;
  const double p = std::clamp((clock_->ms() - start_ms_) / duration_, 0.0, 1.0);
  if (p >= 1) {
    // Stopping first means running is already false when the final value is announced.
    stop();
    set_value(to_);
    return;
  }
  set_value(from_ + (to_ - from_) * curve_.valueForProgress(p));
}

void ClockTween::stop() {
  if (clock_ == nullptr) return;
  disconnect(ticks_);
  clock_->release();
  clock_ = nullptr;
  Q_EMIT running_changed();
}

void ClockTween::set_value(double v) {
  if (v == value_) return;
  value_ = v;
  Q_EMIT value_changed();
}

}  // namespace ui
