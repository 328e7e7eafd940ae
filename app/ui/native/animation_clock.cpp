#include "animation_clock.h"

namespace ui {

// An endless animation: the toolkit's animation timer calls it once per frame
// with the time since it started.
class AnimationClock::Ticker final : public QAbstractAnimation {
 public:
  explicit Ticker(AnimationClock* clock) : QAbstractAnimation(clock), clock_(clock) {}
  int duration() const override { return -1; }

 protected:
  void updateCurrentTime(int current_ms) override { clock_->tick(current_ms); }

 private:
  AnimationClock* clock_;
};

AnimationClock::AnimationClock(QObject* parent) : QObject(parent), ticker_(new Ticker(this)) {}

AnimationClock::~AnimationClock() { ticker_->stop(); }

void AnimationClock::hold() {
  if (holders_++ == 0) {
    base_ms_ = ms_;
    ticker_->start();
  }
  Q_EMIT holders_changed();
}

void AnimationClock::release() {
  if (holders_ == 0) return;
  if (--holders_ == 0) ticker_->stop();
  Q_EMIT holders_changed();
}

void AnimationClock::tick(int current_ms) {
  const double now = base_ms_ + current_ms;
  if (now == ms_) return;
  ms_ = now;
  Q_EMIT ms_changed();
}

}  // namespace ui
