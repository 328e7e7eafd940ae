// Where scripts/gen-media put the generated media: QM_MEDIA_DIR when set,
// else the build's folder the target was compiled with (QM_TEST_MEDIA_DIR).
#pragma once

#include <cstdlib>
#include <filesystem>

namespace playback::testing {

#ifdef QM_TEST_MEDIA_DIR
inline std::filesystem::path media_dir() {
  const char* env = std::getenv("QM_MEDIA_DIR");
  return env ? std::filesystem::path(env) : std::filesystem::path(QM_TEST_MEDIA_DIR);
}
#endif

}  // namespace playback::testing
