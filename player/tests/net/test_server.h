// Test fixture: the HTTPS test server (tls_server.py) on loopback addresses,
// and a helper that runs one coroutine to completion on an io_context.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

// POSIX leaves this declaration to the program; it hands the test's own environment to the child.
extern char** environ;

namespace qmtest {

// Drives the context on the calling thread until the coroutine is done, in slices of at most 50 ms
// so that the future is checked again even when no handler is ready.
template <typename T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> a) {
  // use_future needs a default-constructible value.
  auto wrap = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  auto f = boost::asio::co_spawn(ctx, wrap(std::move(a)), boost::asio::use_future);
  // A context that ran out of work earlier stays stopped, and run_one_for would then return at
  // once without running anything.
  ctx.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ctx.run_one_for(std::chrono::milliseconds(50));
  // get() rethrows whatever the coroutine threw, so the optional is only dereferenced after a
  // normal return.
  return std::move(*f.get());
}

struct LoggedRequest {
  double t = 0;  // server's monotonic seconds
  std::string method, target, local;
  int peer_port = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t body_len = 0;
};

// Owns one python3 child and its temporary folder, which holds the media files and the request
// log.
class TlsServer {
 public:
  // Returns once the child has printed its first line, or null if a pipe, the spawn or that read
  // fails. The object exists before the child does, so an early return still runs the destructor.
  static std::unique_ptr<TlsServer> start(std::vector<std::string> addrs, std::uint16_t port = 0) {
    auto s = std::unique_ptr<TlsServer>(new TlsServer);
    s->dir_ = std::filesystem::temp_directory_path() / ("qm-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(s->dir_ / "media");
    s->log_ = (s->dir_ / "requests.log").string();
    std::vector<std::string> args = {"python3", QM_TLS_SERVER_PY, "--cert", std::string(QM_PKI_DIR) + "/server.pem",
                                     "--key", std::string(QM_PKI_DIR) + "/server.key", "--media",
                                     (s->dir_ / "media").string(), "--log", s->log_, "--port",
                                     std::to_string(port)};
    for (auto& a : addrs) {
      args.push_back("--addr");
      args.push_back(a);
    }
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the write end of its own stdin, or it would see no end of input when
    // the parent closes its side.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // These pointers borrow from args, which must not change before the spawn; the list ends with
    // a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&s->pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) return nullptr;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // With this end still open here, the read below would block forever if the child exited
    // without printing a line.
    close(out[1]);
    s->stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[128] = {};
    if (!fgets(line, sizeof line, f)) return nullptr;
    fclose(f);
    // The port is read from the seventh character on. The buffer starts zeroed, so a shorter line
    // gives 0.
    s->port_ = static_cast<std::uint16_t>(std::atoi(line + 6));
    return s;
  }

  // The child is ended and reaped before the folder goes, so it no longer writes there during the
  // removal.
  ~TlsServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  static std::string ca_file() { return std::string(QM_PKI_DIR) + "/ca.pem"; }
  std::filesystem::path media_dir() const { return dir_ / "media"; }
  void write_media(const std::string& name, const std::string& bytes) const {
    std::ofstream(media_dir() / name, std::ios::binary) << bytes;
  }

  // Reads the log file afresh on each call and returns its entries in file order. A line has seven
  // tab-separated fields.
  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      std::string part;
      while (std::getline(ss, part, '\t')) f.push_back(part);
      // Skips a line with too few fields, such as one still being written.
      if (f.size() < 7) continue;
      LoggedRequest r;
      r.t = std::stod(f[0]);
      r.method = f[1];
      r.target = f[2];
      r.local = f[3];
      r.peer_port = std::stoi(f[4]);
      std::stringstream hs(f[5]);
      while (std::getline(hs, part, '|')) {
        // Splits at the first colon only: Host:a:8443 gives Host and a:8443.
        auto c = part.find(':');
        if (c != std::string::npos) r.headers.emplace_back(part.substr(0, c), part.substr(c + 1));
      }
      r.body_len = std::stoul(f[6]);
      out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<LoggedRequest> requests_for(const std::string& prefix) const {
    std::vector<LoggedRequest> out;
    // With position 0, rfind can match only at the start of the target.
    for (auto& r : requests())
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

 private:
  TlsServer() = default;
  // Together with the process id this keeps folder names apart, both within one test program and
  // between programs running at once.
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Stays -1 until the spawn succeeds. The destructor checks for this, as kill with -1 would
  // signal every process the user may signal.
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::string log_;
};

}  // namespace qmtest
