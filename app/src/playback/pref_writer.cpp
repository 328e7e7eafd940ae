/*
 * Serialises preference changes through one queue read by one task. A flush is a message without a
 * change, so it is answered only after everything queued ahead of it.
 */
#include "playback/pref_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "storage/storage.h"

namespace prefs_io {

PrefWriter::PrefWriter(boost::asio::any_io_executor ex, SharedState state, Save save) {
  if (!save) save = [](const AppState& s) { return storage::save(s); };
  auto [tx, rx] = player::rt::unbounded_channel<Msg>();
  tx_.emplace(std::move(tx));
  boost::asio::co_spawn(ex, run(std::move(rx), std::move(state), std::move(save)), boost::asio::detached);
}

PrefWriter::~PrefWriter() = default;

void PrefWriter::write(Change change) { (void)tx_->send(Msg{std::move(change), std::nullopt}); }

// If the message is dropped unanswered, its sender goes with it and the wait still ends.
player::rt::Task<void> PrefWriter::flush() {
  auto [tx, rx] = player::rt::unbounded_channel<bool>();
  (void)tx_->send(Msg{{}, std::move(tx)});
  (void)co_await rx.recv();
}

player::rt::Task<void> PrefWriter::run(player::rt::UnboundedReceiver<Msg> rx, SharedState state, Save save) {
  for (;;) {
    auto msg = co_await rx.recv();
    if (!msg) co_return;
    if (msg->change) {
      // The lock is held through the save, so what is stored is exactly the state this change
      // produced.
      auto guard = co_await state->lock();
      msg->change(*guard);
      (void)save(*guard);
    }
    if (msg->ack) (void)msg->ack->send(true);
  }
}

}  // namespace prefs_io
