// Shared set-up of the GPU tests: a validated device, a runtime for the
// renderer's command task, and frame makers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "renderers/video_renderer.h"
#include "rt/runtime.h"
#include "test_gpu.h"

namespace player::renderers::testing {

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu_ = TestGpu::create();
    ASSERT_TRUE(gpu_);
  }
  void TearDown() override {
    renderer_.reset();
    rt_.shutdown();
    if (gpu_) {
      for (const auto& e : gpu_->errors()) ADD_FAILURE() << "validation: " << e;
    }
  }
  const GpuDevicePtr& dev() { return gpu_->device(); }

  VideoRenderer& make_renderer(uint32_t w, uint32_t h) {
    auto r = VideoRenderer::new_offscreen(dev(), rt_.executor(), w, h);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
    renderer_ = std::move(*r);
    return *renderer_;
  }

  void send(VideoRendererCommand c) { rt_.block_on(renderer_->send_command(c)); }

  // Polls until `done` or 5 s passed.
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  // Destroyed in reverse: the renderer, then the runtime (its command task
  // holds GPU objects until it ends), then the device.
  std::unique_ptr<TestGpu> gpu_;
  rt::Runtime rt_{1, 1};
  std::shared_ptr<VideoRenderer> renderer_;
};

inline std::shared_ptr<AVFrame> make_frame(int format, int w, int h) {
  std::shared_ptr<AVFrame> f(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
  f->format = format;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  return f;
}

// Fills a planar frame (8 or 16-bit samples) from per-pixel (Y, Cb, Cr) codes.
template <typename Sample>
void fill_planar(AVFrame& f, const std::function<std::array<int, 3>(int x, int y)>& code) {
  for (int y = 0; y < f.height; ++y) {
    auto* row = reinterpret_cast<Sample*>(f.data[0] + y * f.linesize[0]);
    for (int x = 0; x < f.width; ++x) row[x] = static_cast<Sample>(code(x, y)[0]);
  }
  for (int y = 0; y < (f.height + 1) / 2; ++y) {
    auto* u = reinterpret_cast<Sample*>(f.data[1] + y * f.linesize[1]);
    auto* v = reinterpret_cast<Sample*>(f.data[2] + y * f.linesize[2]);
    for (int x = 0; x < (f.width + 1) / 2; ++x) {
      const auto c = code(2 * x, 2 * y);
      u[x] = static_cast<Sample>(c[1]);
      v[x] = static_cast<Sample>(c[2]);
    }
  }
}

}  // namespace player::renderers::testing
