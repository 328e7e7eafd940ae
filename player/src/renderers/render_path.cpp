// Drawing one frame: planes (upload or import), uniform, bind groups, ring
// slot, commands, submission, publication, release on completion.
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "renderers/video_frame.h"
#include "renderers/video_renderer.h"
#include "renderers/subtitle_gpu.h"
#include "utils/log.h"

namespace player::renderers {
namespace {

constexpr std::string_view kTarget = "player::renderers::video";
constexpr uint32_t kFailingAfter = 50;
// Frames submitted and not finished before the next one waits: the ring's
// depth. More would only queue upload memory behind a slow GPU.
constexpr uint64_t kMaxFramesInFlight = 3;

}  // namespace

// The frame's two plane views and what keeps them alive on the GPU.
struct VideoRenderer::Planes {
  // Borrowed handles: they come from `upload` for CPU frames and from `owned_views` for imported
  // ones, so destroying them through these two fields would free a view twice.
  VkImageView luma = VK_NULL_HANDLE;
  VkImageView chroma = VK_NULL_HANDLE;
  bool ten_bit = false;
  uint32_t width = 0;  // visible picture
  uint32_t height = 0;
  UploadSetPtr upload;                  // CPU frames
  std::shared_ptr<VideoFrame> imported;  // VA-API frames
  std::vector<VkImageView> owned_views;  // destroyed on completion
};

// Everything one frame's commands refer to, gathered so that encode_and_submit can move it whole
// into the completion callback and keep it alive until the GPU has finished. `subtitle_keep` is
// left empty by render_frame and filled while recording.
struct VideoRenderer::EncodeInputs {
  OffscreenTarget::Slot slot;
  CommandSlot* cmd;
  VkDescriptorSet texture_bind_group;
  VkPipeline pipeline;
  VkDescriptorSet detect_bind_group;  // or null
  GpuBufferPtr vertex_buffer;
  std::array<uint32_t, 2> workgroups;
  bool hdr;
  TonemapUniforms uniforms;
  Planes planes;
  std::shared_ptr<AVFrame> decoded;
  std::shared_ptr<void> subtitle_keep;  // the overlay's textures and staging of this frame
};

// CPU frames are uploaded and use the views of their upload set; VA-API frames are imported and
// get views made here. Planes does not destroy those views on its own: render_frame does so when
// it drops the frame before encoding, and the completion does so for a submitted frame.
Result<VideoRenderer::Planes> VideoRenderer::prepare_planes(const RenderFrame& rf) {
  const AVFrame& f = *rf.frame;
  Planes p;
  const auto crop_w = static_cast<uint32_t>(f.crop_left + f.crop_right);
  const auto crop_h = static_cast<uint32_t>(f.crop_top + f.crop_bottom);
  if (f.format != AV_PIX_FMT_VAAPI) {
    QM_TRY(p.upload, uploads_->upload(f));
    p.luma = p.upload->luma->view;
    p.chroma = p.upload->chroma->view;
    p.ten_bit = p.upload->ten_bit;
    // A crop that would leave nothing is ignored: a size of 1088 with 8 cropped gives 1080, but a
    // size of 8 with 8 cropped stays 8. The comparison also keeps the unsigned subtraction from
    // wrapping.
    p.width = static_cast<uint32_t>(f.width) > crop_w ? f.width - crop_w : f.width;
    p.height = static_cast<uint32_t>(f.height) > crop_h ? f.height - crop_h : f.height;
    return p;
  }
  QM_TRY(auto imported, VideoFrame::create(dev_, Backend::Vulkan, f));
  p.imported = std::move(imported);
  p.ten_bit = p.imported->format().p010;
  p.width = p.imported->width();
  p.height = p.imported->height();
  // Each plane gets a view in its own format, so the shaders see two ordinary textures: with the
  // P010 formats that check_export chooses, one 16-bit channel for luma and two for chroma.
  const VkFormat formats[2] = {p.imported->format().plane0, p.imported->format().plane1};
  const VkImageAspectFlagBits aspects[2] = {VK_IMAGE_ASPECT_PLANE_0_BIT, VK_IMAGE_ASPECT_PLANE_1_BIT};
  for (int i = 0; i < 2; ++i) {
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = p.imported->image();
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = formats[i];
    vi.subresourceRange = {static_cast<VkImageAspectFlags>(aspects[i]), 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (VkResult r = vkCreateImageView(dev_->device, &vi, nullptr, &view); r != VK_SUCCESS) {
      for (VkImageView v : p.owned_views) vkDestroyImageView(dev_->device, v, nullptr);
      return Err(vk_error("vkCreateImageView", r));
    }
    p.owned_views.push_back(view);
  }
  p.luma = p.owned_views[0];
  p.chroma = p.owned_views[1];
  return p;
}

RenderOutcome VideoRenderer::render_frame(const decoders::DecodedVideoFrame& frame) {
  return render_frame(RenderFrame{frame.frame, frame.colour.transfer == decoders::TransferFunction::Pq});
}

// Prepares one frame on the caller's thread and hands it to encode_and_submit. Drawn means the
// commands were queued, not that the GPU has finished. Only a failure to obtain planes, a missing
// frame included, adds to the failure streak; a frame dropped later leaves the streak as it was.
RenderOutcome VideoRenderer::render_frame(const RenderFrame& frame) {
  // 1. Planes: upload a CPU frame, import a hardware one.
  auto planes = frame.frame ? prepare_planes(frame) : Result<Planes>(Err(Error("no frame")));
  if (!planes) {
    QM_WARN(kTarget, "[renderer] HW frame import failed, dropping frame: {}", planes.error().full());
    // The equality below makes ImportFailing a one-time signal per streak: failures 1 to 49 give
    // ImportFailed, the 50th gives ImportFailing, and the 51st gives ImportFailed again.
    ++failures_in_a_row_;
    return failures_in_a_row_ == kFailingAfter ? RenderOutcome::ImportFailing : RenderOutcome::ImportFailed;
  }
  // HDR only for PQ: 10-bit SDR stays on the SDR pipeline.
  const bool hdr = planes->ten_bit && frame.pq;
  const uint32_t w = planes->width;
  const uint32_t h = planes->height;

  // 3. Uniform from a consistent snapshot of the parameters.
  std::shared_ptr<const HdrTonemapParams> params;
  {
    // Only the pointer is copied under the lock. The parameters are reached through a pointer to
    // const, so the uniform is computed from this copy without holding the lock, even if a new set
    // is installed meanwhile.
    std::lock_guard lock(params_m_);
    params = tonemap_params_;
  }
  const TonemapUniforms uniforms = tonemap_uniforms(*params, w, h);

  // 9. The ring slot (a pending size is applied here).
  auto slot = offscreen_->acquire();
  if (!slot) {
    for (VkImageView v : planes->owned_views) vkDestroyImageView(dev_->device, v, nullptr);
    return RenderOutcome::Dropped;
  }
  // Returns with at most two submissions unfinished, so this frame makes it three. Waiting before
  // begin() means no command slot is held in the meantime.
  submitter_->wait_in_flight_below(kMaxFramesInFlight);
  auto cmd = submitter_->begin();
  if (!cmd) {
    QM_ERROR(kTarget, "[renderer] {}", cmd.error().full());
    for (VkImageView v : planes->owned_views) vkDestroyImageView(dev_->device, v, nullptr);
    return RenderOutcome::Dropped;
  }

  // 4, 5. Bind groups, from the slot's own descriptor pool (reset with it).
  const RenderResources& res = *resources_;
  const auto allocate = [&](VkDescriptorSetLayout layout, const char* label) {
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = (*cmd)->descriptors;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    vkAllocateDescriptorSets(dev_->device, &ai, &set);
    set_label(*dev_, VK_OBJECT_TYPE_DESCRIPTOR_SET, reinterpret_cast<uint64_t>(set), label);
    return set;
  };
  const VkDescriptorImageInfo luma{VK_NULL_HANDLE, planes->luma, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo chroma{VK_NULL_HANDLE, planes->chroma, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo sampler{res.sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  const VkDescriptorBufferInfo uniform{res.hdr_tonemap_uniform->buffer, 0, VK_WHOLE_SIZE};
  const auto write = [](VkDescriptorSet set, uint32_t binding, VkDescriptorType type,
                        const VkDescriptorImageInfo* image, const VkDescriptorBufferInfo* buffer) {
    VkWriteDescriptorSet wr{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    wr.dstSet = set;
    wr.dstBinding = binding;
    wr.descriptorCount = 1;
    wr.descriptorType = type;
    wr.pImageInfo = image;
    wr.pBufferInfo = buffer;
    return wr;
  };
  VkDescriptorSet texture_set = allocate(res.texture_bind_group_layout, "texture_bind_group");
  std::vector<VkWriteDescriptorSet> writes = {
      write(texture_set, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &luma, nullptr),
      write(texture_set, 1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &chroma, nullptr),
      write(texture_set, 2, VK_DESCRIPTOR_TYPE_SAMPLER, &sampler, nullptr),
      write(texture_set, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &uniform)};
  VkDescriptorSet detect_set = VK_NULL_HANDLE;
  // The writes store pointers to the descriptor infos, so those locals have to live until
  // vkUpdateDescriptorSets below; this one is declared outside the block that fills it for that
  // reason.
  VkDescriptorBufferInfo detect_buf{};
  // A picture with a zero side has nothing to measure, so it gets no detection set and
  // encode_and_submit skips the compute passes, while the choice of the HDR pipeline still depends
  // on `hdr` alone.
  if (hdr && w != 0 && h != 0 && res.hdr_detect) {
    detect_set = allocate(res.hdr_detect->compute_layout, "hdr_detect_bind_group");
    detect_buf = {res.hdr_detect->buffer->buffer, 0, VK_WHOLE_SIZE};
    writes.push_back(write(detect_set, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &luma, nullptr));
    writes.push_back(write(detect_set, 1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &chroma, nullptr));
    writes.push_back(write(detect_set, 2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &uniform));
    writes.push_back(write(detect_set, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, nullptr, &detect_buf));
  }
  vkUpdateDescriptorSets(dev_->device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);

  // 6. The current quad; the frame keeps it until the GPU is done.
  GpuBufferPtr vertex_buffer = current_vertex_buffer();

  EncodeInputs in{std::move(*slot),
                  *cmd,
                  texture_set,
                  hdr ? res.hdr_render_pipeline : res.render_pipeline,
                  detect_set,
                  std::move(vertex_buffer),
                  accumulate_workgroups(w, h),
                  hdr,
                  uniforms,
                  std::move(*planes),
                  frame.frame};
  if (auto s = encode_and_submit(std::move(in)); !s) {
    QM_ERROR(kTarget, "[renderer] {}", s.error().full());
    return RenderOutcome::Dropped;
  }
  failures_in_a_row_ = 0;
  return RenderOutcome::Drawn;
}

// Records the frame in dependency order: plane contents, uniform, detection, subtitle copies, then
// the one render pass. Vulkan does not allow copies, dispatches or buffer updates inside a render
// pass, so they must stay ahead of it. `in` is taken by value because its contents finally move
// into the completion.
Status VideoRenderer::encode_and_submit(EncodeInputs in) {
  const RenderResources& res = *resources_;
  VkCommandBuffer cmd = in.cmd->cmd;
  // Read once, so switching timing on or off during the frame cannot leave the queries half
  // written or make the completion read ones that were not written. If the query pool cannot be
  // made, the frame is drawn untimed.
  const bool timed = timing_.load() && ensure_timestamps(*in.cmd);
  if (timed) {
    // The slot's pool is reused from frame to frame, and Vulkan requires a query to be reset
    // before it is written again.
    vkCmdResetQueryPool(cmd, in.cmd->timestamps, 0, 3);
    vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, in.cmd->timestamps, 0);
  }
  if (in.planes.upload) record_upload(cmd, *in.planes.upload);
  if (timed) vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, in.cmd->timestamps, 1);
  if (in.planes.imported) {
    const VkImageAspectFlags planes = VK_IMAGE_ASPECT_PLANE_0_BIT | VK_IMAGE_ASPECT_PLANE_1_BIT;
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = in.planes.imported->image();
    b.subresourceRange = {planes, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &b);
  }

  // The uniform is rewritten in this frame's commands, after the previous
  // frame's readers.
  VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  const VkPipelineStageFlags shaders = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  // The shaders of earlier frames only read the uniform, so this is a write after a read: waiting
  // for their stages is enough, and no source access has to be flushed.
  mb.srcAccessMask = 0;
  mb.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  vkCmdPipelineBarrier(cmd, shaders, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
  VkBuffer uniform = res.hdr_tonemap_uniform->buffer;
  // vkCmdUpdateBuffer copies the bytes into the command buffer while recording, so `in` can be
  // moved away later. The struct goes over as two 16-byte blocks, the second starting at `num_wg`.
  vkCmdUpdateBuffer(cmd, uniform, 0, 16, &in.uniforms);
  vkCmdUpdateBuffer(cmd, uniform, 16, 16, &in.uniforms.num_wg);
  mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_UNIFORM_READ_BIT;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, shaders, 0, 1, &mb, 0, nullptr, 0, nullptr);

  if (in.detect_bind_group != VK_NULL_HANDLE) {
    if (!res.hdr_detect) return Err(Error("detect bind group exists without resources"));
    const HdrDetect& d = *res.hdr_detect;
    // All three dispatches below are bound to the one detection buffer, so each step needs the
    // previous step's writes made visible; without the barriers the dispatches could overlap.
    const auto detect_barrier = [&](VkPipelineStageFlags src, VkAccessFlags src_access, VkPipelineStageFlags dst,
                                    VkAccessFlags dst_access) {
      VkBufferMemoryBarrier bb{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
      bb.srcAccessMask = src_access;
      bb.dstAccessMask = dst_access;
      bb.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      bb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      bb.buffer = d.buffer->buffer;
      bb.size = VK_WHOLE_SIZE;
      vkCmdPipelineBarrier(cmd, src, dst, 0, 0, nullptr, 1, &bb, 0, nullptr);
    };
    const VkAccessFlags rw = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    const VkPipelineStageFlags comp = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    // From the previous frame's detection and fragment reads.
    detect_barrier(comp | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, comp, rw);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d.pipeline_layout, 0, 1, &in.detect_bind_group, 0,
                            nullptr);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d.publish);
    vkCmdDispatch(cmd, 1, 1, 1);
    detect_barrier(comp, VK_ACCESS_SHADER_WRITE_BIT, comp, rw);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d.accumulate);
    vkCmdDispatch(cmd, in.workgroups[0], in.workgroups[1], 1);
    detect_barrier(comp, VK_ACCESS_SHADER_WRITE_BIT, comp, rw);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d.finalize);
    vkCmdDispatch(cmd, 1, 1, 1);
    // Hands finalize's writes to the HDR fragment shader, which is given the same buffer through
    // set 1 in this very frame.
    detect_barrier(comp, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
  }

  const GpuImage& target = *in.slot.texture->image;
  // Subtitles: copies before the pass, the draw inside it after the video.
  std::optional<SubtitleGpu::Prepared> subs;
  std::shared_ptr<SubtitleGpu> subs_gpu;
  if (auto ov = subtitle_overlay()) {
    {
      // The copied pointer keeps this object alive for both prepare() and draw_into(), even if
      // `subtitle_gpu_` is replaced between them.
      std::lock_guard lock(subtitle_m_);
      subs_gpu = subtitle_gpu_;
    }
    const PhysicalSize f = frame_size();
    const auto parent = subtitle::CueParent::fit(target.width, target.height, f.width, f.height,
                                                 subtitle_reserve_.load(), ov->anchor() != 0);
    if (subs_gpu) subs = subs_gpu->prepare(cmd, *ov, parent);
    // The copies recorded by prepare() run only after submission, so their textures and staging
    // have to survive with the frame's other inputs.
    if (subs) in.subtitle_keep = subs->keep;
  }
  const VkClearValue clear{{{0.0f, 0.0f, 0.0f, 1.0f}}};
  VkRenderPassBeginInfo rp{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  rp.renderPass = res.render_pass;
  rp.framebuffer = in.slot.texture->framebuffer;
  rp.renderArea = {{0, 0}, {target.width, target.height}};
  rp.clearValueCount = 1;
  rp.pClearValues = &clear;
  vkCmdBeginRenderPass(cmd, &rp, VK_SUBPASS_CONTENTS_INLINE);
  const VkViewport viewport{0, 0, static_cast<float>(target.width), static_cast<float>(target.height), 0, 1};
  const VkRect2D scissor{{0, 0}, {target.width, target.height}};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, in.pipeline);
  const bool hdr_sets = in.hdr && res.hdr_detect;
  const VkPipelineLayout layout = in.hdr ? res.hdr_pipeline_layout : res.pipeline_layout;
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &in.texture_bind_group, 0, nullptr);
  if (hdr_sets) {
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, 1, &res.hdr_detect->frag_bind_group, 0,
                            nullptr);
  }
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(cmd, 0, 1, &in.vertex_buffer->buffer, &offset);
  vkCmdDraw(cmd, 6, 1, 0, 0);
  if (subs) subs_gpu->draw_into(cmd, *subs);
  vkCmdEndRenderPass(cmd);
  if (timed) vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, in.cmd->timestamps, 2);

  // Publish once the frame is on the queue: at once when the window shares
  // it (queue order makes the picture complete before the window samples
  // it), after the fence when the window has its own queue.
  offscreen_->advance(in.slot);
  // The callbacks run on the submitter's threads and may outlive this renderer, so they capture
  // their own handles and only a weak reference to the renderer.
  auto offscreen = offscreen_;
  const bool after_fence = !dev_->shares_queue;
  auto slot = std::make_shared<OffscreenTarget::Slot>(in.slot);
  std::function<void()> after_submit;
  if (!after_fence) after_submit = [offscreen, slot] { offscreen->publish(*slot, false); };
  // std::function needs a copyable callable, and a shared pointer lets copies of the callback
  // share one set of resources. `in` is moved from after this line, which is why the slot was
  // copied above.
  auto keep = std::make_shared<EncodeInputs>(std::move(in));
  GpuDevicePtr dev = dev_;
  std::weak_ptr<VideoRenderer> self = weak_from_this();
  submitter_->submit(keep->cmd, std::move(after_submit), [offscreen, slot, after_fence, keep, dev, timed, self]() mutable {
    if (after_fence) offscreen->publish(*slot, false);
    // The query results belong to the command slot, which is recycled once this callback has run,
    // so they are read here. If the renderer is already gone, the sample is lost.
    if (timed) {
      if (auto r = self.lock()) r->record_times(*keep->cmd);
    }
    // The imported frame goes before the decoded frame, which returns the
    // VA surface to the decoder.
    for (VkImageView v : keep->planes.owned_views) vkDestroyImageView(dev->device, v, nullptr);
    keep->planes.imported.reset();
    keep->decoded.reset();
    keep.reset();
  });
  return ok_status();
}

// Makes the slot's query pool the first time timing needs it and keeps it for later frames. Its
// three queries mark the start, the end of the upload and the end of the pass.
bool VideoRenderer::ensure_timestamps(CommandSlot& slot) {
  if (slot.timestamps != VK_NULL_HANDLE) return true;
  VkQueryPoolCreateInfo ci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
  ci.queryCount = 3;
  return vkCreateQueryPool(dev_->device, &ci, nullptr, &slot.timestamps) == VK_SUCCESS;
}

void VideoRenderer::record_times(CommandSlot& slot) {
  uint64_t t[3] = {};
  // Without the WAIT flag the call returns VK_NOT_READY when a query has no result yet; that
  // sample is skipped instead of blocking the completion thread.
  if (vkGetQueryPoolResults(dev_->device, slot.timestamps, 0, 3, sizeof(t), t, sizeof(uint64_t),
                            VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
    return;
  }
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(dev_->physical, &props);
  const double ns = props.limits.timestampPeriod;
  std::lock_guard lock(times_m_);
  // timestampPeriod is the number of nanoseconds per tick: at 10 ns, 250000 ticks are 2500000 ns
  // or 2.5 ms. Both lists grow together under the lock, so equal indexes belong to the same frame.
  times_.upload_ms.push_back(static_cast<double>(t[1] - t[0]) * ns / 1e6);
  times_.render_ms.push_back(static_cast<double>(t[2] - t[1]) * ns / 1e6);
}

// Hands over the samples gathered so far and leaves an empty set behind, so each sample is
// reported once.
VideoRenderer::GpuTimes VideoRenderer::take_gpu_times() {
  std::lock_guard lock(times_m_);
  return std::exchange(times_, {});
}

}  // namespace player::renderers
