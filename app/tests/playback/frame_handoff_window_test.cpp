// Decoded frames of generated media through the player's renderer into the
// real window: the VideoSurface on the player page must show what the ring
// holds, keep doing so while the ring is rebuilt under it, and the two
// hand-off paths must follow the playing/paused rules. Runs on lavapipe under
// Xvfb with the validation layer; any Vulkan error fails the run.
// Logging facade first, then Qt.
#include "utils/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "gpu/gpu.h"
#include "playback/frame_handoff.h"
#include "playback/player_setup.h"
#include "playback/ui_present.h"
#include "renderers/video_renderer.h"
#include "rt/runtime.h"
#include "support/decoded_window.h"
#include "support/gpu_main.h"
#include "support/player_window.h"
#include "support/qt_spin.h"
#include "support/shared_gpu.h"
#include "support/test_media.h"
#include "video_surface.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace {

using namespace playback::testing;
namespace fs = std::filesystem;
using player::renderers::RenderOutcome;
using player::renderers::VideoRenderer;

std::mutex g_log_mutex;
std::vector<std::string> g_log;  // records of the playback target

// The window's picture with the player quiescent, so that the frame the
// window shows is the last one the player drew.
QImage grab(PlayerWindow& w) {
  w.renderer->wait_idle();
  return w.window->window()->grabWindow().convertToFormat(QImage::Format_RGB32);
}

struct MediaCase {
  const char* file;
  bool pq;
  int frame;  // index of the picture shown
};

class FrameHandoffWindow : public ::testing::TestWithParam<MediaCase> {};

// The page shows exactly the ring's picture, letterboxed: every flat region
// of the read-back (where filtering cannot differ) matches the window's
// pixel within 6 per channel, and the bars stay the page's background.
TEST_P(FrameHandoffWindow, DecodedPictureShowsAsTheRingHoldsIt) {
  const MediaCase c = GetParam();
  auto frames = decode(media_dir() / c.file, c.frame + 1);
  ASSERT_EQ(frames.size(), size_t(c.frame + 1)) << c.file;
  PlayerWindow w;
  ASSERT_TRUE(w.open());
  w.window->set_playing(true);
  w.window->set_player_loading(true);
  ASSERT_TRUE(w.show(frames[c.frame], c.pq));
  EXPECT_FALSE(w.window->player_loading()) << "the first frame takes the loading overlay down";

  auto ring = std::dynamic_pointer_cast<player::renderers::RingTexture>(w.app->player->current_video_texture());
  ASSERT_TRUE(ring);
  ASSERT_EQ(w.window->video_frame().image, reinterpret_cast<uint64_t>(ring->vk_image()));
  auto px = w.renderer->read_texture(*ring);
  ASSERT_TRUE(px.ok()) << px.error().full();
  const int tw = static_cast<int>(ring->width()), th = static_cast<int>(ring->height());
  spin_for(100);  // a few renders of the window with the frame in place
  const QImage img = grab(w);
  ASSERT_EQ(img.size(), QSize(640, 400));
  const QRectF rect = ui::letterbox(QRectF(0, 0, 640, 400), QSize(tw, th));
  ASSERT_NEAR(rect.height(), 360.0, 0.5);

  auto texel = [&](int x, int y, int ch) { return int((*px)[(size_t(y) * tw + x) * 4 + ch]); };
  int compared = 0, off = 0;
  std::string first_off;
  for (int wy = int(rect.top()) + 4; wy < int(rect.bottom()) - 4; wy += 7) {
    for (int wx = 4; wx < 636; wx += 7) {
      const int tx = int((wx + 0.5 - rect.left()) * tw / rect.width());
      const int ty = int((wy + 0.5 - rect.top()) * th / rect.height());
      bool flat = true;
      for (int ch = 0; ch < 3 && flat; ++ch) {
        int lo = 255, hi = 0;
        for (int dy = -3; dy <= 3; ++dy)
          for (int dx = -3; dx <= 3; ++dx) {
            const int v = texel(std::clamp(tx + dx, 0, tw - 1), std::clamp(ty + dy, 0, th - 1), ch);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
        flat = hi - lo <= 4;
      }
      if (!flat) continue;
      ++compared;
      const QRgb got = img.pixel(wx, wy);
      const int want[3] = {texel(tx, ty, 0), texel(tx, ty, 1), texel(tx, ty, 2)};
      if (std::abs(qRed(got) - want[0]) > 6 || std::abs(qGreen(got) - want[1]) > 6 || std::abs(qBlue(got) - want[2]) > 6) {
        if (off++ == 0)
          first_off = "window (" + std::to_string(wx) + "," + std::to_string(wy) + ") " + QColor(got).name().toStdString() +
                      " vs ring " + std::to_string(want[0]) + "," + std::to_string(want[1]) + "," + std::to_string(want[2]);
      }
    }
  }
  EXPECT_GT(compared, 200) << "too few flat regions to compare";
  EXPECT_EQ(off, 0) << off << " of " << compared << " differ; first: " << first_off;
  for (const QPoint bar : {QPoint(320, 8), QPoint(20, 395)})
    EXPECT_LE(qGray(img.pixel(bar)), 20) << "bar at " << bar.x() << "," << bar.y();
}

INSTANTIATE_TEST_SUITE_P(
    Media, FrameHandoffWindow,
    ::testing::Values(MediaCase{"title/v264_360.mp4", false, 12}, MediaCase{"sdr10/vhevc10_sdr_360.mp4", false, 12},
                      MediaCase{"title/vhevc_360.mp4", true, 12}),
    [](const auto& info) { return std::to_string(info.index); });

// With an error shown the first frame leaves the loading overlay up.
TEST(FrameHandoffRules, AnErrorKeepsTheLoadingOverlay) {
  auto frames = decode(media_dir() / "title/v264_360.mp4", 1);
  ASSERT_EQ(frames.size(), 1u);
  PlayerWindow w;
  ASSERT_TRUE(w.open());
  w.window->set_player_loading(true);
  w.window->set_player_error(true);
  ASSERT_TRUE(w.show(frames[0], false));
  EXPECT_TRUE(w.window->player_loading());
}

// Both hand-off paths live where the player (its callback slot) or the
// window outlives it: neither may keep the player alive once its owner lets
// it go, or it and its GPU threads would outlast the device.
TEST(FrameHandoffRules, HandOffDoesNotKeepThePlayerAlive) {
  auto frames = decode(media_dir() / "title/v264_360.mp4", 1);
  ASSERT_EQ(frames.size(), 1u);
  PlayerWindow w;
  ASSERT_TRUE(w.open());
  ASSERT_TRUE(w.show(frames[0], false));
  std::weak_ptr<const void> slots = w.app->player->shared_slots();
  w.renderer.reset();
  w.app.reset();
  EXPECT_TRUE(slots.expired());
}

// Whether the shown serial stays still for 300 ms at some point within 30 s:
// a render already under way on a loaded machine may still land first.
bool goes_quiet(PlayerWindow& w) {
  uint64_t last = w.shown_serial();
  QElapsedTimer still;
  still.start();
  return spin_until(
      [&] {
        if (const uint64_t now = w.shown_serial(); now != last) {
          last = now;
          still.restart();
        }
        return still.elapsed() >= 300;
      },
      30000);
}

// Counts the window's swaps (render thread) and waits, with a generous
// bound, for a stretch of `quiet_ms` without one.
struct SwapCounter {
  std::atomic<uint64_t> swaps{0};
  QMetaObject::Connection c;
  explicit SwapCounter(QQuickWindow* w) {
    c = QObject::connect(w, &QQuickWindow::frameSwapped, w, [this] { swaps.fetch_add(1); }, Qt::DirectConnection);
  }
  ~SwapCounter() { QObject::disconnect(c); }
  bool goes_quiet(int quiet_ms = 400) {
    uint64_t seen = swaps.load();
    QElapsedTimer since;
    since.start();
    return spin_until(
        [&] {
          if (const uint64_t now = swaps.load(); now != seen) {
            seen = now;
            since.restart();
          }
          return since.elapsed() >= quiet_ms;
        },
        30000);
  }
};

// The window draws for a new frame or a change of the page, never just
// because a title plays or is paused: with no new frame it goes quiet in
// both states, and while playing each frame the player announces is taken,
// synchronised and swapped onto the screen. Announced while paused, a frame
// still arrives, and the render hook takes no textures of its own.
TEST(FrameHandoffRules, TheWindowDrawsOnlyForNewFrames) {
  auto frames = decode(media_dir() / "title/v264_360.mp4", 6);
  ASSERT_EQ(frames.size(), 6u);
  PlayerWindow w;
  ASSERT_TRUE(w.open());
  SwapCounter counter(w.window->window());

  w.window->set_playing(false);
  ASSERT_TRUE(w.show(frames[0], false));
  EXPECT_TRUE(counter.goes_quiet()) << "a paused player page keeps drawing";
  EXPECT_TRUE(goes_quiet(w)) << "the render hook took textures while paused";
  const uint64_t paused = w.shown_serial();
  ASSERT_TRUE(w.show(frames[1], false));  // announced while paused: still shown
  EXPECT_GT(w.shown_serial(), paused);

  w.window->set_playing(true);
  EXPECT_TRUE(counter.goes_quiet()) << "the page keeps drawing while playing with no new frame";
  const uint64_t presents = hud::UI_PRESENT.presents.load();
  for (size_t i = 2; i < frames.size(); ++i) {
    const uint64_t swaps = counter.swaps.load();
    const uint64_t serial = w.shown_serial();
    ASSERT_TRUE(w.show(frames[i], false)) << "frame " << i;
    EXPECT_GT(w.shown_serial(), serial);
    EXPECT_TRUE(spin_until([&] { return counter.swaps.load() > swaps; }, 10000)) << "frame " << i << " never swapped";
  }
  EXPECT_GT(hud::UI_PRESENT.presents.load(), presents);
  EXPECT_GT(hud::UI_PRESENT.render_ema_us.load(), 0u);
  EXPECT_TRUE(counter.goes_quiet()) << "the page keeps drawing after the last frame";

  w.window->set_screen("catalog");  // off the player page: the hook stays quiet
  EXPECT_TRUE(goes_quiet(w)) << "the render hook takes textures off the player page";
}

// Frames keep flowing from a player thread while the ring is rebuilt 20
// times and the window is resized and goes full screen: no deadlock, no
// validation error, the item keeps up, and replaced ring images are let go.
TEST(FrameHandoffRules, RingRebuildsWhileFramesFlow) {
  auto frames = decode(media_dir() / "title/v264_360.mp4", 25);
  ASSERT_EQ(frames.size(), 25u);
  PlayerWindow w;
  ASSERT_TRUE(w.open());
  w.window->set_playing(true);
  const uint64_t presents_before = hud::UI_PRESENT.presents.load();
  const int synced_before = w.surface()->synced();

  constexpr int kRebuilds = 20;
  std::atomic<int> rebuilt{0};
  std::atomic<int> drawn{0};
  std::atomic<bool> failed{false};
  std::mutex seen_m;
  std::vector<std::weak_ptr<player::player::VideoTexture>> replaced;
  std::thread producer([&] {
    const std::array<std::pair<uint32_t, uint32_t>, 3> sizes{{{960, 540}, {640, 360}, {1280, 720}}};
    for (int i = 0; rebuilt.load() < kRebuilds || i % 5 != 0; ++i) {
      if (i % 5 == 0 && i > 0) {
        {
          std::lock_guard lock(seen_m);
          replaced.push_back(w.app->player->current_video_texture());
        }
        const auto [sw, sh] = sizes[size_t(rebuilt.load()) % sizes.size()];
        w.renderer->ring()->resize(sw, sh);
        ++rebuilt;
      }
      const RenderOutcome o = w.renderer->render_frame({frames[size_t(i) % frames.size()], false});
      if (o == RenderOutcome::Drawn) ++drawn;
      if (o == RenderOutcome::ImportFailed || o == RenderOutcome::ImportFailing) failed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    w.renderer->wait_idle();
  });
  QQuickWindow* qw = w.window->window();
  int step = 0;
  const bool finished = spin_until(
      [&] {
        if (++step % 40 == 0) {
          switch ((step / 40) % 4) {
            case 0: qw->resize(800, 450); break;
            case 1: qw->showFullScreen(); break;
            case 2: qw->showNormal(); break;
            default: qw->resize(640, 400); break;
          }
        }
        return rebuilt.load() >= kRebuilds && drawn.load() >= 100;
      },
      120000);
  producer.join();
  ASSERT_TRUE(finished) << "rebuilds " << rebuilt.load() << ", drawn " << drawn.load();
  EXPECT_FALSE(failed.load());
  EXPECT_GT(w.surface()->synced() - synced_before, 20);
  EXPECT_GT(hud::UI_PRESENT.presents.load() - presents_before, 20u);

  // Images of the replaced rings must go once the window's frames that
  // sampled them are done, which the window learns only from later frames:
  // it draws only for a change, so play on for a while, and wait however
  // long a loaded machine takes to finish those frames.
  for (size_t i = 0; i < 12; ++i) ASSERT_TRUE(w.show(frames[i], false)) << "frame " << i;
  auto still_held = [&] {
    std::lock_guard lock(seen_m);
    int alive = 0;
    for (const auto& r : replaced) alive += r.expired() ? 0 : 1;
    return alive;
  };
  const bool released = spin_until([&] { return still_held() <= 1; }, 60000);
  EXPECT_TRUE(released) << still_held() << " of " << replaced.size() << " replaced ring images still held";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  player::log::set_sink([](const player::log::Record& r) {
    std::fputs(player::log::format_record(r).c_str(), stderr);
    std::lock_guard lock(g_log_mutex);
    g_log.emplace_back(r.message);
  });
  return playback::testing::run_on_shared_gpu(argc, argv, {.media = "", .fail_on_vulkan_errors = true});
}
