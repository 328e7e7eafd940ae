// Level-triggered signals between the handle and the pipeline tasks.
//
// StopSignal: a flag and its waiters under one lock, so a stop raised
// between a task's test of the flag and its wait is never lost. signal()
// sets it and wakes every waiter; wait() returns at once once it is set. It
// is never cleared: each generation and each pipeline run gets a new one.
//
// HoldCell: the playback hold and its resume in one cell: set() holds,
// clear() releases and wakes everyone in wait_clear(), which returns at once
// while nothing is held.
//
// Both are thread-safe; waits honour task cancellation. The object must
// outlive every pending wait (hold it by shared_ptr).
#pragma once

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

 private:
  rt::Watch<bool> cell_{false};
};

}  // namespace player::player
