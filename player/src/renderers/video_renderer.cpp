/*
 * Sets up the offscreen video renderer and keeps its quad fitted to the window and the video. Size
 * changes travel through a channel to one task, which merges whatever is queued, updates the
 * shared sizes and swaps in a new vertex buffer; readers take copies under short shared locks. The
 * task owns the shared state jointly with the renderer but not the renderer itself, so it cannot
 * keep the renderer alive. The read-back methods block until the GPU has copied the data into
 * mapped memory.
 */
#include "renderers/video_renderer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "rt/join_handle.h"
#include "utils/log.h"

namespace player::renderers {
namespace {

constexpr std::string_view kTarget = "player::renderers::video";
constexpr size_t kCommandCapacity = 32;

// Checks optimal tiling only; support for linear tiling alone counts as missing.
bool sampled(VkPhysicalDevice pd, VkFormat f) {
  VkFormatProperties p{};
  vkGetPhysicalDeviceFormatProperties(pd, f, &p);
  return (p.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) != 0;
}

void warn_missing_features(const GpuDevice& dev) {
  std::vector<std::string_view> missing;
  // Both the one- and the two-channel format are needed, so lacking either reports the feature as
  // missing.
  if (!sampled(dev.physical, VK_FORMAT_R16_UNORM) || !sampled(dev.physical, VK_FORMAT_R16G16_UNORM)) {
    missing.push_back("TEXTURE_FORMAT_16BIT_NORM");
  }
  if (!sampled(dev.physical, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM)) missing.push_back("TEXTURE_FORMAT_NV12");
  if (!sampled(dev.physical, VK_FORMAT_G16_B16R16_2PLANE_420_UNORM)) missing.push_back("TEXTURE_FORMAT_P010");
  if (missing.empty()) return;
  QM_WARN(kTarget,
          "[offscreen] host device is missing {}; hardware-decoded frame import will fail — create the device with "
          "these features (see Player::new_offscreen docs)",
          fmt::join(missing, " | "));
}

}  // namespace

// State shared with the command task.
struct VideoRenderer::Cells {
  GpuDevicePtr dev;
  std::shared_ptr<OffscreenTarget> offscreen;
  mutable std::shared_mutex target_m;
  PhysicalSize target_size;  // target_m; written only by the command task
  mutable std::shared_mutex frame_m;
  PhysicalSize frame_size;  // frame_m; written only by the command task
  mutable std::shared_mutex vertex_m;
  GpuBufferPtr vertex_buffer;  // vertex_m
  float v_scale = 1.0f;        // never changed
};

// Keeps the last command of each kind. Resize 800x600, FrameSize 1920x1080, Resize 1024x768 gives
// a resize of 1024x768 and that frame size; a kind that did not occur stays empty.
CoalescedCommands coalesce_commands(std::span<const VideoRendererCommand> commands) {
  CoalescedCommands out;
  for (const auto& c : commands) {
    (c.kind == VideoRendererCommand::Kind::Resize ? out.resize : out.frame_size) = PhysicalSize{c.width, c.height};
  }
  return out;
}

// Scales the quad so the whole frame fits with its aspect ratio kept, leaving bars on one axis.
// The target must be non-zero, which the command task ensures; an empty frame gives nullopt.
std::optional<QuadVertices> fit_quad(PhysicalSize target, PhysicalSize frame, float v) {
  if (frame.width == 0 || frame.height == 0) return std::nullopt;
  const float fa = static_cast<float>(frame.width) / static_cast<float>(frame.height);
  const float ta = static_cast<float>(target.width) / static_cast<float>(target.height);
  float sx = 1.0f;
  float sy = 1.0f;
  if (fa > ta) {
    // The frame is wider than the target: full width, reduced height. A 1920x1080 frame in a
    // 1000x1000 target gives sy = 1 / 1.778 = 0.5625.
    sy = ta / fa;
  } else {
    sx = fa / ta;
  }
  // Two triangles of three vertices, each x, y, z and then two texture coordinates. The edge at
  // -sy samples row coordinate `v` and the edge at +sy samples 0, so v = 1 covers the full texture
  // height.
  return QuadVertices{-sx, -sy, 0, 0, v, sx, -sy, 0, 1, v, -sx, sy, 0, 0, 0,
                      -sx, sy,  0, 0, 0, sx, -sy, 0, 1, v, sx,  sy, 0, 1, 0};
}

// Halves each dimension and divides by 16, rounding up both times so edge pixels are covered. For
// 1920x1080 the halves are 960 and 540, giving 60 by 34 groups.
std::array<uint32_t, 2> accumulate_workgroups(uint32_t width, uint32_t height) {
  const auto count = [](uint32_t value) {
    // Rounds up without adding to `value` first, so the largest uint32_t cannot overflow.
    const uint32_t half = value - value / 2;
    return (half + 15) / 16;
  };
  return {count(width), count(height)};
}

TonemapUniforms tonemap_uniforms(const HdrTonemapParams& params, uint32_t width, uint32_t height) {
  const auto wg = accumulate_workgroups(width, height);
  // A peak of zero or less falls back to 100. The group count is the product of both axes, 60 * 34
  // = 2040 for 1920x1080.
  return TonemapUniforms{params.tone_param,
                         params.desat,
                         params.peak > 0.0f ? params.peak : 100.0f,
                         params.scene_threshold,
                         wg[0] * wg[1],
                         width,
                         height,
                         0};
}

Result<std::shared_ptr<VideoRenderer>> VideoRenderer::new_offscreen(GpuDevicePtr dev,
                                                                    boost::asio::any_io_executor executor,
                                                                    uint32_t width, uint32_t height) {
  warn_missing_features(*dev);
  std::shared_ptr<VideoRenderer> r(new VideoRenderer());
  r->dev_ = dev;
  QM_TRY(r->submitter_, GpuSubmitter::create(dev));
  QM_TRY(r->resources_, build_render_resources(r->submitter_, kOutputFormat, true));
  // Clamped here so the target size starts non-zero, as the aspect division in fit_quad() needs.
  const uint32_t w = std::max<uint32_t>(width, 1);
  const uint32_t h = std::max<uint32_t>(height, 1);
  QM_TRY(r->offscreen_, OffscreenTarget::create(r->submitter_, r->resources_->render_pass, w, h));
  r->uploads_ = std::make_unique<UploadPool>(dev);
  r->tonemap_params_ = std::make_shared<const HdrTonemapParams>();
  auto cells = std::make_shared<Cells>();
  cells->dev = dev;
  cells->offscreen = r->offscreen_;
  cells->target_size = {w, h};
  // Drawing has a valid quad from the start, before any frame size has arrived.
  cells->vertex_buffer = r->resources_->vertex_buffer;
  r->cells_ = cells;
  auto [tx, rx] = rt::channel<VideoRendererCommand>(kCommandCapacity);
  r->command_tx_.emplace(std::move(tx));
  rt::spawn(executor, command_task(std::move(cells), std::move(rx)), kTarget);
  return r;
}

VideoRenderer::~VideoRenderer() {
  command_tx_.reset();  // ends the command task
  // The GPU must be done before the resources below are released. The submitter is null when
  // creation failed at its first step.
  if (submitter_) submitter_->wait_idle();
  drop_subtitles();
  offscreen_.reset();
  cells_.reset();
  uploads_.reset();
  resources_.reset();
  submitter_.reset();  // joins its threads
}

rt::Task<void> VideoRenderer::command_task(std::shared_ptr<Cells> cells, rt::Receiver<VideoRendererCommand> rx) {
  for (;;) {
    // Sleeps until a command arrives; an empty result means the channel has closed and ends the
    // task.
    auto first = co_await rx.recv();
    if (!first) co_return;
    std::vector<VideoRendererCommand> batch{*first};
    while (auto more = rx.try_recv()) batch.push_back(*more);
    const auto todo = coalesce_commands(batch);
    // Frame size goes first, so a resize in the same batch fits the quad to the new frame size.
    if (todo.frame_size) {
      {
        std::unique_lock w(cells->frame_m);
        cells->frame_size = *todo.frame_size;
      }
      PhysicalSize target;
      {
        std::shared_lock t(cells->target_m);
        target = cells->target_size;
      }
      if (target.width != 0 && target.height != 0) {
        change_vertex_buffer(*cells, target, *todo.frame_size, cells->v_scale);
      }
    }
    // A zero resize is dropped and the previous target size stays in force.
    if (todo.resize && todo.resize->width != 0 && todo.resize->height != 0) {
      const PhysicalSize size = *todo.resize;
      QM_INFO(kTarget, "[renderer] resize {}x{}", size.width, size.height);
      {
        std::unique_lock t(cells->target_m);
        cells->target_size = size;
      }
      cells->offscreen->resize(size.width, size.height);
      // Holds frame_m while change_vertex_buffer() takes vertex_m; code that needs both must lock
      // in this order.
      std::shared_lock f(cells->frame_m);
      change_vertex_buffer(*cells, size, cells->frame_size, cells->v_scale);
    }
  }
}

void VideoRenderer::change_vertex_buffer(Cells& cells, PhysicalSize target, PhysicalSize frame, float v) {
  const auto quad = fit_quad(target, frame, v);
  // No frame size is known yet, so the current quad stays.
  if (!quad) return;
  auto buf = create_vertex_buffer(cells.dev, *quad);
  if (!buf) {
    QM_ERROR(kTarget, "[renderer] vertex buffer: {}", buf.error().full());
    // The old quad stays in use: the picture may be fitted wrongly, but drawing can go on.
    return;
  }
  // The old buffer lives on in the frames still using it.
  std::unique_lock w(cells.vertex_m);
  cells.vertex_buffer = std::move(*buf);
}

rt::Task<void> VideoRenderer::send_command(VideoRendererCommand command) {
  if (!command_tx_) co_return;
  // A local copy of the sender, so the send does not depend on the renderer's member while the
  // coroutine is suspended.
  auto tx = *command_tx_;
  const bool sent = co_await tx.send(command);
  (void)sent;  // a closed channel is ignored
}

// A plain function, not a coroutine: the overlay learns the size during the call, while the quad
// follows once the command task handles the command.
rt::Task<void> VideoRenderer::change_frame_size(uint32_t width, uint32_t height) {
  if (auto ov = subtitle_overlay()) ov->set_video_size(width, height);
  return send_command({VideoRendererCommand::Kind::FrameSize, width, height});
}

std::string VideoRenderer::debug_output() {
  const PhysicalSize t = target_size();
  return fmt::format("gpu Vulkan  surface {}x{} - -", t.width, t.height);
}

PhysicalSize VideoRenderer::target_size() const {
  std::shared_lock t(cells_->target_m);
  return cells_->target_size;
}

PhysicalSize VideoRenderer::frame_size() const {
  std::shared_lock f(cells_->frame_m);
  return cells_->frame_size;
}

GpuBufferPtr VideoRenderer::current_vertex_buffer() const {
  std::shared_lock v(cells_->vertex_m);
  return cells_->vertex_buffer;
}

QuadVertices VideoRenderer::current_quad() const {
  std::shared_lock v(cells_->vertex_m);
  QuadVertices q{};
  // Reads the mapped vertex memory under the lock, so the buffer cannot be replaced and freed
  // during the copy.
  std::memcpy(q.data(), cells_->vertex_buffer->mapped, sizeof(q));
  return q;
}

Result<DetectionBuf> VideoRenderer::read_detection() {
  if (!resources_->hdr_detect) return Err(Error("no HDR detection resources"));
  QM_TRY(auto staging, create_buffer(dev_, sizeof(DetectionBuf), VK_BUFFER_USAGE_TRANSFER_DST_BIT, true,
                                     "detection read-back"));
  VkBuffer src = resources_->hdr_detect->buffer->buffer;
  QM_TRY_STATUS(submitter_->run_blocking([&](VkCommandBuffer cmd) {
    // Makes the shader's writes visible to the copy; without it the copy could read stale values.
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
    const VkBufferCopy region{0, 0, sizeof(DetectionBuf)};
    vkCmdCopyBuffer(cmd, src, staging->buffer, 1, &region);
  }));
  DetectionBuf out{};
  // Valid only because run_blocking() has waited for the copy; the same wait lets `staging` be a
  // local.
  std::memcpy(&out, staging->mapped, sizeof(out));
  return out;
}

// Returns tightly packed rows of four bytes per pixel, 8,294,400 bytes for 1920x1080. The texture
// must be in its between-frames layout, shader-readable.
Result<std::vector<uint8_t>> VideoRenderer::read_texture(const RingTexture& texture) {
  const GpuImage& img = *texture.image;
  // Widened to 64 bits before multiplying, so large sizes do not overflow 32-bit arithmetic.
  const VkDeviceSize bytes = VkDeviceSize{img.width} * img.height * 4;
  QM_TRY(auto staging, create_buffer(dev_, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, "texture read-back"));
  QM_TRY_STATUS(submitter_->run_blocking([&](VkCommandBuffer cmd) {
    image_barrier(cmd, img.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {img.width, img.height, 1};
    vkCmdCopyImageToBuffer(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging->buffer, 1, &region);
    // Returns the image to the layout that sampling expects. The copy only read it, so there are
    // no writes to make visible.
    image_barrier(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0);
  }));
  std::vector<uint8_t> out(bytes);
  std::memcpy(out.data(), staging->mapped, bytes);
  return out;
}

}  // namespace player::renderers
