/*
 * Front end of the subtitle overlay: it owns the raster worker thread and passes cues, time,
 * fonts, video size and style to it through one shared state. Each change is made under
 * shared_->m, and wake() is called only after that lock is released. Destruction sets the stop
 * flag, notifies and joins.
 */
#include "renderers/subtitle/overlay.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "renderers/subtitle/ass/renderer.h"
#include "renderers/subtitle/raster_worker.h"
#include "utils/log.h"

namespace player::renderers::subtitle {

namespace {
constexpr const char* kTarget = "player::renderers::subtitle";
}

SubtitleOverlay::SubtitleOverlay(Options options) : shared_(std::make_shared<Shared>()) {
  {
    std::lock_guard lock(shared_->m);
    Inner& in = shared_->inner;
    in.ass_renderer = std::make_shared<ass::AssRenderer>();
    in.ass_lock = std::make_shared<std::mutex>();
    in.fonts = rasterizer::FontSet::load_builtin();
    in.composite_only = options.composite_only;
  }
  if (!options.start_worker) return;
  try {
    // The thread holds its own reference to the shared state, not a pointer to the overlay. If it
    // fails to start, worker_ stays unjoinable and the destructor skips the join.
    worker_ = std::thread([s = shared_] {
      pthread_setname_np(pthread_self(), "subtitle-raster");
      raster_worker(s);
    });
  } catch (const std::system_error& e) {
    QM_WARN(kTarget, "[subs] rasterizer thread failed to spawn: {}", e.what());
  }
}

SubtitleOverlay::~SubtitleOverlay() {
  {
    std::lock_guard lock(shared_->m);
    // Written under the mutex so that a waiter testing the flag under the same mutex can't miss
    // the notify that follows.
    shared_->inner.stop = true;
  }
  shared_->cv.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SubtitleOverlay::queue_cues(std::vector<VttCue>&& cues) {
  {
    std::lock_guard lock(shared_->m);
    shared_->inner.add_cues(std::move(cues));
  }
  wake();
}

void SubtitleOverlay::set_pts_ms(int64_t p) {
  bool changed;
  {
    std::lock_guard lock(shared_->m);
    changed = shared_->inner.set_pts(p);
  }
  if (changed) wake();
}

size_t SubtitleOverlay::add_ass_font(std::vector<uint8_t> bytes) {
  auto shared_bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  {
    std::lock_guard lock(fonts_m_);
    for (const auto& f : added_fonts_)
      if (f->size() == shared_bytes->size() && std::equal(f->begin(), f->end(), shared_bytes->begin())) return 0;
    // Recorded before the renderer sees it, so the same bytes return 0 next time even if they
    // yielded no faces.
    added_fonts_.push_back(shared_bytes);
  }
  std::shared_ptr<ass::AssRenderer> renderer;
  std::shared_ptr<std::mutex> renderer_lock;
  {
    std::lock_guard lock(shared_->m);
    renderer = shared_->inner.ass_renderer;
    renderer_lock = shared_->inner.ass_lock;
  }
  size_t faces;
  {
    // The renderer has its own mutex, and the locks here are taken one after another, never
    // nested, so loading a font doesn't hold up users of shared_->m.
    std::lock_guard lock(*renderer_lock);
    faces = renderer->add_font(*shared_bytes);
  }
  if (faces > 0) {
    {
      std::lock_guard lock(shared_->m);
      shared_->inner.fonts_added();
    }
    wake();
  }
  return faces;
}

void SubtitleOverlay::set_video_size(uint32_t w, uint32_t h) {
  {
    std::lock_guard lock(shared_->m);
    Inner& in = shared_->inner;
    // An unchanged size returns early, leaving the state alone and the worker unwoken.
    if (w == in.video_width && h == in.video_height) return;
    in.set_video_size(w, h);
  }
  wake();
}

void SubtitleOverlay::clear() {
  {
    std::lock_guard lock(shared_->m);
    shared_->inner.clear();
  }
  wake();
}

void SubtitleOverlay::set_style(const SubtitleStyle& s) {
  {
    std::lock_guard lock(shared_->m);
    shared_->inner.set_style(s);
  }
  wake();
}

uint8_t SubtitleOverlay::anchor() {
  std::lock_guard lock(shared_->m);
  return shared_->inner.style.placement;
}

}  // namespace player::renderers::subtitle
