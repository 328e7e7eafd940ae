/*
 * Queues changes of the stored state and drains them on a single task, so two saves never overlap.
 * push() appends under the mutex and starts run() only when none is active; run() handles one
 * message after the other and ends on an empty queue. The Queue is shared with the task, so work
 * already queued can finish after the PrefWriter is gone.
 */
#include "prefs/pref_writer.h"


#include "rt/join_handle.h"
#include "storage/storage.h"

namespace prefs_io {

PrefWriter::PrefWriter(boost::asio::any_io_executor ex, SharedState state, Save save) : q_(std::make_shared<Queue>()) {
  if (!save) save = [](const AppState& s) { return storage::save(s); };
  q_->ex = std::move(ex);
  q_->state = std::move(state);
  q_->save = std::move(save);
}

PrefWriter::~PrefWriter() = default;

void PrefWriter::push(const std::shared_ptr<Queue>& q, Msg msg) {
  bool start = false;
  {
    std::lock_guard lock(q->m);
    q->items.push_back(std::move(msg));
    start = !std::exchange(q->running, true);
  }
  if (start) (void)player::rt::spawn(q->ex, run(q), "quellmont_desktop");
}

void PrefWriter::write(Change change, Done done) {
  push(q_, Msg{std::move(change), std::move(done), std::nullopt});
}

player::rt::Task<void> PrefWriter::flush() {
  auto [tx, rx] = player::rt::unbounded_channel<bool>();
  // Carries no change, so run() goes straight to the ack once the messages before it are done.
  push(q_, Msg{{}, {}, std::move(tx)});
  (void)co_await rx.recv();
}

player::rt::Task<void> PrefWriter::run(std::shared_ptr<Queue> q) {
  for (;;) {
    std::optional<Msg> msg;
    {
      std::lock_guard lock(q->m);
      if (q->items.empty()) {
        // Cleared under the same lock as the empty check: a push right after it sees false and
        // starts a new task, so no message is stranded.
        q->running = false;
        co_return;
      }
      msg.emplace(std::move(q->items.front()));
      q->items.pop_front();
    }
    if (msg->change) {
      player::Status saved = player::ok_status();
      {
        auto locking = q->state->lock();
        auto guard = co_await std::move(locking);
        msg->change(*guard);
        saved = q->save(*guard);
      }
      if (msg->done) msg->done(saved);
    }
    if (msg->ack) (void)msg->ack->send(true);
  }
}

}  // namespace prefs_io
