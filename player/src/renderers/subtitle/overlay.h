// The subtitle overlay of one video renderer: the public operations the
// renderer's subtitle calls forward to, the raster worker "subtitle-raster"
// it owns, and the fonts handed to its ASS renderer. Every operation may be
// called from any thread, concurrently with the worker and with drawing.
// Lock order: the overlay lock, then the statistics lock; the ASS renderer's
// lock and the font list's lock are never taken with the overlay lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "renderers/subtitle/overlay_state.h"

namespace player::renderers::subtitle {

class SubtitleOverlay {
 public:
  struct Options {
    bool composite_only = false;  // no GPU part: ASS frames composited on the CPU
    bool start_worker = true;     // false: the drawing thread bakes (bake_inline)
  };
  explicit SubtitleOverlay(Options options);
  SubtitleOverlay() : SubtitleOverlay(Options{}) {}
  ~SubtitleOverlay();  // stops and joins the worker
  SubtitleOverlay(const SubtitleOverlay&) = delete;
  SubtitleOverlay& operator=(const SubtitleOverlay&) = delete;

  void queue_cues(std::vector<VttCue>&& cues);
  void set_pts_ms(int64_t position_ms);
  // Faces the ASS renderer added; 0 for bytes given before.
  size_t add_ass_font(std::vector<uint8_t> bytes);
  void set_video_size(uint32_t width, uint32_t height);
  void clear();
  void set_style(const SubtitleStyle& style);
  // The style's placement: 0 whole surface, else the letterboxed picture.
  uint8_t anchor();

  bool has_worker() const { return worker_.joinable(); }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  void wake() { shared_->cv.notify_one(); }

  std::shared_ptr<Shared> shared_;
  std::mutex fonts_m_;
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> added_fonts_;  // fonts_m_
  std::thread worker_;
};

}  // namespace player::renderers::subtitle
