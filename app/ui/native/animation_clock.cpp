#include "animation_clock.h"

#include <algorithm>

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

AnimationClock::AnimationClock(QObject* parent) : QObject(parent), ticker_(new Ticker(this)) {
  still_timer_.setSingleShot(true);
  still_timer_.setTimerType(Qt::PreciseTimer);
  connect(&still_timer_, &QTimer::timeout, this, [this] { still(); });
  pending_timer_.setSingleShot(true);
  pending_timer_.setTimerType(Qt::PreciseTimer);
  connect(&pending_timer_, &QTimer::timeout, this, [this] { run_pending(); });
  wall_.start();
}

AnimationClock::~AnimationClock() { stop_source(); }

void AnimationClock::with_next_frame(const void* owner, std::function<void()> change) {
  // No video frame to join (no page that shows one, or none came for
  // still_ms): the change draws its own frame either way.
  const double now = static_cast<double>(wall_.nsecsElapsed()) / 1e6;
  if (pacers_ == 0 || last_frame_ms_ < 0 || now - last_frame_ms_ > still_ms_) {
    run_pending();  // in order
    change();
    return;
  }
  pending_.emplace_back(owner, std::move(change));
  if (!pending_timer_.isActive()) pending_timer_.start(still_ms_);
  Q_EMIT pending_changed();
}

void AnimationClock::forget(const void* owner) {
  const auto kept =
      std::remove_if(pending_.begin(), pending_.end(), [owner](const auto& p) { return p.first == owner; });
  if (kept == pending_.end()) return;
  pending_.erase(kept, pending_.end());
  if (pending_.empty()) pending_timer_.stop();
  Q_EMIT pending_changed();
}

// After the step: a row that comes in starts from where the clock stands.
// Changes made by a change wait for the next frame.
void AnimationClock::run_pending() {
  pending_timer_.stop();
  if (pending_.empty()) return;
  auto due = std::exchange(pending_, {});
  Q_EMIT pending_changed();
  for (auto& [owner, change] : due) change();
}

void AnimationClock::set_still_ms(int v) {
  v = std::max(v, 1);
  if (v == still_ms_) return;
  still_ms_ = v;
  if (still_timer_.isActive()) still_timer_.start(still_ms_);
  if (pending_timer_.isActive()) pending_timer_.start(still_ms_);
  Q_EMIT still_ms_changed();
}

// The toolkit's timer would ask for a frame at every display refresh; the
// paced clock leaves the frames to the video and to its own slow timer.
void AnimationClock::start_source() {
  base_ms_ = ms_;
  if (pacers_ > 0) {
    wall_base_ms_ = static_cast<double>(wall_.nsecsElapsed()) / 1e6;
    still_timer_.start(still_ms_);
  } else {
    ticker_->start();
  }
}

void AnimationClock::stop_source() {
  ticker_->stop();
  still_timer_.stop();
}

void AnimationClock::hold() {
  if (holders_++ == 0) start_source();
  Q_EMIT holders_changed();
}

void AnimationClock::release() {
  if (holders_ == 0) return;
  if (--holders_ == 0) stop_source();
  Q_EMIT holders_changed();
}

void AnimationClock::pace() {
  if (pacers_++ > 0 || holders_ == 0) return;
  stop_source();
  start_source();
}

void AnimationClock::unpace() {
  if (pacers_ == 0 || --pacers_ > 0) return;
  // The page is going: what waits runs on the next turn of the loop, not
  // inside its teardown.
  if (!pending_.empty()) pending_timer_.start(0);
  if (holders_ == 0) return;
  stop_source();
  start_source();
}

void AnimationClock::video_frame() {
  const double now = static_cast<double>(wall_.nsecsElapsed()) / 1e6;
  if (last_frame_ms_ >= 0 && now - last_frame_ms_ <= still_ms_)
    frame_interval_ms_ = std::clamp(0.75 * frame_interval_ms_ + 0.25 * (now - last_frame_ms_), 1000.0 / 60, 1000.0 / 20);
  last_frame_ms_ = now;
  if (pacers_ == 0) return;
  if (holders_ > 0) {
    step_paced();
    still_timer_.start(still_ms_);
  }
  run_pending();
}

void AnimationClock::still() {
  step_paced();
  still_timer_.start(static_cast<int>(frame_interval_ms_ + 0.5));
}

void AnimationClock::step_paced() {
  const double now = base_ms_ + static_cast<double>(wall_.nsecsElapsed()) / 1e6 - wall_base_ms_;
  if (now == ms_) return;
  ms_ = now;
  Q_EMIT ms_changed();
}

void AnimationClock::tick(int current_ms) {
  const double now = base_ms_ + current_ms;
  if (now == ms_) return;
  ms_ = now;
  Q_EMIT ms_changed();
}

}  // namespace ui
