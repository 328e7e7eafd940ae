// Where scripts/gen-media puts the generated media: QM_MEDIA_DIR when set,
// else the build's folder the target was compiled with (QM_TEST_MEDIA_DIR).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace playback::testing {

#ifdef QM_TEST_MEDIA_DIR
inline std::filesystem::path media_dir() {
  const char* env = std::getenv("QM_MEDIA_DIR");
  return env ? std::filesystem::path(env) : std::filesystem::path(QM_TEST_MEDIA_DIR);
}

#ifdef QM_SOURCE_DIR
// Runs scripts/gen-media into media_dir() with `options` (e.g. "--ladder");
// false, said on stderr, when it fails.
inline bool generate_media(const std::string& options = "") {
  const std::string gen = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + media_dir().string() + "'" +
                          (options.empty() ? "" : " " + options) + " >/dev/null";
  if (std::system(gen.c_str()) != 0) {
    std::fprintf(stderr, "Error: scripts/gen-media failed\n");
    return false;
  }
  return true;
}
#endif
#endif

}  // namespace playback::testing
