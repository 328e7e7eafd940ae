// "VideoSurface" in QML: shows a GpuFrame (Root.video_frame) letterboxed in
// the item, sampling the producer's Vulkan image directly.
//
// Each image is wrapped once as a scene-graph texture; the wrappers live in
// the item's node on the render thread. An image stays referenced for the
// window's frames in flight that sample it (FrameRetirer): replaced images,
// their wrappers and, when the item goes, all of them are let go only after
// those frames are done, so the producer may rebuild its images at any time.
//
// Threads: properties on the event-loop thread; updatePaintNode on the
// render thread while the event loop is blocked.
#pragma once

#include <atomic>
#include <memory>

#include <QQuickItem>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "gpu_frame.h"

namespace ui {

class VideoSurface : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(VideoSurface)
  // A GpuFrame (held here while shown); anything else, or one whose image
  // is gone, draws nothing.
  Q_PROPERTY(QVariant frame READ frame_variant WRITE set_frame_variant NOTIFY frame_changed)
  // Frames this item has handed to the scene graph (tests, diagnostics).
  Q_PROPERTY(int synced READ synced NOTIFY frame_changed)

 public:
  explicit VideoSurface(QQuickItem* parent = nullptr);

  const GpuFrame& frame() const { return frame_; }
  void set_frame(const GpuFrame& frame);
  QVariant frame_variant() const { return frame_.is_null() ? QVariant() : QVariant::fromValue(frame_.weakly()); }
  void set_frame_variant(const QVariant& v) { set_frame(v.value<GpuFrame>()); }
  int synced() const { return synced_.load(); }

 Q_SIGNALS:
  void frame_changed();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void itemChange(ItemChange change, const ItemChangeData& data) override;

 private:
  GpuFrame frame_;
  std::shared_ptr<struct FrameRetirer> retirer_;  // of the item's window
  std::atomic<int> synced_{0};
};

// The rectangle of a picture of `picture` fitted into `bounds` keeping its
// aspect, centred (bars above and below, or left and right).
QRectF letterbox(const QRectF& bounds, const QSize& picture);

}  // namespace ui
