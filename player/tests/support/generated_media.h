// Media the playback tests generate once per binary into the build's media
// folder, and a poll for outcomes that arrive on the player's threads.
// QM_SOURCE_DIR and QM_TEST_MEDIA_DIR come from the including test target.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace player::test {

// scripts/gen-media with `flag` (e.g. "--ladder"), run once per process.
inline std::filesystem::path generated_media(const char* flag) {
  static const std::filesystem::path dir = [flag] {
    std::filesystem::path d = QM_TEST_MEDIA_DIR;
    const std::string cmd = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + d.string() + "' " + flag + " >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return d;
  }();
  return dir;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit, std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace player::test
