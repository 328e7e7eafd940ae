// The application's window on the player page with the player made as
// start-up makes it and both hand-off paths installed, shown decoded
// pictures of generated media one at a time through the player's renderer:
// a test decides when each video frame comes. Link app_playback, FFmpeg.
#pragma once

#include <memory>
#include <vector>
#include <filesystem>

#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "playback/player_setup.h"
#include "renderers/video_renderer.h"
#include "rt/runtime.h"
#include "support/player_window.h"
#include "support/qt_spin.h"
#include "support/shared_gpu.h"
#include "video_surface.h"
#include "window/app_window.h"

namespace playback::testing {

using FramePtr = std::shared_ptr<AVFrame>;

// The first `count` pictures of the file's video track, decoded in software.
inline std::vector<FramePtr> decode(const std::filesystem::path& path, size_t count) {
  std::vector<FramePtr> out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmt_guard(fmt, [](AVFormatContext* f) {
    avformat_close_input(&f);
  });
  if (avformat_find_stream_info(fmt, nullptr) < 0) return out;
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0 || codec == nullptr) return out;
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                  [](AVCodecContext* c) { avcodec_free_context(&c); });
  avcodec_parameters_to_context(ctx.get(), fmt->streams[stream]->codecpar);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return out;
  AVPacket* pkt = av_packet_alloc();
  auto take = [&] {
    for (;;) {
      AVFrame* f = av_frame_alloc();
      if (avcodec_receive_frame(ctx.get(), f) < 0) {
        av_frame_free(&f);
        return;
      }
      out.emplace_back(f, [](AVFrame* p) { av_frame_free(&p); });
    }
  };
  while (out.size() < count && av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == stream) avcodec_send_packet(ctx.get(), pkt);
    av_packet_unref(pkt);
    take();
  }
  avcodec_send_packet(ctx.get(), nullptr);
  take();
  av_packet_free(&pkt);
  if (out.size() > count) out.resize(count);
  return out;
}

// The application's window on the player page with the player made as
// start-up makes it and both hand-off paths installed.
struct PlayerWindow {
  std::unique_ptr<ui::AppWindow> window;
  std::unique_ptr<player::rt::Runtime> rt = std::make_unique<player::rt::Runtime>();
  std::unique_ptr<playback::AppPlayer> app;
  std::shared_ptr<player::renderers::VideoRenderer> renderer;

  ~PlayerWindow() {
    renderer.reset();
    app.reset();  // the player goes before the window, as at shutdown
    rt.reset();
    window.reset();
  }

  ::testing::AssertionResult open(QSize size = {640, 400}) {
    auto made = playback::testing::window_on(shared_gpu());
    if (!made) return ::testing::AssertionFailure() << made.error().full();
    window = std::move(made).value();
    auto created = playback::create_player(*rt, shared_gpu());
    if (!created) return ::testing::AssertionFailure() << created.error().full();
    app = std::move(created).value();
    renderer = std::dynamic_pointer_cast<player::renderers::VideoRenderer>(app->player->slots().video);
    if (!renderer) return ::testing::AssertionFailure() << "the player has no offscreen renderer";
    if (auto hooked = playback::testing::hand_frames_to(*window, *app->player); !hooked)
      return ::testing::AssertionFailure() << hooked.error().full();
    window->set_screen("player");
    window->window()->resize(size);
    window->window()->show();
    if (!spin_until([&] { return surface() != nullptr && window->window()->isExposed(); }, 20000))
      return ::testing::AssertionFailure() << "the player page never showed";
    // The page's bars cover the top and bottom of the picture: hidden, as
    // they are while a title plays untouched.
    if (QQuickItem* page = find_named(window->window()->contentItem(), "player_screen")) {
      page->setProperty("controls_visible", false);
      spin_until([] { return false; }, 400);  // the 200 ms slide
    }
    return ::testing::AssertionSuccess();
  }

  static QQuickItem* find_named(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* f = find_named(child, name)) return f;
    return nullptr;
  }

  // Pages are made by loaders: walk the visual tree, not the object tree.
  ui::VideoSurface* surface() const { return find_surface(window->window()->contentItem()); }
  static ui::VideoSurface* find_surface(QQuickItem* item) {
    if (auto* s = qobject_cast<ui::VideoSurface*>(item)) return s;
    for (QQuickItem* child : item->childItems())
      if (auto* s = find_surface(child)) return s;
    return nullptr;
  }
  uint64_t shown_serial() const { return window->video_frame().serial; }

  // Draws `f` and waits until the item has synchronised a frame that came
  // after it, so the window's next render shows it.
  ::testing::AssertionResult show(const FramePtr& f, bool pq) {
    const uint64_t before = shown_serial();
    const player::renderers::RenderOutcome outcome = renderer->render_frame({f, pq});
    if (outcome != player::renderers::RenderOutcome::Drawn) return ::testing::AssertionFailure() << "not drawn: " << int(outcome);
    renderer->wait_idle();
    const int synced = surface()->synced();
    if (!spin_until([&] { return shown_serial() > before && surface()->synced() > synced; }, 10000))
      return ::testing::AssertionFailure() << "the frame never reached the item";
    return ::testing::AssertionSuccess();
  }
};

}  // namespace playback::testing
