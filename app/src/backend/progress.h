// The progress-report queue between the playback handlers and the progress
// worker: reports to save, and drain requests answered once every earlier
// message has been handled.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "rt/channel.h"
#include "utils/result.h"

namespace backend {

// One report to post: media kind text as the open path stored it ("movie",
// "episode"), its id, percent 0 to 100, finished; and the sign-in
// generation of the account that played, whose token alone may carry it.
struct ProgressSave {
  std::string kind;
  std::int32_t id = 0;
  float value = 0;
  bool finished = false;
  std::uint64_t account = 0;
};

// Answered by sending on `ack` (a waiter that has gone is ignored). When the
// queue is closed the request, and with it `ack`, is dropped, so the waiter's
// recv() ends at once.
struct ProgressDrain {
  player::rt::UnboundedSender<player::Unit> ack;
};

struct ProgressMsg {
  std::variant<ProgressSave, ProgressDrain> body;
};

using ProgressSender = player::rt::UnboundedSender<ProgressMsg>;
using ProgressReceiver = player::rt::UnboundedReceiver<ProgressMsg>;

}  // namespace backend
