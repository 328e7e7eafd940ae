// Keyring calls when the Secret Service is absent or never answers.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "shell/shell_env.h"
#include "storage/secrets.h"

namespace {

using namespace shell_test;

TEST(KeyringUnavailable, CallsFailWithKeyringText) {
  auto r = keyring::read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().what().rfind("keyring: ", 0), 0u) << r.error().what();
  auto w = keyring::write("{}");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().what().rfind("keyring: ", 0), 0u);
  EXPECT_FALSE(storage::load_secrets().has_value());
}

// Outside a desktop session (no bus address, no per-user bus socket) every
// call gives up at once: nothing is asked of D-Bus, which would start a bus
// of its own and wait on it for the whole time limit.
TEST(KeyringUnavailable, NoSessionBusGivesUpWithoutAsking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string runtime = dir.path().string();
  EXPECT_EXIT(
      {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        int asked = 0;
        keyring::set_call_hook([&](std::string_view) { ++asked; });
        auto r = keyring::read();
        auto w = keyring::write("{}");
        if (r.ok() || w.ok()) std::exit(3);
        if (asked != 0 || !keyring::flush(std::chrono::seconds(60))) std::exit(4);
        std::fprintf(stderr, "%s\n", r.error().what().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "keyring: no session bus");
}

// A bus that accepts connections and never says a word.
TEST(KeyringUnavailable, SilentBusHitsTheTimeLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  std::string path = (dir.path() / "bus").string();
  EXPECT_EXIT(
      {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) std::exit(2);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
        keyring::set_timeout(std::chrono::milliseconds(300));
        auto start = std::chrono::steady_clock::now();
        auto r = keyring::read();
        auto took = std::chrono::steady_clock::now() - start;
        if (r.ok()) std::exit(3);
        std::fprintf(stderr, "%s\n", r.error().what().c_str());
        std::exit(took < std::chrono::seconds(2) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "keyring: the Secret Service did not answer within 300 ms");
}

}  // namespace
