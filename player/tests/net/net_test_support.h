// Shared by the HTTP and balancer tests: a media folder for the local
// service, request-log filters and a helper that runs one coroutine to
// completion on an io_context.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "local_service.h"
#include "net/net_context.h"
#include "rt/runtime.h"

namespace qmtest {

template <typename T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> a) {
  // use_future needs a default-constructible value.
  auto wrap = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  auto f = boost::asio::co_spawn(ctx, wrap(std::move(a)), boost::asio::use_future);
  ctx.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ctx.run_one_for(std::chrono::milliseconds(50));
  return std::move(*f.get());
}

// The multi-threaded runtime with its network context, as the program runs
// them: the context goes before the runtime.
struct NetRuntime {
  player::rt::Runtime rt{4, 1};
  player::net::NetScope net{rt.executor()};
  const player::net::NetContextPtr& context() const { return net.context(); }
  template <typename T>
  T run(boost::asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }
};

// A folder removed with the object; the service serves it as /media/.
class MediaDir {
 public:
  MediaDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("qm-net-media-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  MediaDir(const MediaDir&) = delete;
  MediaDir& operator=(const MediaDir&) = delete;
  ~MediaDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path path_;
};

// Bytes 0..n-1 that differ from one offset to the next, so a wrong slice shows.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

inline std::vector<localsvc::LoggedRequest> requests(localsvc::LocalService& svc) {
  auto r = svc.requests();
  return r.ok() ? std::move(*r) : std::vector<localsvc::LoggedRequest>{};
}

// Requests whose target starts with prefix, in arrival order.
inline std::vector<localsvc::LoggedRequest> requests_for(localsvc::LocalService& svc, std::string_view prefix) {
  std::vector<localsvc::LoggedRequest> out;
  for (auto& r : requests(svc))
    if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

// Milliseconds between consecutive requests (the log has millisecond stamps).
inline std::vector<std::int64_t> gaps_ms(const std::vector<localsvc::LoggedRequest>& reqs) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 1; i < reqs.size(); ++i) out.push_back(reqs[i].time_ms - reqs[i - 1].time_ms);
  return out;
}

}  // namespace qmtest
