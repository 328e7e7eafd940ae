// Runs one task on a test's own io_context until that task ends (other
// tasks may still wait, e.g. on a notification), and gives its result.
#pragma once

#include <chrono>
#include <future>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

inline void run_task(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  fut.get();
}

template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  auto wrap = [](boost::asio::awaitable<T> t, std::optional<T>& o) -> boost::asio::awaitable<void> { o.emplace(co_await std::move(t)); };
  run_task(io, wrap(std::move(task), out));
  return std::move(*out);
}
