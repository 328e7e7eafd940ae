// The one writer of the stored preferences: changes are applied to the live
// AppState and saved in the order they were made, one at a time, so fast
// changes (a burst of mute toggles) leave the last one in "state.json".
//
// write() never waits and may be called from any thread; the changes run on
// a task of the writer, each under the state's async mutex, followed by
// `save`. A change may bring a completion, called on the writer's task with
// the save's outcome after the lock is released (else a save error is
// dropped). The task exists only while changes are queued, so nothing of the
// writer waits on the runtime once it is idle.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "rt/channel.h"
#include "rt/mutex.h"
#include "rt/task.h"
#include "storage/app_state.h"
#include "utils/result.h"

namespace prefs_io {

using SharedState = std::shared_ptr<player::rt::AsyncLocked<AppState>>;
using Change = std::function<void(AppState&)>;
using Save = std::function<player::Status(const AppState&)>;
using Done = std::function<void(const player::Status&)>;

class PrefWriter {
 public:
  // Starts the writer's task on `ex`. `save` defaults to storage::save.
  PrefWriter(boost::asio::any_io_executor ex, SharedState state, Save save = {});
  ~PrefWriter();
  PrefWriter(const PrefWriter&) = delete;
  PrefWriter& operator=(const PrefWriter&) = delete;

  void write(Change change, Done done = {});
  // Returns once every change queued before has been saved.
  player::rt::Task<void> flush();

 private:
  struct Msg {
    Change change;                                     // empty for a flush
    Done done;
    std::optional<player::rt::UnboundedSender<bool>> ack;
  };
  struct Queue {
    boost::asio::any_io_executor ex;
    SharedState state;
    Save save;
    std::mutex m;
    std::deque<Msg> items;  // m
    bool running = false;   // m: a task drains `items`
  };
  static void push(const std::shared_ptr<Queue>& q, Msg msg);
  static player::rt::Task<void> run(std::shared_ptr<Queue> q);
  std::shared_ptr<Queue> q_;
};

}  // namespace prefs_io
