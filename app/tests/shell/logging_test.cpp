// The process logger: filter rules, rotation across runs, both sinks, panics.
// Runs that install the logger happen in child processes (death-test style
// "threadsafe" re-executes this binary), so each is a real fresh start.
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "shell/logging.h"
#include "shell/shell_env.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace shell_test;
using player::log::Level;

// The default lets the two named targets and their submodules log from Info up and everything else
// from Warn up.
TEST(LogFilter, DefaultRules) {
  auto f = logging::LogFilter::parse(logging::kDefaultFilter);
  EXPECT_TRUE(f.enabled(Level::Info, "player"));
  EXPECT_TRUE(f.enabled(Level::Info, "player::manifest"));
  EXPECT_FALSE(f.enabled(Level::Debug, "player::manifest"));
  EXPECT_TRUE(f.enabled(Level::Info, "quellmont_desktop::storage"));
  EXPECT_FALSE(f.enabled(Level::Debug, "quellmont_desktop"));
  EXPECT_FALSE(f.enabled(Level::Info, "playerx"));  // prefix only on :: boundaries
  EXPECT_TRUE(f.enabled(Level::Warn, "playerx"));
  EXPECT_FALSE(f.enabled(Level::Info, "ffmpeg"));
  EXPECT_TRUE(f.enabled(Level::Error, "ffmpeg"));
  EXPECT_TRUE(f.warnings().empty());
}

TEST(LogFilter, SpecificityLevelsAndBadDirectives) {
  // The most specific target decides, not the position in the list: "player::net=trace" wins for
  // player::net::dl although "player=off" comes after it. A lone level sets the default for other
  // targets, a lone target lets everything through for itself, and spaces around a directive are
  // ignored.
  auto f = logging::LogFilter::parse("info, player::net=trace ,player=off,quellmont_desktop");
  EXPECT_TRUE(f.enabled(Level::Trace, "player::net"));
  EXPECT_TRUE(f.enabled(Level::Trace, "player::net::dl"));
  EXPECT_FALSE(f.enabled(Level::Error, "player::manifest"));
  EXPECT_TRUE(f.enabled(Level::Trace, "quellmont_desktop::party"));
  EXPECT_TRUE(f.enabled(Level::Info, "other"));
  EXPECT_FALSE(f.enabled(Level::Debug, "other"));

  // Level names are accepted in upper case as well.
  auto d = logging::LogFilter::parse("DEBUG");
  EXPECT_TRUE(d.enabled(Level::Debug, "anything::at::all"));
  EXPECT_FALSE(d.enabled(Level::Trace, "anything"));

  // No usable directive: errors only. Bad ones are reported, not fatal.
  auto bad = logging::LogFilter::parse("player=loud,=info,a=b=c");
  // One warning for each bad directive: an unknown level, an empty target and a second equals
  // sign.
  EXPECT_EQ(bad.warnings().size(), 3u);
  EXPECT_TRUE(bad.enabled(Level::Error, "player"));
  EXPECT_FALSE(bad.enabled(Level::Warn, "player"));
  EXPECT_FALSE(logging::LogFilter::parse("").enabled(Level::Warn, "x"));
  // The later directive for one target wins.
  EXPECT_TRUE(logging::LogFilter::parse("x=error,x=debug").enabled(Level::Debug, "x"));
}

TEST(Detailed, CausesOnIndentedLines) {
  EXPECT_EQ(logging::detailed(player::Error("plain")), "plain");
  // The outermost context comes first and the original cause follows in its own block, indented by
  // four spaces.
  auto e = player::Error("No space left on device").context("writing /x/state.json");
  EXPECT_EQ(logging::detailed(e), "writing /x/state.json\n\nCaused by:\n    No space left on device");
}

// The child of a "threadsafe" death test re-runs the test from its start, so
// the home is handed down through the environment instead of made anew.
TEST(EscapeLogger, LogsEscapedExceptionsOnly) {
  player::testing::LogCapture log;
  // The handler takes an exception pointer and, optionally, a result. A null pointer means the
  // task ended normally and logs nothing, so four calls leave two records. An exception not
  // derived from std::exception has no text to show and is logged as "unknown exception".
  auto handler = logging::on_escape("task party::session");
  handler(nullptr);
  handler(nullptr, 42);
  handler(std::make_exception_ptr(std::runtime_error("socket gone")));
  handler(std::make_exception_ptr(7), std::string("ignored"));
  log.stop();
  const auto lines = log.lines();
  // The size is asserted, since the lines below index into the list.
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_EQ(lines[0].target + " " + lines[0].message, "quellmont_desktop panic: task party::session: socket gone");
  EXPECT_EQ(lines[1].target + " " + lines[1].message, "quellmont_desktop panic: task party::session: unknown exception");
}

// Parent and child share one directory tree. The parent creates it and exports its path; a
// re-executed child finds that variable and works in the same tree, so the parent can read the log
// files the child left behind.
class LoggerRuns : public ::testing::Test {
 protected:
  static constexpr const char* kHomeVar = "QM_SHELL_TEST_LOG_HOME";
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kHomeVar)) {
      root_ = inherited;
    } else {
      owned_.emplace();
      root_ = owned_->path();
      // This has to be in the environment before a death test starts its child, which inherits it.
      setenv(kHomeVar, root_.c_str(), 1);
    }
    vars_.emplace_back(std::make_unique<EnvVar>("HOME", root_.c_str()));
    vars_.emplace_back(std::make_unique<EnvVar>("XDG_DATA_HOME", (root_ / "data").c_str()));
  }
  void TearDown() override {
    // Just the process that made the tree clears the variable; otherwise the next test would take
    // over a path that has been deleted.
    if (owned_) unsetenv(kHomeVar);
  }
  fs::path logs() const { return root_ / "data/quellmont-desktop/logs"; }

  // Empty in a child, so the tree remains the parent's to delete.
  std::optional<TempDir> owned_;
  fs::path root_;
  // EnvVar can be neither copied nor moved, hence the pointers.
  std::vector<std::unique_ptr<EnvVar>> vars_;
};

// The body of a child process; it never returns to the test. The debug record shows whether the
// filter let it through, the two-line message shows how continuation lines are laid out, and exit
// code 0 is what the callers expect.
[[noreturn]] void one_run(const char* marker) {
  logging::init_logging();
  QM_INFO("quellmont_desktop", "{}", marker);
  QM_DEBUG("quellmont_desktop", "debug-{}", marker);
  QM_INFO("quellmont_desktop::storage", "multi\nline");
  std::exit(0);
}

TEST_F(LoggerRuns, TwoRunsRotateAndBothSinksGetRecords) {
  // Unset, so the default filter applies even if the caller's shell has one.
  EnvVar filter(logging::kFilterVar, nullptr);
  // EXPECT_EXIT matches its pattern against the child's standard error, which covers that sink;
  // the reads below cover the file.
  EXPECT_EXIT(one_run("first-run"), ::testing::ExitedWithCode(0), "INFO  quellmont_desktop\\] first-run");
  EXPECT_EXIT(one_run("second-run"), ::testing::ExitedWithCode(0), "second-run");
  std::string cur = slurp(logs() / "quellmont.log");
  std::string prev = slurp(logs() / "quellmont.prev.log");
  EXPECT_NE(prev.find("first-run"), std::string::npos);
  EXPECT_EQ(prev.find("second-run"), std::string::npos);
  EXPECT_NE(cur.find("second-run"), std::string::npos);
  EXPECT_EQ(cur.find("first-run"), std::string::npos);
  EXPECT_EQ(cur.find("debug-"), std::string::npos);

  // First record names the file; layout "[UTC INFO  target] message".
  std::string first = cur.substr(0, cur.find('\n'));
  // Two spaces follow INFO because the level is padded to five letters. The captured group is the
  // path, compared separately so that it needs no escaping in the pattern.
  std::regex layout(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  quellmont_desktop\] quellmont-desktop 0\.3\.21 — log file (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, layout)) << first;
  EXPECT_EQ(m[1].str(), (logs() / "quellmont.log").string());
  // Continuation lines are indented by four spaces, so they cannot be taken for the start of a new
  // record.
  EXPECT_NE(cur.find("quellmont_desktop::storage] multi\n    line\n"), std::string::npos) << cur;
}

// A start that holds its records (the single-instance lock not yet taken)
// leaves both files alone; once it opens the file the previous one rotates
// and the held records come first, the first record still naming the file.
TEST_F(LoggerRuns, HeldRecordsTouchNoFileUntilTheFileIsOpened) {
  EnvVar filter(logging::kFilterVar, nullptr);
  EXPECT_EXIT(one_run("running-instance"), ::testing::ExitedWithCode(0), "");
  // The exact content is kept to prove first that a held start leaves it alone and later that
  // rotation moves it unchanged.
  const std::string running = slurp(logs() / "quellmont.log");
  EXPECT_EXIT(
      {
        logging::init_logging_held();
        QM_WARN("quellmont_desktop", "refused-start");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "WARN  quellmont_desktop\\] refused-start");
  EXPECT_EQ(slurp(logs() / "quellmont.log"), running);
  EXPECT_FALSE(fs::exists(logs() / "quellmont.prev.log"));

  EXPECT_EXIT(
      {
        logging::init_logging_held();
        QM_INFO("quellmont_desktop", "before-the-lock");
        logging::open_held_log_file();
        QM_INFO("quellmont_desktop", "after-the-lock");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(slurp(logs() / "quellmont.prev.log"), running);
  const std::string cur = slurp(logs() / "quellmont.log");
  EXPECT_TRUE(cur.find("quellmont-desktop 0.3.21 — log file " + (logs() / "quellmont.log").string()) <
              cur.find("before-the-lock"))
      << cur;
  // find gives npos, the largest value, when nothing matches, so this comparison would also pass
  // with the later record missing. The next check rules that out.
  EXPECT_LT(cur.find("before-the-lock"), cur.find("after-the-lock")) << cur;
  EXPECT_NE(cur.find("after-the-lock"), std::string::npos) << cur;
  // The search begins one character past the first hit, so any result other than npos means that
  // the held record was written again when the file was opened.
  EXPECT_EQ(cur.find("before-the-lock", cur.find("before-the-lock") + 1), std::string::npos) << "written twice";
}

TEST_F(LoggerRuns, FilterVariableOverridesDefault) {
  EnvVar filter(logging::kFilterVar, "debug");
  EXPECT_EXIT(one_run("dbg"), ::testing::ExitedWithCode(0), "DEBUG quellmont_desktop\\] debug-dbg");
  EXPECT_NE(slurp(logs() / "quellmont.log").find("DEBUG quellmont_desktop] debug-dbg"), std::string::npos);
}

TEST_F(LoggerRuns, NoDataDirectoryMeansStandardErrorOnly) {
  spit(root_ / "plain", "x");
  // The data directory would lie below a regular file, so it cannot be created. This object hides
  // the fixture's value until the test ends.
  EnvVar data("XDG_DATA_HOME", (root_ / "plain/data").c_str());
  EXPECT_EXIT(one_run("x"), ::testing::ExitedWithCode(0), "log file \\(none\\)");
}

TEST_F(LoggerRuns, UnopenableFileStillNamesThePath) {
  // "quellmont.log" is a directory that cannot be rotated away.
  fs::create_directories(logs() / "quellmont.log");
  // A directory cannot be renamed onto one that is not empty, so the rotation fails and the log
  // path remains a directory, which cannot be opened for writing. The first record must name the
  // path all the same.
  fs::create_directories(logs() / "quellmont.prev.log/keep");
  std::string want = "log file " + (logs() / "quellmont.log").string();
  EXPECT_EXIT(one_run("x"), ::testing::ExitedWithCode(0), want);
}

// An exception that leaves a thread's function ends in std::terminate. The pattern fixes the order
// on standard error: the logged record first, then the runtime's own "terminate called" text, with
// anything in between.
TEST_F(LoggerRuns, PanicInThreadIsLoggedBeforeTheUsualMessage) {
  EXPECT_DEATH(
      {
        logging::init_logging();
        std::thread([] { throw std::runtime_error("boom in worker"); }).join();
      },
      "ERROR quellmont_desktop\\] panic: uncaught exception: boom in worker(.|\n)*terminate called");
  // The process aborts without normal clean-up, so the record must have reached the file before
  // that.
  EXPECT_NE(slurp(logs() / "quellmont.log").find("panic: uncaught exception: boom in worker"),
            std::string::npos);
}

TEST_F(LoggerRuns, RecordsFromManyThreadsStayWhole) {
  EXPECT_EXIT(
      {
        logging::init_logging();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
          // The thread number is captured by value, because the loop variable goes on changing.
          // The 200 filler characters make records long enough for a torn or mixed one to fail the
          // pattern.
          threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) QM_INFO("player::net", "[net] thread {} record {} {}", t, i, std::string(200, 'x'));
          });
        }
        for (auto& th : threads) th.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::istringstream in(slurp(logs() / "quellmont.log"));
  // Two kinds of line are allowed: a complete record of a worker, or one of the client's own
  // records such as the line naming the log file.
  std::regex whole(R"re(^\[\S+ INFO  (player::net\] \[net\] thread \d record \d+ x{200}|quellmont_desktop\] .*)$)re");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  // One opening record plus 8 threads with 200 records each makes 1601; a lost or split record
  // would change the count.
  EXPECT_EQ(lines, 1 + 8 * 200);
}

TEST_F(LoggerRuns, TaskBoundaryHelper) {
  EXPECT_EXIT(
      {
        logging::init_logging();
        try {
          throw std::logic_error("bad state");
        } catch (...) {
          // The exception is taken from the handler being run, so the call belongs inside a catch
          // block. The exit code 3 afterwards shows that logging it did not end the process.
          logging::log_current_exception("task catalog::load");
        }
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "panic: task catalog::load: bad state");
}

}  // namespace
