// The main of a test binary whose windows and players share one Vulkan
// device: the media generated, the device made, the application made as
// start-up makes it, the tests run, then the device released last.
#pragma once

#include "utils/log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "support/offscreen_app.h"
#include "support/shared_gpu.h"
#include "support/test_media.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace playback::testing {

// Every record to stderr up to `shown` (all of them with QM_TEST_VERBOSE);
// `also`, when given, sees every record too.
inline void log_to_stderr(player::log::Level shown, std::function<void(const player::log::Record&)> also = {}) {
  player::log::set_filter([](player::log::Level, std::string_view) { return true; });
  player::log::set_sink([shown, also = std::move(also)](const player::log::Record& r) {
    if (r.level <= shown || std::getenv("QM_TEST_VERBOSE")) std::fputs(player::log::format_record(r).c_str(), stderr);
    if (also) also(r);
  });
}

// Fails the case during which the validation layer logged a Vulkan error,
// so that the run's failure names it; one logged between cases still fails
// the run (failed_on_vulkan_errors).
class VulkanErrorsFailTheCase : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { before_ = gpu::SharedGpu::vulkan_errors(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    const uint64_t logged = gpu::SharedGpu::vulkan_errors() - before_;
    if (logged != 0) ADD_FAILURE() << logged << " Vulkan error(s) were logged during this case";
  }

 private:
  uint64_t before_ = 0;
};

struct GpuRun {
  // scripts/gen-media's options ("--ladder"); null: nothing generated.
  const char* media = nullptr;
  // A media folder handed in (QM_MEDIA_DIR) is only read.
  bool keep_given_media = false;
  // Once the window has its display, DISPLAY goes: without one the
  // decoders' device probe fails at once instead of opening a second X
  // connection next to Qt's.
  bool drop_display = false;
  // A Vulkan error the validation layer logged fails the run, and the case
  // it was logged in.
  bool fail_on_vulkan_errors = false;
  // Runs after the tests while the application still lives.
  std::function<void()> after_tests;
  // What runs in the application's life instead of the tests (a client
  // process's event loop); its exit code.
  std::function<int()> body;
};

// Runs the tests (InitGoogleTest already called), or `run.body`; the
// process's exit code.
inline int run_on_shared_gpu(int& argc, char** argv, const GpuRun& run = {}) {
  if (run.media != nullptr && !(run.keep_given_media && std::getenv("QM_MEDIA_DIR") != nullptr)) {
#if defined(QM_TEST_MEDIA_DIR) && defined(QM_SOURCE_DIR)
    if (!generate_media(run.media)) return 1;
#else
    std::fprintf(stderr, "Error: no media folder was compiled in\n");
    return 1;
#endif
  }
  if (!make_shared_gpu()) return 1;
  int rc;
  {
    gpu::prepare_qt_quick();
    auto app = ui::create_gui_application(argc, argv);
    if (!app) {
      std::fprintf(stderr, "Error: %s\n", app.error().full().c_str());
      return 1;
    }
    if (run.drop_display) ::unsetenv("DISPLAY");
    ui::install_ui_poster();
    if (run.fail_on_vulkan_errors && !run.body) {
      ::testing::UnitTest::GetInstance()->listeners().Append(new VulkanErrorsFailTheCase);
    }
    rc = run.body ? run.body() : RUN_ALL_TESTS();
    if (run.after_tests) run.after_tests();
  }
  shared_gpu().reset();
  return run.fail_on_vulkan_errors ? failed_on_vulkan_errors(rc) : rc;
}

// Runs the tests (InitGoogleTest already called) in an offscreen application
// named `name`, with the shared device made first and dropped after; for
// suites whose windows never show. The process's exit code.
inline int run_offscreen_on_shared_gpu(const char* name) {
  if (!make_shared_gpu()) return 1;
  int rc;
  {
    auto app = test_support::make_offscreen_app({.name = name});
    rc = RUN_ALL_TESTS();
  }
  shared_gpu().reset();
  return rc;
}

}  // namespace playback::testing
