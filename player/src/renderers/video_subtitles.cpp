// The video renderer's subtitle operations: the overlay slot and the
// forwarding to the overlay (created by the first operation that needs it).
#include "renderers/subtitle_gpu.h"
#include "renderers/video_renderer.h"
#include "subtitle_style.h"
#include "utils/log.h"

namespace player::renderers {

std::shared_ptr<subtitle::SubtitleOverlay> VideoRenderer::ensure_subtitle_overlay() {
  // The lock covers the whole creation, so two first callers cannot build two overlays. The later
  // ones wait and get the same pointer.
  std::lock_guard lock(subtitle_m_);
  if (overlay_) return overlay_;
  auto gpu = SubtitleGpu::create(dev_, resources_->render_pass);
  // A failed GPU set-up is logged but not fatal. The overlay is then made with composite_only set
  // and subtitle_gpu_ stays null, which is why the counters below test it and answer 0.
  if (!gpu) QM_ERROR("player::renderers::subtitle", "[subs] overlay GPU set-up failed: {}", gpu.error().full());
  subtitle::SubtitleOverlay::Options o;
  o.composite_only = !gpu;
  overlay_ = std::make_shared<subtitle::SubtitleOverlay>(o);
  if (gpu) subtitle_gpu_ = std::shared_ptr<SubtitleGpu>(std::move(*gpu));
  // An overlay created in the middle of playback would otherwise not know the frame size set
  // earlier. A size with a zero side is not passed on.
  const PhysicalSize f = frame_size();
  if (f.width && f.height) overlay_->set_video_size(f.width, f.height);
  return overlay_;
}

std::shared_ptr<subtitle::SubtitleOverlay> VideoRenderer::subtitle_overlay() const {
  std::lock_guard lock(subtitle_m_);
  return overlay_;
}

uint64_t VideoRenderer::subtitle_uploads() const {
  std::lock_guard lock(subtitle_m_);
  return subtitle_gpu_ ? subtitle_gpu_->uploads() : 0;
}

uint64_t VideoRenderer::subtitle_textures_made() const {
  std::lock_guard lock(subtitle_m_);
  return subtitle_gpu_ ? subtitle_gpu_->textures_made() : 0;
}

uint32_t VideoRenderer::subtitle_cue_texture_width() const {
  std::lock_guard lock(subtitle_m_);
  return subtitle_gpu_ ? subtitle_gpu_->cue_texture_width() : 0;
}

// Both pointers are moved out under the lock but released after it, so nobody waits for the slot
// while the worker is joined. The overlay goes first and the GPU side after it.
void VideoRenderer::drop_subtitles() {
  std::shared_ptr<subtitle::SubtitleOverlay> ov;
  std::shared_ptr<SubtitleGpu> gpu;
  {
    std::lock_guard lock(subtitle_m_);
    ov = std::move(overlay_);
    gpu = std::move(subtitle_gpu_);
  }
  ov.reset();  // stops and joins the worker
  gpu.reset();
}

void VideoRenderer::queue_subtitle_cues(std::vector<parsers::vtt::VttCue>&& cues) {
  if (cues.empty()) return;  // an empty list does not make the overlay
  ensure_subtitle_overlay();
  // ensure_subtitle_overlay() has released the lock by now, so drop_subtitles() may have emptied
  // the slot in between. Hence the second check, after which the cues are simply discarded.
  std::lock_guard lock(subtitle_m_);
  if (overlay_) overlay_->queue_cues(std::move(cues));
}

void VideoRenderer::set_subtitle_pts(int64_t position_ms) {
  std::lock_guard lock(subtitle_m_);
  if (overlay_) overlay_->set_pts_ms(position_ms);
}

void VideoRenderer::clear_subtitles() {
  std::lock_guard lock(subtitle_m_);
  if (overlay_) overlay_->clear();
}

size_t VideoRenderer::add_subtitle_font(std::vector<uint8_t>&& font_bytes) {
  ensure_subtitle_overlay();
  std::lock_guard lock(subtitle_m_);
  // The result is 0 when the overlay was dropped between the two locks.
  return overlay_ ? overlay_->add_ass_font(std::move(font_bytes)) : 0;
}

void VideoRenderer::set_subtitle_style(const SubtitleStyle& style) {
  ensure_subtitle_overlay();
  std::lock_guard lock(subtitle_m_);
  if (overlay_) overlay_->set_style(style);
}

}  // namespace player::renderers
