// A Qt Quick window rendered on the shared device: Qt must use our VkDevice,
// draw the scene correctly, and share the queue with a second submitter.
// Logging facade first, then Qt.
#include "utils/log.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QColor>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QTimer>
#include <gtest/gtest.h>

#include "gpu/gpu.h"

namespace {

std::vector<std::string> g_log;  // records of the gpu target, any thread
std::mutex g_log_mutex;

std::shared_ptr<gpu::SharedGpu>& shared_gpu() {
  static std::shared_ptr<gpu::SharedGpu> g;
  return g;
}

// Spins the event loop until `done` or the timeout; true when done.
template <typename Pred>
bool spin_until(Pred done, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

bool near(QRgb px, QColor want, int tol = 6) {
  return std::abs(qRed(px) - want.red()) <= tol && std::abs(qGreen(px) - want.green()) <= tol &&
         std::abs(qBlue(px) - want.blue()) <= tol;
}

std::string describe(QRgb px) { return QColor(px).name().toStdString(); }

// Under the validation layer every Vulkan error the shared device's
// messenger sees fails the run.
class NoVulkanErrors : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_EQ(gpu::SharedGpu::vulkan_errors(), 0u) << "Vulkan errors were logged"; }
};
[[maybe_unused]] auto* const g_no_vulkan_errors = ::testing::AddGlobalTestEnvironment(new NoVulkanErrors);

// A window on the shared device showing scene.qml, with a frame counter.
struct SceneWindow {
  QQuickView view;
  std::atomic<int> frames{0};

  ::testing::AssertionResult open() {
    auto attached = shared_gpu()->attach_window(view);
    if (!attached) return ::testing::AssertionFailure() << attached.error().full();
    QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [this] { ++frames; }, Qt::DirectConnection);
    view.setSource(QUrl::fromLocalFile(QStringLiteral(GPU_SMOKE_SCENE)));
    if (view.status() != QQuickView::Ready) return ::testing::AssertionFailure() << "scene did not load";
    view.show();
    if (!spin_until([&] { return frames.load() >= 2; }, 20000)) {
      return ::testing::AssertionFailure() << "no frame was presented";
    }
    return ::testing::AssertionSuccess();
  }
};

TEST(SharedGpuWindow, DeviceIsCreatedOnLavapipe) {
  auto& g = *shared_gpu();
  EXPECT_EQ(g.api(), gpu::GraphicsApi::Dx12);
  EXPECT_EQ(g.backend(), "Vulkan");
  EXPECT_NE(g.adapter_name().find("llvmpipe"), std::string::npos) << g.adapter_name();
  EXPECT_NE(g.device(), VK_NULL_HANDLE);
  EXPECT_NE(g.queue(), VK_NULL_HANDLE);
  EXPECT_GE(g.max_texture_2d(), 4096u);
  EXPECT_TRUE(g.formats().r16 && g.formats().rg16);
  EXPECT_TRUE(g.zero_copy().external_memory_fd);  // lavapipe has it, not dma-buf
  EXPECT_NE(std::find(g.device_extensions().begin(), g.device_extensions().end(), "VK_KHR_swapchain"),
            g.device_extensions().end());
  std::lock_guard lock(g_log_mutex);
  bool info_seen = false;
  for (const auto& line : g_log) {
    if (line.starts_with("shared gpu: backend=Vulkan adapter=llvmpipe") && line.find(" features=") != std::string::npos)
      info_seen = true;
  }
  EXPECT_TRUE(info_seen);
}

TEST(SharedGpuWindow, QtRendersTheSceneWithOurDevice) {
  SceneWindow w;
  ASSERT_TRUE(w.open());

  auto* ri = w.view.rendererInterface();
  ASSERT_NE(ri, nullptr);
  EXPECT_EQ(ri->graphicsApi(), QSGRendererInterface::Vulkan);
  auto* dev = static_cast<VkDevice*>(ri->getResource(&w.view, QSGRendererInterface::DeviceResource));
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(*dev, shared_gpu()->device()) << "Qt made its own device";

  QImage img = w.view.grabWindow();
  ASSERT_FALSE(img.isNull());
  const auto path = std::filesystem::path(GPU_SMOKE_OUTPUT_DIR) / "gpu_smoke.png";
  EXPECT_TRUE(img.save(QString::fromStdString(path.string())));
  std::printf("frame saved to %s\n", path.c_str());

  img = img.convertToFormat(QImage::Format_RGB32);
  ASSERT_GE(img.width(), 320);
  ASSERT_GE(img.height(), 200);
  EXPECT_TRUE(near(img.pixel(80, 60), QColor("#E50914"))) << describe(img.pixel(80, 60));
  EXPECT_TRUE(near(img.pixel(240, 60), QColor("#2040C0"))) << describe(img.pixel(240, 60));
  EXPECT_TRUE(near(img.pixel(160, 10), QColor("#0B0B0F"))) << describe(img.pixel(160, 10));
  EXPECT_TRUE(near(img.pixel(310, 190), QColor("#0B0B0F"))) << describe(img.pixel(310, 190));

  // The text: bright glyph pixels on the dark background, only in its band.
  int bright_in_text = 0, bright_below = 0;
  for (int y = 120; y < 170; ++y)
    for (int x = 20; x < 300; ++x)
      if (near(img.pixel(x, y), QColor("#F5F6F8"), 20)) ++bright_in_text;
  for (int y = 175; y < 200; ++y)
    for (int x = 0; x < 320; ++x)
      if (qGray(img.pixel(x, y)) > 128) ++bright_below;
  EXPECT_GT(bright_in_text, 300);
  EXPECT_EQ(bright_below, 0);
}

// The player submits on the same queue while Qt renders: both go on, with
// the queue lock as the only coordination.
TEST(SharedGpuWindow, PlayerSubmitsWhileTheWindowRenders) {
  SceneWindow w;
  ASSERT_TRUE(w.open());
  auto& g = *shared_gpu();

  ASSERT_TRUE(g.shares_queue()) << "lavapipe offers one queue; this test is about sharing it";

  // Qt records and submits between beforeRendering and its frame end; the
  // player must never hold the queue lock inside that span.
  std::atomic<bool> in_frame{false};
  std::atomic<int> overlaps{0};
  QObject::connect(&w.view, &QQuickWindow::beforeRendering, &w.view, [&] { in_frame = true; }, Qt::DirectConnection);
  QObject::connect(&w.view, &QQuickWindow::afterRendering, &w.view, [&] { in_frame = false; }, Qt::DirectConnection);

  VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateFence(g.device(), &fci, nullptr, &fence), VK_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> submits{0};
  std::atomic<int> failures{0};
  std::thread player([&] {
    while (!stop) {
      VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      VkResult r;
      {
        auto lock = g.lock_queue();
        if (in_frame) ++overlaps;
        r = vkQueueSubmit(g.queue(), 1, &si, fence);
      }
      if (r != VK_SUCCESS || vkWaitForFences(g.device(), 1, &fence, VK_TRUE, 2'000'000'000) != VK_SUCCESS) {
        ++failures;
        break;
      }
      vkResetFences(g.device(), 1, &fence);
      ++submits;
    }
  });
  const int start_frames = w.frames.load();
  const bool enough = spin_until([&] { return w.frames.load() - start_frames >= 10 && submits.load() >= 50; }, 20000);
  stop = true;
  player.join();
  vkDestroyFence(g.device(), fence, nullptr);
  EXPECT_TRUE(enough) << "frames " << (w.frames.load() - start_frames) << ", submits " << submits.load();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0) << "the player held the queue inside a Qt frame";
}

// Qt uses the shared queue outside its frames too: a swapchain rebuilt on a
// resize waits for the device, and a grab submits and waits on the render
// thread. With the player inside a queue call nearly all the time, none of
// those may overlap one of its calls (the validation layer reports any).
TEST(SharedGpuWindow, QtQueueUseOutsideFramesWaitsForThePlayer) {
  SceneWindow w;
  ASSERT_TRUE(w.open());
  auto& g = *shared_gpu();
  ASSERT_TRUE(g.shares_queue()) << "lavapipe offers one queue; this test is about sharing it";
  EXPECT_TRUE(g.qt_queue_guarded());
  const uint64_t errors_before = gpu::SharedGpu::vulkan_errors();

  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread player([&] {
    const VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    while (!stop) {
      {
        auto lock = g.lock_queue();
        vkQueueSubmit(g.queue(), 1, &si, VK_NULL_HANDLE);
        vkQueueWaitIdle(g.queue());
      }
      ++calls;
      std::this_thread::yield();
    }
  });
  const std::array<QSize, 3> sizes{QSize(400, 260), QSize(320, 200), QSize(480, 300)};
  std::string stuck;
  int grabs = 0;
  for (int i = 0; i < 12 && stuck.empty(); ++i) {
    const int frames = w.frames.load();
    w.view.resize(sizes[size_t(i) % sizes.size()]);
    if (!spin_until([&] { return w.frames.load() > frames; }, 30000)) stuck = "no frame after resize " + std::to_string(i);
    if (i % 3 == 2 && stuck.empty()) grabs += w.view.grabWindow().isNull() ? 0 : 1;
  }
  stop = true;
  player.join();
  EXPECT_EQ(stuck, "");
  EXPECT_EQ(grabs, 4);
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(gpu::SharedGpu::vulkan_errors() - errors_before, 0u) << "Qt used the queue during one of the player's calls";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  player::log::set_sink([](const player::log::Record& r) {
    std::fputs(player::log::format_record(r).c_str(), stderr);
    if (r.target == "quellmont_desktop::gpu") {
      std::lock_guard lock(g_log_mutex);
      g_log.emplace_back(r.message);
    }
  });
  // As main does it: the device first, then the toolkit.
  auto created = gpu::SharedGpu::create(gpu::GraphicsApi::Dx12);
  if (!created) {
    std::fprintf(stderr, "Error: %s\n", created.error().full().c_str());
    return 1;
  }
  shared_gpu() = std::move(created).value();
  int rc;
  {
    QGuiApplication app(argc, argv);
    gpu::prepare_qt_quick();
    rc = RUN_ALL_TESTS();
  }
  shared_gpu().reset();
  return rc;
}
