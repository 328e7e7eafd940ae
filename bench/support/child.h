// Child processes of a bench: an anchor (mpv, ffprobe, du, curl), or the
// bench itself for a fresh-process sample. Started with posix_spawnp, so a
// launch does not copy this (large) process's pages.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct ChildLaunch {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::vector<std::pair<std::string, std::string>> env;  // set over this process's
  enum class Out { Inherit, Null, Pipe };
  Out out = Out::Inherit;  // Pipe: read with Child::read_out
  Out err = Out::Inherit;  // Pipe is not taken here: name err_file instead
  std::string err_file;    // stderr into this file, truncated, when set
};

struct ChildExit {
  int status = -1;
  rusage ru{};
  bool ok() const;
  // Its exit code; -1 when a signal ended it.
  int code() const;
  // User + system time, from its rusage.
  double cpu_s() const;
};

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ended with SIGTERM when still running.
  ~Child();

  // False, with a line on stderr, when it could not be started.
  bool start(const ChildLaunch& launch);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // What it wrote to the pipe, to its end.
  std::string read_out();
  ChildExit wait();
  // Its exit, when it has ended already.
  std::optional<ChildExit> exited();
  // SIGTERM, then its exit.
  ChildExit terminate();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs `launch` to its end with its standard output read (launch.out is taken
// as Pipe): the exit and what it printed; nothing, with a line on stderr,
// when it could not start.
struct ChildRun {
  ChildExit exit;
  std::string out;
};
std::optional<ChildRun> run_child(ChildLaunch launch);

}  // namespace bench
