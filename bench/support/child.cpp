/*
 * Starts a child process with changed environment and redirected output, reads what it prints and
 * collects its exit status and resource use. A Child goes through start, then read_out if its
 * output is piped, then wait, exited or terminate, which reap it; run_child does the whole
 * sequence. pid_ and out_ are the shared state, and -1 marks each as no longer held.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace bench {

bool ChildExit::ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int ChildExit::code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

double ChildExit::cpu_s() const {
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

Child::~Child() {
  // Closing the read end first means a child blocked on a full pipe is released and can end.
  if (out_ >= 0) ::close(out_);
  if (running()) (void)terminate();
}

bool Child::start(const ChildLaunch& launch) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    bool replaced = false;
    // The "=" is part of the comparison, so replacing HOME leaves HOMEPAGE alone.
    for (const auto& [k, v] : launch.env) replaced = replaced || kv.compare(0, k.size() + 1, k + "=") == 0;
    if (!replaced) env.push_back(kv);
  }
  for (const auto& [k, v] : launch.env) env.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // Pointers are taken only once env is complete, as a later push_back could move the strings.
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of spawned programs; the copy that dup2 makes at
  // descriptor 1 does not inherit the flag.
  if (launch.out == ChildLaunch::Out::Pipe && ::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (launch.out == ChildLaunch::Out::Null) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (launch.out == ChildLaunch::Out::Pipe) posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (!launch.err_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, launch.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else if (launch.err == ChildLaunch::Out::Null) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  const int spawned = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go, or read_out would never see the end of the output.
  if (fds[1] >= 0) ::close(fds[1]);
  if (spawned != 0) {
    pid_ = -1;
    if (fds[0] >= 0) ::close(fds[0]);
    // posix_spawnp returns its error number instead of setting errno.
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(spawned));
    return false;
  }
  out_ = fds[0];
  return true;
}

std::string Child::read_out() {
  std::string text;
  if (out_ < 0) return text;
  char buf[512];
  for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out_);
  out_ = -1;
  return text;
}

ChildExit Child::wait() {
  ChildExit e;
  if (!running()) return e;
  while (::wait4(pid_, &e.status, 0, &e.ru) < 0 && errno == EINTR) {
  }
  // Once reaped, the number may pass to another process, so it must not be signalled again.
  pid_ = -1;
  return e;
}

std::optional<ChildExit> Child::exited() {
  ChildExit e;
  // With WNOHANG, wait4 returns 0 while the child still runs.
  if (!running() || ::wait4(pid_, &e.status, WNOHANG, &e.ru) != pid_) return std::nullopt;
  pid_ = -1;
  return e;
}

ChildExit Child::terminate() {
  if (running()) ::kill(pid_, SIGTERM);
  return wait();
}

std::optional<ChildRun> run_child(ChildLaunch launch) {
  launch.out = ChildLaunch::Out::Pipe;
  Child c;
  if (!c.start(launch)) return std::nullopt;
  ChildRun r;
  // Reading comes before waiting: a child with more output than the pipe holds would block, and
  // wait would never return.
  r.out = c.read_out();
  r.exit = c.wait();
  return r;
}

}  // namespace bench
