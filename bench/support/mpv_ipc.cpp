/*
 * Runs mpv as a child process and exchanges JSON lines with it over a Unix socket. Requests carry
 * a growing id, and the reply is found by searching the incoming lines for that id; events are
 * found by their name. Replies and events share one buffer, and a line that does not match the
 * current wait is dropped, so waits have to be made in the order the lines are expected. start()
 * must have succeeded before anything is sent.
 */
#include "mpv_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "local_service.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Mpv::~Mpv() {
  if (fd_ >= 0) ::close(fd_);
  (void)child_.terminate();
  // The name is empty when start() was never called. A file mpv never created is no error for
  // fs::remove.
  if (!socket_.empty()) fs::remove(socket_);
}

bool Mpv::start(const std::string& url, const std::string& socket, const std::vector<std::string>& extra) {
  socket_ = socket;
  std::vector<std::string> args = {"mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null",
                                   "--hwdec=no", "--tls-ca-file=" + localsvc::LocalService::ca_file(),
                                   "--input-ipc-server=" + socket, "--keep-open=always"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  if (!child_.start({.argv = std::move(args), .out = ChildLaunch::Out::Null, .err = ChildLaunch::Out::Null})) return false;
  // mpv opens its socket some time after launch, so the connection is tried every 50 ms, 200
  // times: about 10 s in all. Each try takes a new descriptor, and only the connected one is kept.
  for (int i = 0; i < 200 && fd_ < 0; ++i) {
    std::this_thread::sleep_for(50ms);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  return fd_ >= 0;
}

void Mpv::send(const std::string& command) {
  const std::string line = command + "\n";
  (void)!::write(fd_, line.data(), line.size());
}

std::optional<std::string> Mpv::wait_line(const std::string& needle, Clock::time_point deadline) {
  for (;;) {
    // Whole lines left from an earlier read are looked at first, even past the deadline. A partial
    // last line stays in buffer_ until the rest of it arrives.
    for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (line.find(needle) != std::string::npos) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // wait.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<double> Mpv::playback_time() {
  const int id = ++request_;
  send(R"({"command":["get_property","playback-time"],"request_id":)" + std::to_string(id) + "}");
  auto line = wait_line("\"request_id\":" + std::to_string(id), Clock::now() + 2s);
  if (!line) return std::nullopt;
  const size_t at = line->find("\"data\":");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(line->c_str() + at + 7, &end);
  // strtod leaves end at its start when no number follows the 7 characters of the key, as with a
  // null value; that is no time, not 0.
  if (end == line->c_str() + at + 7) return std::nullopt;
  return v;
}

void Mpv::set_pause(bool paused) {
  const int id = ++request_;
  send(std::string(R"({"command":["set_property","pause",)") + (paused ? "true" : "false") + R"(],"request_id":)" +
       std::to_string(id) + "}");
  (void)wait_line("\"request_id\":" + std::to_string(id), Clock::now() + 2s);
}

bool Mpv::wait_playing() {
  for (int i = 0; i < 200; ++i) {
    if (playback_time().value_or(0) > 0.3) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::optional<Mpv::Seek> Mpv::seek_playing(double target_s, std::chrono::milliseconds before,
                                           std::chrono::milliseconds after) {
  set_pause(false);
  std::this_thread::sleep_for(before);
  auto s = seek(target_s);
  std::this_thread::sleep_for(after);
  // Paused again whether or not the seek was answered, so the next call starts from the same
  // state.
  set_pause(true);
  return s;
}

std::optional<Mpv::Seek> Mpv::seek(double target_s) {
  const pid_t pid = child_.pid();
  // CPU time is read before t0 and after t1, which keeps the walk through /proc out of the
  // measured milliseconds.
  const double cpu0 = process_cpu_s(pid);
  const auto t0 = Clock::now();
  char cmd[128];
  std::snprintf(cmd, sizeof cmd, R"({"command":["seek",%.3f,"absolute"]})", target_s);
  send(cmd);
  auto line = wait_line("\"event\":\"playback-restart\"", Clock::now() + 15s);
  const auto t1 = Clock::now();
  const double cpu1 = process_cpu_s(pid);
  if (!line) return std::nullopt;
  Seek s;
  s.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  s.cpu_ms = (cpu1 - cpu0) * 1e3;
  s.landed_s = playback_time().value_or(-1);
  return s;
}

// Adds up the first number of each thread's schedstat. A process that is gone gives an empty
// listing through ec, and so 0; a thread that ended between two calls takes its time out of the
// second sum.
double process_cpu_s(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    unsigned long long on_cpu = 0;
    if (f >> on_cpu) total += on_cpu / 1e9;
  }
  return total;
}

bool mpv_installed() { return std::system("command -v mpv >/dev/null 2>&1") == 0; }

}  // namespace bench
