// The one writer of the stored preferences: changes are applied to the live
// AppState and saved in the order they were made, one at a time, so fast
// changes (a burst of mute toggles) leave the last one in "state.json".
//
// write() never waits and may be called from any thread; the changes run on
// the writer's task, each under the state's async mutex, followed by `save`
// (a save error is dropped). The task ends when the writer is destroyed and
// its queue is empty.
#pragma once

#include <functional>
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

class PrefWriter {
 public:
  // Starts the writer's task on `ex`. `save` defaults to storage::save.
  PrefWriter(boost::asio::any_io_executor ex, SharedState state, Save save = {});
  ~PrefWriter();
  PrefWriter(const PrefWriter&) = delete;
  PrefWriter& operator=(const PrefWriter&) = delete;

  void write(Change change);
  // Returns once every change queued before has been saved.
  player::rt::Task<void> flush();

 private:
  struct Msg {
    Change change;                                     // empty for a flush
    std::optional<player::rt::UnboundedSender<bool>> ack;
  };
  static player::rt::Task<void> run(player::rt::UnboundedReceiver<Msg> rx, SharedState state, Save save);
  std::optional<player::rt::UnboundedSender<Msg>> tx_;
};

}  // namespace prefs_io
