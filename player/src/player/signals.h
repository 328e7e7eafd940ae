// Level-triggered signals between the handle and the pipeline tasks.
//
// StopSignal: a flag and its waiters under one lock, so a stop raised
// between a task's test of the flag and its wait is never lost. signal()
// sets it and wakes every waiter; wait() returns at once once it is set. It
// is never cleared: each generation and each pipeline run gets a new one.
//
// HoldCell: the playback hold and its resume in one cell: set() holds,
// clear() releases and wakes everyone in wait_clear(), which returns at once
// while nothing is held. A plain thread that sleeps while held registers a
// wake with on_clear() instead.
//
// Both are thread-safe; waits honour task cancellation. The object must
// outlive every pending wait (hold it by shared_ptr).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/task.h"
#include "rt/watch.h"

namespace player::player {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void signal();
  bool is_set() const { return cell_.get(); }
  rt::Task<void> wait();

 private:
  rt::Watch<bool> cell_{false};
};

class HoldCell {
 public:
  HoldCell() = default;
  HoldCell(const HoldCell&) = delete;
  HoldCell& operator=(const HoldCell&) = delete;

  void set();
  void clear();
  bool is_held() const { return cell_.get(); }
  rt::Task<void> wait_clear();

  // `wake` runs on the clearing thread after every clear() for as long as
  // the returned handle lives; it must not block (take a lock and notify).
  std::shared_ptr<void> on_clear(std::function<void()> wake);

 private:
  rt::Watch<bool> cell_{false};
  std::mutex wakes_m_;
  std::vector<std::weak_ptr<std::function<void()>>> wakes_;  // wakes_m_
};

}  // namespace player::player
