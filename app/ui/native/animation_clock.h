// "AnimationClock" in QML: one clock for the whole process, in milliseconds,
// advancing with the toolkit's animation timer while anything holds it, so
// every busy indicator and sliding bar on screen is in the same phase.
//
// Users call hold() when they appear and release() when they go; the clock
// runs (and keeps the window redrawing) only while holds remain, and resumes
// from where it stood.
//
// Paced: while a page that shows video is up (pace() .. unpace()), the clock
// does not step with every display frame but with the video's frames
// (video_frame()), so what it moves is drawn in the frames the video draws
// anyway. When no video frame has come for `still_ms` (paused, buffering,
// seeking) it steps on its own, once per video frame interval as last seen.
//
// Changes of the page handed to with_next_frame() keep to the same frames:
// paced while video frames come, they run with the next one (or after
// `still_ms` if it does not come), so a row that comes or goes is drawn in
// a frame the video draws anyway; otherwise they run at once.
//
// Thread: event-loop thread only.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <QAbstractAnimation>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace ui {

class AnimationClock : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double ms READ ms NOTIFY ms_changed)
  Q_PROPERTY(int holders READ holders NOTIFY holders_changed)
  // How long the paced clock waits for a video frame before it steps on its
  // own (tests lengthen it).
  Q_PROPERTY(int still_ms READ still_ms WRITE set_still_ms NOTIFY still_ms_changed)
  // Changes waiting for the next video frame (tests).
  Q_PROPERTY(int pending READ pending NOTIFY pending_changed)

 public:
  explicit AnimationClock(QObject* parent = nullptr);
  ~AnimationClock() override;

  double ms() const { return ms_; }
  int holders() const { return holders_; }
  int still_ms() const { return still_ms_; }
  void set_still_ms(int v);
  bool paced() const { return pacers_ > 0; }
  int pending() const { return static_cast<int>(pending_.size()); }

  // Runs `change` with the next video frame while paced and frames come,
  // else at once; always in the order given. `owner` names the changes
  // forget() drops (a signed-out account's rows must not come back after
  // its models were cleared).
  void with_next_frame(const void* owner, std::function<void()> change);
  void forget(const void* owner);

  Q_INVOKABLE void hold();
  Q_INVOKABLE void release();
  // Counted like holds: paced while any page that shows video is up.
  Q_INVOKABLE void pace();
  Q_INVOKABLE void unpace();
  // A new video frame reached the page.
  Q_INVOKABLE void video_frame();

 Q_SIGNALS:
  void ms_changed();
  void holders_changed();
  void still_ms_changed();
  void pending_changed();

 private:
  class Ticker;
  void tick(int current_ms);
  void start_source();
  void stop_source();
  void step_paced();
  void still();
  void run_pending();

  Ticker* ticker_;
  QTimer still_timer_;  // paced: steps while no video frame comes
  QTimer pending_timer_;  // paced: runs the changes when no video frame comes
  std::vector<std::pair<const void*, std::function<void()>>> pending_;
  QElapsedTimer wall_;  // paced steps read it
  double base_ms_ = 0;  // clock time when the current source started
  double wall_base_ms_ = 0;  // paced: wall_ when it started
  double ms_ = 0;
  int holders_ = 0;
  int pacers_ = 0;
  int still_ms_ = 100;
  double frame_interval_ms_ = 40;  // of the video, smoothed
  double last_frame_ms_ = -1;  // wall_ at the last video frame
};

}  // namespace ui
