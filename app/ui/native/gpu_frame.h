// A picture that lives on the GPU: one Vulkan image of the shared device,
// shown by the VideoSurface item without a copy.
//
// The image is in SHADER_READ_ONLY_OPTIMAL whenever the window may sample it
// and stays alive while `keep` is held. `window_frames` (inside the object
// `keep` holds) counts the window's frames in flight that sample it; the
// producer does not draw into an image while that count is non-zero and the
// window submits on a queue of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <QMetaType>
#include <QSize>

namespace ui {

struct GpuFrame {
  std::shared_ptr<void> keep;
  // Copies handed to QML hold the image only weakly (`weak`, `keep` empty):
  // the script engine keeps its copies until it collects garbage, and GPU
  // images must not wait for that.
  std::weak_ptr<void> weak;
  uint64_t image = 0;  // VkImage
  QSize size;
  uint64_t serial = 0;  // new for every hand-over, so each reaches the item
  std::atomic<uint32_t>* window_frames = nullptr;

  bool is_null() const { return image == 0 || size.isEmpty() || (!keep && weak.expired()); }
  // The same hand-over (a property set twice wakes nobody).
  bool same(const GpuFrame& o) const { return image == o.image && serial == o.serial; }
  // The copy QML sees.
  GpuFrame weakly() const {
    GpuFrame f = *this;
    if (f.keep) f.weak = f.keep;
    f.keep.reset();
    return f;
  }
  // A copy that holds the image again; null when it is gone already.
  GpuFrame held() const {
    GpuFrame f = *this;
    if (!f.keep) f.keep = f.weak.lock();
    if (!f.keep) return {};
    return f;
  }
};

}  // namespace ui

Q_DECLARE_METATYPE(ui::GpuFrame)
