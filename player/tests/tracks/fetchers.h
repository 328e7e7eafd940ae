// IndexFetcher doubles for tests: canned bytes by URL, and files on disk.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <optional>
#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "tracks/build.h"

namespace player::testing {

// Serves canned bodies by URL after `delay`; records how many were in flight.
class CannedFetcher : public tracks::IndexFetcher {
 public:
  // All three maps are keyed by the exact URL string. An entry in errors wins over one in bodies,
  // and a URL found in neither is answered with "http 404".
  std::map<std::string, std::vector<uint8_t>> bodies;
  std::map<std::string, std::string> errors;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::chrono::milliseconds delay{0};
  // finished counts fetches that got past their wait, error answers included, while cancelled
  // counts those whose wait threw.
  size_t in_flight = 0, max_in_flight = 0, started = 0, finished = 0, cancelled = 0;
  size_t served_bytes = 0;  // body bytes answered

  boost::asio::awaitable<Result<tracks::SharedBytes, std::string>> fetch_range(std::string url, uint64_t,
                                                                             uint64_t) override {
    ++started;
    // in_flight is raised before the maximum is taken, so two overlapping fetches record 1 and
    // then 2.
    max_in_flight = std::max(max_in_flight, ++in_flight);
    // The destructor lowers in_flight on every way out: a normal answer, an exception from the
    // wait, or the coroutine being destroyed while suspended.
    struct Leave {
      CannedFetcher* f;
      ~Leave() { --f->in_flight; }
    } leave{this};
    // A per-URL delay replaces the default, even when it is zero. Checking count first keeps
    // operator[] from inserting an entry.
    auto d = delays.count(url) ? delays[url] : delay;
    // With no delay the body runs through without suspending, so such fetches never overlap each
    // other.
    if (d.count() > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
      try {
        // With use_awaitable a cancelled wait arrives as an exception. It is counted and rethrown,
        // so the caller still sees the cancellation.
        co_await t.async_wait(boost::asio::use_awaitable);
      } catch (...) {
        ++cancelled;
        throw;
      }
    }
    ++finished;
    if (errors.count(url)) co_return Err(errors[url]);
    auto it = bodies.find(url);
    if (it == bodies.end()) co_return Err(std::string("http 404"));
    served_bytes += it->second.size();
    // The whole body is returned whatever range was asked for, and as a copy, so the map entry
    // stays usable for repeated fetches.
    co_return std::make_shared<const std::vector<uint8_t>>(it->second);
  }
};

// Reads byte ranges of files under `root`, addressed as base_url + relative path.
class DiskFetcher : public tracks::IndexFetcher {
 public:
  DiskFetcher(std::string base_url, std::string root, std::map<std::string, std::string> links = {})
      : base_(std::move(base_url)), root_(std::move(root)), links_(std::move(links)) {}

  boost::asio::awaitable<Result<tracks::SharedBytes, std::string>> fetch_range(std::string url, uint64_t first,
                                                                             uint64_t last) override {
    if (!url.starts_with(base_)) co_return Err("not under the base: " + url);
    std::string rel = url.substr(base_.size());
    std::string path = root_ + "/" + rel;
    // A link is looked up by the URL part after the base, and its target is resolved against
    // links_root_ instead of root_. Set links_root_ before fetching when links are in use.
    if (auto l = links_.find(rel); l != links_.end()) path = links_root_ + "/" + l->second;
    std::ifstream in(path, std::ios::binary);
    if (!in) co_return Err("http 404");
    in.seekg(static_cast<std::streamoff>(first));
    // Both ends of the range are inclusive, so 100 to 199 asks for 100 bytes. If the file ends at
    // byte 150, gcount is 50 and the buffer shrinks to that.
    std::vector<uint8_t> buf(last - first + 1);
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    buf.resize(static_cast<size_t>(in.gcount()));
    co_return std::make_shared<const std::vector<uint8_t>>(std::move(buf));
  }
  std::string links_root_;

 private:
  std::string base_, root_;
  std::map<std::string, std::string> links_;
};

// Drives the coroutine to completion on a private io_context. run() blocks until no work is left,
// which is why the lambda may capture the arguments and out by reference.
inline Result<tracks::Tracks> run_build(const manifest::Manifest& m, std::string base, tracks::IndexFetcher& f) {
  boost::asio::io_context io;
  std::optional<Result<tracks::Tracks>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await tracks::build_tracks(m, base, f)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace player::testing
