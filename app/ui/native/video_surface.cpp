#include "video_surface.h"

#include <deque>
#include <mutex>
#include <vector>

#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>
#include <QtQuick/qsgtexture_platform.h>

#include <vulkan/vulkan_core.h>

namespace ui {

// Keeps images referenced until the window's frames that sampled them are
// done. Qt's Vulkan backend has two frames in flight and waits for frame K
// at the start of frame K + 2, so K is done once frame K + 2 has ended.
struct FrameRetirer {
  static constexpr uint64_t kFramesToWait = 3;

  // An image sampled by the frame now being prepared; `counter` (may be
  // null) counts it as held until the frame is done.
  void hold(std::shared_ptr<void> keep, std::atomic<uint32_t>* counter) {
    if (!keep) return;
    std::lock_guard lock(m_);
    if (counter != nullptr) counter->fetch_add(1);
    held_.push_back({std::move(keep), counter, frames_ended_ + kFramesToWait});
  }

  // Render thread, after every frame of the window.
  void frame_ended() {
    std::vector<std::shared_ptr<void>> done;  // let go outside the lock
    std::lock_guard lock(m_);
    ++frames_ended_;
    while (!held_.empty() && held_.front().due <= frames_ended_) {
      if (held_.front().counter != nullptr) held_.front().counter->fetch_sub(1);
      done.push_back(std::move(held_.front().keep));
      held_.pop_front();
    }
  }

  uint64_t frames_ended() {
    std::lock_guard lock(m_);
    return frames_ended_;
  }

  // The window is gone, so are its frames.
  ~FrameRetirer() {
    for (auto& h : held_)
      if (h.counter != nullptr) h.counter->fetch_sub(1);
  }

 private:
  struct Held {
    std::shared_ptr<void> keep;
    std::atomic<uint32_t>* counter;
    uint64_t due;
  };
  std::mutex m_;
  uint64_t frames_ended_ = 0;
  std::deque<Held> held_;
};

namespace {

constexpr const char* kRetirerProperty = "_quellmont_frame_retirer";

// The window's retirer, made on first use: the window owns it (it goes after
// Qt's renderer of the window, so after every frame and node).
std::shared_ptr<FrameRetirer> retirer_of(QQuickWindow& window) {
  using Holder = std::shared_ptr<FrameRetirer>;
  struct Owner : QObject {
    Holder retirer = std::make_shared<FrameRetirer>();
  };
  const QVariant existing = window.property(kRetirerProperty);
  if (auto* owner = static_cast<Owner*>(existing.value<QObject*>())) return owner->retirer;
  auto* owner = new Owner;
  owner->setParent(&window);
  Holder r = owner->retirer;
  QObject::connect(&window, &QQuickWindow::afterFrameEnd, owner, [r] { r->frame_ended(); }, Qt::DirectConnection);
  window.setProperty(kRetirerProperty, QVariant::fromValue<QObject*>(owner));
  return r;
}

// The item's node: the texture node plus one wrapper per image seen, all on
// the render thread. The image shown is held for every frame that draws it.
class VideoNode final : public QSGSimpleTextureNode {
 public:
  explicit VideoNode(std::shared_ptr<FrameRetirer> retirer) : retirer_(std::move(retirer)) {
    setFlag(QSGNode::UsePreprocess);
    setOwnsTexture(false);
    setFiltering(QSGTexture::Linear);
  }

  ~VideoNode() override {
    for (auto& e : entries_) drop(e);
  }

  // The wrapper of the frame's image, made once per image; null when Qt
  // cannot wrap it.
  QSGTexture* show(const GpuFrame& frame, QQuickWindow& window) {
    const uint64_t now = retirer_->frames_ended();
    Entry* hit = nullptr;
    for (auto& e : entries_)
      if (e.keep == frame.keep && e.image == frame.image) hit = &e;
    if (hit == nullptr) {
      QSGTexture* tex = QNativeInterface::QSGVulkanTexture::fromNative(
          reinterpret_cast<VkImage>(frame.image), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, &window, frame.size,
          QQuickWindow::TextureIsOpaque);
      if (tex == nullptr) return nullptr;
      entries_.push_back({frame.keep, frame.image, std::unique_ptr<QSGTexture>(tex), now});
      hit = &entries_.back();
    }
    hit->last_used = now;
    current_ = {hit->keep, frame.window_frames};
    evict(hit->keep, now);
    return current_texture();
  }

  void preprocess() override { retirer_->hold(current_.keep, current_.counter); }

 private:
  struct Entry {
    std::shared_ptr<void> keep;
    uint64_t image;
    std::unique_ptr<QSGTexture> texture;
    uint64_t last_used;
  };
  struct Current {
    std::shared_ptr<void> keep;
    std::atomic<uint32_t>* counter = nullptr;
  };

  QSGTexture* current_texture() const {
    for (const auto& e : entries_)
      if (e.keep == current_.keep) return e.texture.get();
    return nullptr;
  }

  // The wrapper goes now (Qt releases its view after its frames in flight);
  // the image is held as long again.
  void drop(Entry& e) {
    e.texture.reset();
    retirer_->hold(std::move(e.keep), nullptr);
  }

  // A producer's ring has three images: more means some were replaced. An
  // image only we still hold and unused for a while was replaced too.
  void evict(const std::shared_ptr<void>& shown, uint64_t now) {
    constexpr size_t kMaxImages = 3;
    constexpr uint64_t kIdleFrames = 8;
    for (auto it = entries_.begin(); it != entries_.end();) {
      const bool replaced = it->keep.use_count() == 1 && it->last_used + kIdleFrames < now;
      if (it->keep != shown && replaced) {
        drop(*it);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    while (entries_.size() > kMaxImages) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->keep != shown && (oldest == entries_.end() || it->last_used < oldest->last_used)) oldest = it;
      if (oldest == entries_.end()) break;
      drop(*oldest);
      entries_.erase(oldest);
    }
  }

  std::shared_ptr<FrameRetirer> retirer_;
  std::vector<Entry> entries_;
  Current current_;
};

}  // namespace

QRectF letterbox(const QRectF& bounds, const QSize& picture) {
  if (picture.isEmpty() || bounds.isEmpty()) return {};
  const double sx = bounds.width() / picture.width();
  const double sy = bounds.height() / picture.height();
  const double s = std::min(sx, sy);
  const double w = picture.width() * s;
  const double h = picture.height() * s;
  return {bounds.x() + (bounds.width() - w) / 2, bounds.y() + (bounds.height() - h) / 2, w, h};
}

VideoSurface::VideoSurface(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void VideoSurface::set_frame(const GpuFrame& given) {
  GpuFrame frame = given.held();
  if (frame.same(frame_)) return;
  frame_ = std::move(frame);
  update();
  Q_EMIT frame_changed();
}

void VideoSurface::itemChange(ItemChange change, const ItemChangeData& data) {
  if (change == ItemSceneChange) retirer_ = data.window != nullptr ? retirer_of(*data.window) : nullptr;
  QQuickItem::itemChange(change, data);
}

QSGNode* VideoSurface::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<VideoNode*>(old);
  const QRectF rect = letterbox(boundingRect(), frame_.size);
  if (frame_.is_null() || rect.isEmpty() || retirer_ == nullptr || window() == nullptr) {
    delete node;
    return nullptr;
  }
  if (node == nullptr) node = new VideoNode(retirer_);
  QSGTexture* tex = node->show(frame_, *window());
  if (tex == nullptr) {
    delete node;
    return nullptr;
  }
  node->setTexture(tex);
  node->setRect(rect);
  node->markDirty(QSGNode::DirtyMaterial);
  synced_.fetch_add(1);
  return node;
}

}  // namespace ui
