/*
 * Blocks the calling thread until one coroutine task has ended, by spawning it on a private
 * io_context and running that dry.
 */
#include "party_session_run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

player::rt::Task<void> drive(player::rt::Task<player::Status> task) {
  auto r = co_await std::move(task);
  (void)r;
}

}  // namespace

void fuzz_run(player::rt::Task<player::Status> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, drive(std::move(task)), boost::asio::detached);
  io.run();
}
