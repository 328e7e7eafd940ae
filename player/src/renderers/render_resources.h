// The GPU objects the player draws video with, built once per renderer:
// bind group layouts, shader modules, pipeline layouts and the two render
// pipelines (SDR from 8-bit planes, HDR tonemap from 16-bit planes), the
// quad's vertex buffer, the HDR tonemap uniform, the HDR peak/average
// detection (buffer, bind groups, three compute pipelines) and the sampler.
//
// Only the vertex buffer is ever replaced (by the renderer's vertex fit);
// everything else lives as long as the renderer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "renderers/gpu_submit.h"
#include "renderers/vk_util.h"

namespace player::renderers {

// The 32-byte uniform of the tonemap and the detection (std140 and std430
// agree for eight scalars).
struct TonemapUniforms {
  float tone_param;
  float desat;
  float peak;  // units of 100 nits
  float scene_threshold;
  uint32_t num_wg;
  uint32_t frame_w;
  uint32_t frame_h;
  uint32_t web_inverse;
};
static_assert(sizeof(TonemapUniforms) == 32);

// The 536-byte detection state (std430). Signals in nits as integers.
struct DetectionBuf {
  uint32_t avg_buf[64];
  uint32_t peak_buf[64];
  uint32_t max_total;
  uint32_t avg_total;
  uint32_t frame_idx;
  uint32_t scene_frame_num;
  float out_peak;     // units of 100 nits
  float out_average;  // units of 100 nits
};
static_assert(sizeof(DetectionBuf) == 536);

// Position (x, y, z) then texture coordinates (u, v), six vertices.
using QuadVertices = std::array<float, 30>;
inline constexpr QuadVertices kFullQuad = {-1, -1, 0, 0, 1, 1, -1, 0, 1, 1, -1, 1, 0, 0, 0,
                                           -1, 1,  0, 0, 0, 1, -1, 0, 1, 1, 1,  1, 0, 1, 0};

// A host-visible vertex buffer labelled "Vertex Buffer" holding `v`.
Result<GpuBufferPtr> create_vertex_buffer(const GpuDevicePtr& dev, const QuadVertices& v);

// The detection half, kept together.
struct HdrDetect {
  GpuBufferPtr buffer;                                       // "HDR Detect Buffer"
  VkDescriptorSet frag_bind_group = VK_NULL_HANDLE;          // "hdr_detect_frag_bind_group"
  VkDescriptorSetLayout compute_layout = VK_NULL_HANDLE;     // "hdr_detect_compute_layout"
  VkDescriptorSetLayout frag_layout = VK_NULL_HANDLE;        // "hdr_detect_frag_layout" (owned by RenderResources)
  VkPipeline publish = VK_NULL_HANDLE;                       // "HDR Detect (publish)"
  VkPipeline accumulate = VK_NULL_HANDLE;                    // "HDR Detect (accumulate)"
  VkPipeline finalize = VK_NULL_HANDLE;                      // "HDR Detect (finalize)"
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;         // "HDR Detect Pipeline Layout"
};

struct RenderResources {
  GpuDevicePtr dev;
  VkFormat output_format = VK_FORMAT_R8G8B8A8_UNORM;
  VkDescriptorSetLayout texture_bind_group_layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout hdr_detect_frag_layout = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;      // "Pipeline Layout"
  VkPipelineLayout hdr_pipeline_layout = VK_NULL_HANDLE;  // "Pipeline Layout (HDR)"
  // The render pass the pipelines are built for: one colour attachment in
  // the output format, cleared and stored, left SHADER_READ_ONLY_OPTIMAL.
  VkRenderPass render_pass = VK_NULL_HANDLE;
  VkPipeline render_pipeline = VK_NULL_HANDLE;      // "Render Pipeline (SDR/NV12)"
  VkPipeline hdr_render_pipeline = VK_NULL_HANDLE;  // "Render Pipeline (HDR/P010)"
  GpuBufferPtr vertex_buffer;                       // the initial full-output quad
  GpuBufferPtr hdr_tonemap_uniform;                 // "HDR Tonemap Uniform"
  std::optional<HdrDetect> hdr_detect;
  VkSampler sampler = VK_NULL_HANDLE;  // "video sampler"
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::vector<VkShaderModule> modules;
  std::vector<std::string> labels;  // every label given, in creation order

  RenderResources() = default;
  RenderResources(const RenderResources&) = delete;
  RenderResources& operator=(const RenderResources&) = delete;
  ~RenderResources();
};

// Builds every object above for `output_format`; the uniform and detection
// buffers are zeroed through `submitter` before this returns.
Result<std::unique_ptr<RenderResources>> build_render_resources(const std::shared_ptr<GpuSubmitter>& submitter,
                                                                VkFormat output_format, bool with_hdr);

}  // namespace player::renderers
