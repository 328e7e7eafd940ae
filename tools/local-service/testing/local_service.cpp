/*
 * Runs the service binary as a child process and controls it. Starting spawns it with pipes on
 * stdin and stdout, waits for its ready line and takes both ports from there; the returned object
 * then owns the process and the pipe ends until it is stopped, moved from or destroyed. Control
 * goes over HTTP to the admin port on loopback, with JSON for faults, links and the list of logged
 * requests. Admin calls need a running child and fail once it has been stopped.
 */
#include "local_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "faults.h"
#include "link_shape.h"
#include "utils/json.h"
#include "utils/json_writer.h"

extern char** environ;

namespace localsvc {
namespace json = player::json;
using player::Err;
using player::Error;
using player::Result;
using player::Status;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Takes the number right after the first occurrence of key and stops at the first non-digit: with
// key "port=", "ready port=8443 admin=9001" gives 8443. A missing key, no digits, 0 or anything
// above 65535 gives nullopt.
std::optional<uint16_t> field_port(std::string_view line, std::string_view key) {
  auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + key.size());
  unsigned v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Reads stdout until the ready line or the deadline.
Result<std::string> read_ready_line(int fd, pid_t pid, std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = got.find('\n');
    if (nl != std::string::npos) {
      std::string line = got.substr(0, nl);
      if (line.starts_with("local-service ready")) return line;
      got.erase(0, nl + 1);
      continue;
    }
    // Worked out afresh on each pass, so interrupted polls and unrelated output do not push the
    // deadline back.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Err(Error::format("no ready line within {} ms", timeout.count()));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timeout is not reported here; the next pass finds no time left and returns the error.
    if (r <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    // End of output: the child is exiting or has closed stdout; give it a moment.
    int status = 0;
    pid_t w = 0;
    // Up to 200 tries 10 ms apart, about two seconds. A child reaped here is no longer there for
    // stop(), whose waitpid then fails, so no signal is sent.
    for (int i = 0; i < 200 && (w = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (w == pid) {
      // A signal shows as 128 plus its number, as in a shell: SIGSEGV (11) reads as 139.
      return Err(Error::format("local-service exited before it was ready (status {})",
                               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
    }
    return Err(Error("local-service closed its output before it was ready"));
  }
}

// curl may deliver one answer in several calls, so each appends. Returning anything but the full
// size would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HeaderList> read_header_list(const json::Value& v) {
  HeaderList out;
  if (!v.is_array()) return Err(json::invalid_type(v, "a header list"));
  for (const auto& p : v.as_array()) {
    QM_TRY(auto pair, json::read_as<std::vector<std::string>>(p));
    if (pair.size() != 2) return Err(json::invalid_length(p, pair.size(), "a [name, value] pair"));
    out.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  return out;
}

Result<LoggedRequest> read_logged(const json::Value& v) {
  json::ObjectReader o(v, "a logged request");
  LoggedRequest r;
  QM_TRY(r.seq, o.required<uint64_t>("seq"));
  QM_TRY(r.time_ms, o.required<int64_t>("time_ms"));
  QM_TRY(r.method, o.required<std::string>("method"));
  QM_TRY(r.target, o.required<std::string>("target"));
  QM_TRY(const json::Value* h, o.field("headers"));
  QM_TRY(r.headers, read_header_list(*h));
  QM_TRY(r.body, o.required<std::string>("body"));
  QM_TRY(r.body_bytes, o.required<uint64_t>("body_bytes"));
  QM_TRY(r.local_address, o.required<std::string>("local_address"));
  QM_TRY(uint32_t lp, o.required<uint32_t>("local_port"));
  r.local_port = static_cast<uint16_t>(lp);
  QM_TRY(r.peer_address, o.required<std::string>("peer_address"));
  QM_TRY(uint32_t pp, o.required<uint32_t>("peer_port"));
  r.peer_port = static_cast<uint16_t>(pp);
  QM_TRY(r.faulted, o.required<bool>("faulted"));
  QM_TRY(r.body_sent, o.required<uint64_t>("body_sent"));
  return r;
}

}  // namespace

// Names compare without regard to case; of repeated headers the first wins. An empty value is
// still a value, distinct from nullopt.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Goes through the service's own Fault type and its fault_to_json, so both ends share one JSON
// form. An empty method or address is not copied and keeps that type's default.
std::string fault_json(std::string_view prefix, const Fault& f) {
  localsvc::server::Fault out;
  out.match = std::string(prefix);
  if (!f.method.empty()) out.method = f.method;
  if (!f.address.empty()) out.address = f.address;
  out.status = f.status;
  out.body = f.body;
  out.pad_bytes = f.pad_bytes;
  out.headers.assign(f.headers.begin(), f.headers.end());
  out.retry_after = f.retry_after;
  out.delay_ms = f.delay_ms;
  out.trickle_bps = f.trickle_bps;
  out.close_after_bytes = f.close_after_bytes;
  out.ignore_range = f.ignore_range;
  out.short_body_bytes = f.short_body_bytes;
  out.drop = f.drop;
  out.hang = f.hang;
  out.times = f.times;
  return localsvc::server::fault_to_json(out);
}

Result<LocalService> LocalService::start(Options o) {
  curl_once();
  // The admin port is requested as 0 and its real number comes back in the ready line. With
  // --exit-on-stdin-eof the child ends when this process closes the pipe or dies.
  std::vector<std::string> args = {QM_LOCAL_SERVICE_BIN, "--port", std::to_string(o.port), "--admin-port", "0",
                                   "--exit-on-stdin-eof"};
  for (const auto& a : o.addresses) args.insert(args.end(), {"--addr", a});
  for (const auto& a : o.dead_addresses) args.insert(args.end(), {"--dead-addr", a});
  for (const auto& a : o.silent_addresses) args.insert(args.end(), {"--silent-addr", a});
  if (!o.media_dir.empty()) args.insert(args.end(), {"--media-dir", o.media_dir, "--media-prefix", o.media_prefix});
  for (const auto& t : o.lipsync_titles) args.insert(args.end(), {"--lipsync-title", t});
  if (o.log_requests) args.push_back("--log-requests");
  for (const auto& a : o.extra_args) args.push_back(a);
  // These point into the strings of args, so args must not change or go away before the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // in carries the child's stdin, out its stdout. Close-on-exec keeps the raw pipe ends out of the
  // child: holding in[1] itself, it would never see its stdin end.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Err(Error::format("pipe: {}", std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Err(Error::format("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, QM_LOCAL_SERVICE_BIN, &fa, nullptr, argv.data(), environ);
  // The child's ends are closed here too: while this process held out[1], reading out[0] would not
  // report end of file after the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Err(Error::format("starting {}: {}", QM_LOCAL_SERVICE_BIN, std::strerror(rc)));
  }
  // From here svc owns the child and both pipe ends, so each error return below stops the child
  // through the destructor.
  LocalService svc;
  svc.pid_ = pid;
  svc.stdin_fd_ = in[1];
  svc.stdout_fd_ = out[0];
  auto line = read_ready_line(svc.stdout_fd_, pid, o.start_timeout);
  if (!line.ok()) return Err(std::move(line).error().context("starting the local service"));
  auto port = field_port(*line, "port=");
  auto admin = field_port(*line, "admin=");
  if (!port || !admin) return Err(Error::format("unreadable ready line: {}", *line));
  svc.port_ = *port;
  svc.admin_port_ = *admin;
  return svc;
}

LocalService::LocalService(LocalService&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      port_(o.port_),
      admin_port_(o.admin_port_) {}

// The child held so far is stopped before the new one is taken over, which may block for seconds.
// Without the self check, assigning an object to itself would stop its own child.
LocalService& LocalService::operator=(LocalService&& o) noexcept {
  if (this != &o) {
    (void)stop();
    pid_ = std::exchange(o.pid_, -1);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    port_ = o.port_;
    admin_port_ = o.admin_port_;
  }
  return *this;
}

LocalService::~LocalService() { (void)stop(); }

std::string LocalService::ca_file() { return QM_TEST_CA_FILE; }

// A colon marks an IPv6 address, which needs brackets in a URL so that its colons are not taken
// for the one before the port.
std::string LocalService::url(std::string_view address, std::string_view path) const {
  if (address.find(':') != std::string_view::npos) return fmt::format("https://[{}]:{}{}", address, port_, path);
  return fmt::format("https://{}:{}{}", address, port_, path);
}

// Closes stdin first, which already asks the child to end, then waits for it. Each member is reset
// as it is taken, so a second call finds nothing to do and returns ok.
Status LocalService::stop() {
  if (stdin_fd_ >= 0) ::close(std::exchange(stdin_fd_, -1));
  if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
  if (pid_ <= 0) return player::ok_status();
  const pid_t pid = std::exchange(pid_, -1);
  int status = 0;
  // Already gone (crashed)?
  pid_t w = ::waitpid(pid, &status, WNOHANG);
  // Still running: SIGTERM, then a look every 5 ms for up to five seconds, then SIGKILL. The final
  // waitpid blocks so that no zombie is left.
  if (w == 0) {
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((w = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (w == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Err(Error("local-service did not end on SIGTERM; killed"));
    }
  }
  if (w < 0) return Err(Error::format("waiting for local-service: {}", std::strerror(errno)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return player::ok_status();
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) return player::ok_status();
  return Err(Error::format("local-service ended with {} {}", WIFEXITED(status) ? "status" : "signal",
                           WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)));
}

Result<std::string> LocalService::admin(std::string_view method, std::string_view path, std::string_view body) {
  if (pid_ <= 0) return Err(Error("local-service is not running"));
  CURL* c = curl_easy_init();
  if (!c) return Err(Error("curl_easy_init failed"));
  std::string url = fmt::format("http://127.0.0.1:{}{}", admin_port_, path);
  std::string out;
  std::string method_text(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // A proxy set in the environment would otherwise catch these loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Only against a hang: on a loaded machine an answer may take long.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 120000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_slist* hdrs = nullptr;
  if (method == "POST") {
    hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    // curl does not copy the body, so it must outlive the transfer. The size is given because a
    // string_view need not end in a null byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return Err(Error::format("admin {} {}: {}", method, path, curl_easy_strerror(rc)));
  if (status != 200) return Err(Error::format("admin {} {}: HTTP {}: {}", method, path, status, out));
  return out;
}

Status LocalService::set_fault(std::string_view prefix, const Fault& fault) {
  QM_TRY_STATUS(admin("POST", "/faults", fault_json(prefix, fault)));
  return player::ok_status();
}

Status LocalService::set_link(const Link& link) {
  // Positional: the order must match LinkShape's members, downward rate before upward.
  localsvc::server::LinkShape shape{link.address, link.down_bps, link.up_bps, link.delay_ms};
  QM_TRY_STATUS(admin("POST", "/link", localsvc::server::link_to_json(shape)));
  return player::ok_status();
}

Status LocalService::clear_links() {
  QM_TRY_STATUS(admin("POST", "/link/clear", ""));
  return player::ok_status();
}

Status LocalService::clear_faults() {
  QM_TRY_STATUS(admin("POST", "/faults/clear", ""));
  return player::ok_status();
}

Status LocalService::clear_requests() {
  QM_TRY_STATUS(admin("POST", "/requests/clear", ""));
  return player::ok_status();
}

// A snapshot: the service logs a request before it answers and adds to its body_sent as bytes are
// written, so that count can still grow. Dropped and hung requests are listed too. One unreadable
// entry fails the whole call.
Result<std::vector<LoggedRequest>> LocalService::requests() {
  QM_TRY(std::string text, admin("GET", "/requests", ""));
  QM_TRY(json::Value v, json::parse(text));
  if (!v.is_array()) return Err(json::invalid_type(v, "a request list"));
  std::vector<LoggedRequest> out;
  for (const auto& e : v.as_array()) {
    auto r = read_logged(e);
    if (!r.ok()) return Err(json::read_error("/requests", r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace localsvc
