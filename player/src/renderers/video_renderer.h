// The player's video output: draws decoded frames as a fitted quad into the
// offscreen ring the window shows, with HDR10 frames tonemapped on the GPU.
//
// Threads: render_frame() runs on the video sync loop's task (one frame at a
// time); the command task (on the runtime) applies size changes; GPU work is
// submitted on "qm-gpu-submit" and released on "qm-gpu-done" (gpu_submit.h).
// Shared state and its locks:
// - target size: written only by the command task; read by the render path
//   and debug_output().
// - frame size: written only by the command task; read by the command task
//   and the render path. The command task holds it (read) while it replaces
//   the vertex buffer; the render path takes the vertex buffer before it.
// - vertex buffer: replaced by the vertex fit; a frame takes a reference for
//   its GPU life, so a replaced buffer lives until its last frame completes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "decoders/decoder.h"
#include "renderers/frame_upload.h"
#include "renderers/gpu_submit.h"
#include "renderers/render_resources.h"
#include "renderers/subtitle/overlay.h"
#include "renderers/video_offscreen.h"
#include "rt/channel.h"
#include "rt/task.h"

extern "C" {
struct AVFrame;
}

namespace player::renderers {

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct HdrTonemapParams {
  float tone_param = 0.01f;
  float desat = 0.0f;
  float peak = 0.0f;  // 0 or less: the static seed 100.0 (10 000 nits)
  float scene_threshold = 0.2f;
};

struct VideoRendererCommand {
  enum class Kind { Resize, FrameSize };
  Kind kind;
  uint32_t width;
  uint32_t height;
};

// Of a burst of queued commands only the last of each kind counts.
struct CoalescedCommands {
  std::optional<PhysicalSize> frame_size;
  std::optional<PhysicalSize> resize;
};
CoalescedCommands coalesce_commands(std::span<const VideoRendererCommand> commands);

// The quad fitted to the frame's aspect inside the target, in 32-bit floats
// (bars above and below or left and right); nullopt when the frame size has
// a zero dimension.
std::optional<QuadVertices> fit_quad(PhysicalSize target, PhysicalSize frame, float v);

// Accumulate workgroups of the detection: ceil(ceil(w / 2) / 16) per axis.
std::array<uint32_t, 2> accumulate_workgroups(uint32_t width, uint32_t height);
// The uniform as written for a frame of the visible size (w, h).
TonemapUniforms tonemap_uniforms(const HdrTonemapParams& params, uint32_t width, uint32_t height);

// What drawing one frame came to.
enum class RenderOutcome {
  Drawn,          // submitted; published once it reached the queue
  Dropped,        // no ring slot free (the window holds all three)
  ImportFailed,   // import or upload failed; nothing drawn, warning logged
  ImportFailing,  // the 50th failure in a row with nothing drawn (reported once)
};

// The frame handed to the render path: a software frame (yuv420p, nv12,
// yuv420p10le, p010le) or a VA-API hardware frame; `pq` when its transfer
// is SMPTE ST 2084 (only then the HDR tonemap runs).
struct RenderFrame {
  std::shared_ptr<AVFrame> frame;
  bool pq = false;
};

class SubtitleGpu;

class VideoRenderer : public player::VideoSink, public std::enable_shared_from_this<VideoRenderer> {
 public:
  // Builds the resources, the ring of (max(w, 1), max(h, 1)) and starts the
  // command task on `executor`. Warns when the device lacks the formats of
  // hardware-frame import.
  static Result<std::shared_ptr<VideoRenderer>> new_offscreen(GpuDevicePtr dev,
                                                              boost::asio::any_io_executor executor,
                                                              uint32_t width, uint32_t height);
  // Waits for the GPU work in flight, then releases everything.
  ~VideoRenderer() override;
  VideoRenderer(const VideoRenderer&) = delete;
  VideoRenderer& operator=(const VideoRenderer&) = delete;

  // Queues a command for the command task, waiting while the channel is
  // full; a closed channel is ignored.
  rt::Task<void> send_command(VideoRendererCommand command);
  // The video sink. change_frame_size tells the subtitle overlay (if any)
  // at once; its task sends FrameSize(width, height). Cues (a non-empty
  // list), fonts and styles create the overlay; position, clear and frame
  // sizes never do.
  rt::Task<void> change_frame_size(uint32_t width, uint32_t height) override;
  // "gpu Vulkan  surface {w}x{h} - -".
  std::string debug_output() override;
  void queue_subtitle_cues(std::vector<parsers::vtt::VttCue>&& cues) override;
  void set_subtitle_pts(int64_t position_ms) override;
  void clear_subtitles() override;
  size_t add_subtitle_font(std::vector<uint8_t>&& font_bytes) override;
  void set_subtitle_style(const SubtitleStyle& style) override;
  std::shared_ptr<player::OffscreenTarget> offscreen() override { return offscreen_; }

  // The overlay, created on first use under the overlay slot's lock.
  std::shared_ptr<subtitle::SubtitleOverlay> ensure_subtitle_overlay();
  std::shared_ptr<subtitle::SubtitleOverlay> subtitle_overlay() const;
  // Texture uploads of subtitle bitmaps so far (tests).
  uint64_t subtitle_uploads() const;
  // Subtitle textures created so far and the cue texture's width (tests).
  uint64_t subtitle_textures_made() const;
  uint32_t subtitle_cue_texture_width() const;
  // Cues are placed above this many pixels at the bottom (0 offscreen).
  void set_subtitle_bottom_reserve(uint32_t px) { subtitle_reserve_.store(px); }

  // Draws one frame into the ring and publishes it (see RenderOutcome).
  RenderOutcome render_frame(const RenderFrame& frame);
  // A decoder's frame: the HDR tonemap runs for the PQ transfer only.
  RenderOutcome render_frame(const decoders::DecodedVideoFrame& frame);

  const std::shared_ptr<OffscreenTarget>& ring() const { return offscreen_; }
  const RenderResources& resources() const { return *resources_; }
  PhysicalSize target_size() const;
  PhysicalSize frame_size() const;
  QuadVertices current_quad() const;  // read back from the vertex buffer
  // Blocks until every frame submitted so far has completed.
  void wait_idle() { submitter_->wait_idle(); }
  // GPU time of each drawn frame from timestamp queries, for benchmarks:
  // the CPU-frame upload copies and the rest (detection, draw) apart.
  struct GpuTimes {
    std::vector<double> upload_ms;
    std::vector<double> render_ms;
  };
  void enable_gpu_timing(bool on) { timing_.store(on); }
  GpuTimes take_gpu_times();

  // The detection state, copied back from the GPU after the work in flight.
  Result<DetectionBuf> read_detection();
  // The texture's pixels, RGBA8 rows, after the work in flight.
  Result<std::vector<uint8_t>> read_texture(const RingTexture& texture);

 private:
  struct Cells;
  VideoRenderer() = default;
  static rt::Task<void> command_task(std::shared_ptr<Cells> cells, rt::Receiver<VideoRendererCommand> rx);
  static void change_vertex_buffer(Cells& cells, PhysicalSize target, PhysicalSize frame, float v);

  GpuBufferPtr current_vertex_buffer() const;
  struct Planes;
  Result<Planes> prepare_planes(const RenderFrame& frame);
  struct EncodeInputs;
  Status encode_and_submit(EncodeInputs in);
  bool ensure_timestamps(CommandSlot& slot);
  void record_times(CommandSlot& slot);

  void drop_subtitles();

  GpuDevicePtr dev_;
  mutable std::mutex subtitle_m_;  // the overlay slot; taken before the overlay's locks
  std::shared_ptr<subtitle::SubtitleOverlay> overlay_;  // subtitle_m_
  std::shared_ptr<SubtitleGpu> subtitle_gpu_;     // subtitle_m_; null: composited on the CPU
  std::atomic<uint32_t> subtitle_reserve_{0};
  std::shared_ptr<GpuSubmitter> submitter_;
  std::unique_ptr<RenderResources> resources_;
  std::shared_ptr<OffscreenTarget> offscreen_;
  std::shared_ptr<Cells> cells_;
  std::optional<rt::Sender<VideoRendererCommand>> command_tx_;
  std::unique_ptr<UploadPool> uploads_;
  std::mutex params_m_;
  std::shared_ptr<const HdrTonemapParams> tonemap_params_;  // params_m_ (swapped whole)
  uint32_t failures_in_a_row_ = 0;                          // render path only
  std::atomic<bool> timing_{false};
  std::mutex times_m_;
  GpuTimes times_;  // times_m_
};

}  // namespace player::renderers
