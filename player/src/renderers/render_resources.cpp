/*
 * Builds the long-lived Vulkan objects that drawing a video frame needs: layouts, shader modules,
 * pipelines, render pass, sampler, buffers and, on request, the compute stages of HDR detection.
 * build_render_resources runs a Builder that fills one RenderResources; a step that fails returns
 * early and leaves the cleanup of what exists to that object's destructor. The steps follow their
 * dependencies: layouts, modules and render pass come before the pipelines, and the detection
 * buffer before the set that points at it. Last of all the uniform and detection buffers are
 * zeroed on the GPU, and the call waits for that before returning.
 */
#include "renderers/render_resources.h"

#include <cstring>

namespace player::renderers {
namespace {

// Vulkan takes SPIR-V as 32-bit words, so the includes expand into uint32_t arrays, and sizeof at
// the call sites gives the size in bytes that module() expects.
const uint32_t kShaderVert[] =
#include "renderers/shader_vert.spv.inc"
    ;
const uint32_t kShaderFrag[] =
#include "renderers/shader_frag.spv.inc"
    ;
const uint32_t kShaderHdr[] =
#include "renderers/shader_hdr.spv.inc"
    ;
const uint32_t kDetectPublish[] =
#include "renderers/shader_hdr_detect_publish.spv.inc"
    ;
const uint32_t kDetectAccumulate[] =
#include "renderers/shader_hdr_detect_accumulate.spv.inc"
    ;
const uint32_t kDetectFinalize[] =
#include "renderers/shader_hdr_detect_finalize.spv.inc"
    ;

// Non-dispatchable handles are pointers on 64-bit targets and plain 64-bit integers on others;
// this cast compiles for both.
template <typename H>
uint64_t handle_of(H h) {
  return reinterpret_cast<uint64_t>(h);
}

// Builds into one RenderResources; each step labels what it makes.
struct Builder {
  RenderResources& r;
  VkDevice d;

  // Sets the debug name and also appends it to `labels`, which therefore lists names in creation
  // order. Steps whose helper function is given the text append it to the list only.
  void label(VkObjectType type, uint64_t handle, const std::string& text) {
    set_label(*r.dev, type, handle, text);
    r.labels.push_back(text);
  }

  // The module is recorded in `modules` before it is returned, because callers keep only the plain
  // handle; the destructor is what frees it.
  Result<VkShaderModule> module(const uint32_t* words, size_t bytes, const std::string& text) {
    QM_TRY(VkShaderModule m, create_shader_module(*r.dev, words, bytes, text));
    r.modules.push_back(m);
    r.labels.push_back(text);
    return m;
  }

  // Returns a plain handle without storing it, so the caller has to put it into a field the
  // destructor covers.
  Result<VkDescriptorSetLayout> set_layout(std::vector<VkDescriptorSetLayoutBinding> bindings,
                                           const std::string& text) {
    VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ci.bindingCount = static_cast<uint32_t>(bindings.size());
    ci.pBindings = bindings.data();
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    if (VkResult res = vkCreateDescriptorSetLayout(d, &ci, nullptr, &l); res != VK_SUCCESS) {
      return Err(vk_error("vkCreateDescriptorSetLayout", res));
    }
    label(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, handle_of(l), text);
    return l;
  }

  // A layout's position in `sets` becomes its set number: with the texture layout first and the
  // detection layout second, encode_and_submit binds them as sets 0 and 1.
  Result<VkPipelineLayout> pipeline_layout(std::vector<VkDescriptorSetLayout> sets, const std::string& text) {
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = static_cast<uint32_t>(sets.size());
    ci.pSetLayouts = sets.data();
    VkPipelineLayout l = VK_NULL_HANDLE;
    if (VkResult res = vkCreatePipelineLayout(d, &ci, nullptr, &l); res != VK_SUCCESS) {
      return Err(vk_error("vkCreatePipelineLayout", res));
    }
    label(VK_OBJECT_TYPE_PIPELINE_LAYOUT, handle_of(l), text);
    return l;
  }

  Status render_pass() {
    VkAttachmentDescription a{};
    a.format = r.output_format;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;  // cleared anyway
    // Leaving the image readable by shaders lets the window sample it without a layout transition
    // of its own.
    a.finalLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sp{};
    sp.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sp.colorAttachmentCount = 1;
    sp.pColorAttachments = &ref;
    // In: the window's earlier sampling of this image (write after read) and
    // the detection's writes before the HDR fragment reads. Out: the window
    // samples the picture after us on the same queue.
    VkSubpassDependency deps[2]{};
    deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    deps[0].dstSubpass = 0;
    deps[0].srcStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    // The earlier sampling is only a read, so naming its stage suffices; earlier colour writes
    // also need their access listed, or the new writes would not be ordered after them in memory.
    deps[0].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].srcSubpass = 0;
    deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[1].dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT;
    VkRenderPassCreateInfo ci{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    ci.attachmentCount = 1;
    ci.pAttachments = &a;
    ci.subpassCount = 1;
    ci.pSubpasses = &sp;
    ci.dependencyCount = 2;
    ci.pDependencies = deps;
    if (VkResult res = vkCreateRenderPass(d, &ci, nullptr, &r.render_pass); res != VK_SUCCESS) {
      return Err(vk_error("vkCreateRenderPass", res));
    }
    set_label(*r.dev, VK_OBJECT_TYPE_RENDER_PASS, handle_of(r.render_pass), "video render pass");
    return ok_status();
  }

  // Needs render_pass() to have run, since the pipeline is built against `r.render_pass` and can
  // only be used with a compatible pass.
  Result<VkPipeline> render_pipeline(VkPipelineLayout layout, VkShaderModule vs, VkShaderModule fs,
                                     const std::string& text) {
    // One vertex is three floats at offset 0 (12 bytes) followed by two floats at offset 12 (8
    // bytes), which gives the stride of 20. QuadVertices has to keep this layout.
    static constexpr VkVertexInputAttributeDescription kAttrs[2] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                                     {1, 0, VK_FORMAT_R32G32_SFLOAT, 12}};
    GraphicsPipelineDesc desc;
    desc.layout = layout;
    desc.render_pass = r.render_pass;
    desc.vertex = vs;
    desc.fragment = fs;
    desc.vertex_stride = 20;
    desc.attributes = kAttrs;
    QM_TRY(VkPipeline p, create_graphics_pipeline(*r.dev, desc, text));
    r.labels.push_back(text);
    return p;
  }

  Result<VkPipeline> compute_pipeline(VkPipelineLayout layout, VkShaderModule m, const std::string& text) {
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, m,
                "main", nullptr};
    ci.layout = layout;
    VkPipeline p = VK_NULL_HANDLE;
    if (VkResult res = vkCreateComputePipelines(d, VK_NULL_HANDLE, 1, &ci, nullptr, &p); res != VK_SUCCESS) {
      return Err(vk_error("vkCreateComputePipelines", res));
    }
    label(VK_OBJECT_TYPE_PIPELINE, handle_of(p), text);
    return p;
  }

  Status sampler() {
    QM_TRY(r.sampler, create_linear_sampler(*r.dev, "video sampler"));
    r.labels.push_back("video sampler");
    return ok_status();
  }

  // Makes the one descriptor set that lasts as long as the resources: the buffer it names stays
  // the same, so it is written once here instead of per frame from a command slot's pool.
  // `hdr_detect` has to be present with its buffer created before this runs.
  Status detect_frag_bind_group() {
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pci.maxSets = 1;
    pci.poolSizeCount = 1;
    pci.pPoolSizes = &size;
    if (VkResult res = vkCreateDescriptorPool(d, &pci, nullptr, &r.pool); res != VK_SUCCESS) {
      return Err(vk_error("vkCreateDescriptorPool", res));
    }
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = r.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &r.hdr_detect_frag_layout;
    auto& h = *r.hdr_detect;
    if (VkResult res = vkAllocateDescriptorSets(d, &ai, &h.frag_bind_group); res != VK_SUCCESS) {
      return Err(vk_error("vkAllocateDescriptorSets", res));
    }
    label(VK_OBJECT_TYPE_DESCRIPTOR_SET, handle_of(h.frag_bind_group), "hdr_detect_frag_bind_group");
    VkDescriptorBufferInfo bi{h.buffer->buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = h.frag_bind_group;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &bi;
    vkUpdateDescriptorSets(d, 1, &w, 0, nullptr);
    return ok_status();
  }
};

VkDescriptorSetLayoutBinding binding(uint32_t n, VkDescriptorType type, VkShaderStageFlags stages) {
  return VkDescriptorSetLayoutBinding{n, type, 1, stages, nullptr};
}

}  // namespace

// The buffer is created mapped, so the CPU fills it directly, without a staging copy or a
// submission.
Result<GpuBufferPtr> create_vertex_buffer(const GpuDevicePtr& dev, const QuadVertices& v) {
  QM_TRY(auto buf, create_buffer(dev, sizeof(v), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, true, "Vertex Buffer"));
  std::memcpy(buf->mapped, v.data(), sizeof(v));
  return buf;
}

// The GPU must have finished with these objects before this runs. Destroying a null handle is a
// no-op in Vulkan, so a set left partly built by a failed step can be torn down by the same code.
// Buffers are released by their own pointers.
RenderResources::~RenderResources() {
  if (!dev) return;
  VkDevice d = dev->device;
  if (hdr_detect) {
    vkDestroyPipeline(d, hdr_detect->publish, nullptr);
    vkDestroyPipeline(d, hdr_detect->accumulate, nullptr);
    vkDestroyPipeline(d, hdr_detect->finalize, nullptr);
    vkDestroyPipelineLayout(d, hdr_detect->pipeline_layout, nullptr);
    vkDestroyDescriptorSetLayout(d, hdr_detect->compute_layout, nullptr);
  }
  vkDestroyPipeline(d, render_pipeline, nullptr);
  vkDestroyPipeline(d, hdr_render_pipeline, nullptr);
  vkDestroyPipelineLayout(d, pipeline_layout, nullptr);
  vkDestroyPipelineLayout(d, hdr_pipeline_layout, nullptr);
  vkDestroyRenderPass(d, render_pass, nullptr);
  vkDestroyDescriptorSetLayout(d, texture_bind_group_layout, nullptr);
  // `hdr_detect->frag_layout` is a copy of this handle, so it is destroyed only here.
  vkDestroyDescriptorSetLayout(d, hdr_detect_frag_layout, nullptr);
  // Also frees the detection's fragment set, which was allocated from this pool.
  vkDestroyDescriptorPool(d, pool, nullptr);
  vkDestroySampler(d, sampler, nullptr);
  for (VkShaderModule m : modules) vkDestroyShaderModule(d, m, nullptr);
}

// Returns the error of the first step that fails. The final step blocks in run_blocking, so this
// must not be called on the submitter's own threads.
Result<std::unique_ptr<RenderResources>> build_render_resources(const std::shared_ptr<GpuSubmitter>& submitter,
                                                                VkFormat output_format, bool with_hdr) {
  auto res = std::make_unique<RenderResources>();
  res->dev = submitter->device();
  res->output_format = output_format;
  Builder b{*res, res->dev->device};
  constexpr auto kFrag = VK_SHADER_STAGE_FRAGMENT_BIT;
  constexpr auto kComp = VK_SHADER_STAGE_COMPUTE_BIT;

  // The binding numbers are a contract with the shaders and with render_frame: 0 luma, 1 chroma, 2
  // sampler, 3 uniform.
  QM_TRY(res->texture_bind_group_layout,
         b.set_layout({binding(0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kFrag),
                       binding(1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kFrag),
                       binding(2, VK_DESCRIPTOR_TYPE_SAMPLER, kFrag),
                       binding(3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kFrag)},
                      "texture_bind_group_layout"));
  // Built even without detection, because the HDR pipeline's layout refers to it either way.
  QM_TRY(res->hdr_detect_frag_layout,
         b.set_layout({binding(0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kFrag)}, "hdr_detect_frag_layout"));
  QM_TRY(VkShaderModule vert, b.module(kShaderVert, sizeof(kShaderVert), "shader.vert"));
  QM_TRY(VkShaderModule frag, b.module(kShaderFrag, sizeof(kShaderFrag), "shader.frag"));
  QM_TRY(VkShaderModule hdr, b.module(kShaderHdr, sizeof(kShaderHdr), "shader_hdr (P010)"));
  QM_TRY(res->pipeline_layout, b.pipeline_layout({res->texture_bind_group_layout}, "Pipeline Layout"));
  QM_TRY(res->hdr_pipeline_layout,
         b.pipeline_layout({res->texture_bind_group_layout, res->hdr_detect_frag_layout}, "Pipeline Layout (HDR)"));
  QM_TRY_STATUS(b.render_pass());
  QM_TRY(res->render_pipeline, b.render_pipeline(res->pipeline_layout, vert, frag, "Render Pipeline (SDR/NV12)"));
  QM_TRY(res->hdr_render_pipeline,
         b.render_pipeline(res->hdr_pipeline_layout, vert, hdr, "Render Pipeline (HDR/P010)"));
  QM_TRY(res->vertex_buffer, create_vertex_buffer(res->dev, kFullQuad));
  res->labels.push_back("Vertex Buffer");
  QM_TRY(res->hdr_tonemap_uniform,
         create_buffer(res->dev, sizeof(TonemapUniforms),
                       VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false,
                       "HDR Tonemap Uniform"));
  res->labels.push_back("HDR Tonemap Uniform");

  if (with_hdr) {
    // Created in place before its parts, so that the destructor finds whichever of them exist if a
    // later step fails.
    HdrDetect& h = res->hdr_detect.emplace();
    h.frag_layout = res->hdr_detect_frag_layout;
    // Transfer source and destination besides storage: zeroed at creation and
    // read back by the debug snapshot.
    QM_TRY(h.buffer, create_buffer(res->dev, sizeof(DetectionBuf),
                                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                       VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                   false, "HDR Detect Buffer"));
    res->labels.push_back("HDR Detect Buffer");
    QM_TRY_STATUS(b.detect_frag_bind_group());
    // Same order as render_frame writes the detection set: luma, chroma, uniform, then the
    // detection buffer.
    QM_TRY(h.compute_layout, b.set_layout({binding(0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kComp),
                                           binding(1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kComp),
                                           binding(2, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kComp),
                                           binding(3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kComp)},
                                          "hdr_detect_compute_layout"));
    // One layout for the three stages lets encode_and_submit bind the set once and switch only
    // pipelines between dispatches.
    QM_TRY(h.pipeline_layout, b.pipeline_layout({h.compute_layout}, "HDR Detect Pipeline Layout"));
    QM_TRY(VkShaderModule pub, b.module(kDetectPublish, sizeof(kDetectPublish), "shader_hdr_detect (P010)"));
    QM_TRY(VkShaderModule acc, b.module(kDetectAccumulate, sizeof(kDetectAccumulate), "shader_hdr_detect (P010)"));
    QM_TRY(VkShaderModule fin, b.module(kDetectFinalize, sizeof(kDetectFinalize), "shader_hdr_detect (P010)"));
    QM_TRY(h.publish, b.compute_pipeline(h.pipeline_layout, pub, "HDR Detect (publish)"));
    QM_TRY(h.accumulate, b.compute_pipeline(h.pipeline_layout, acc, "HDR Detect (accumulate)"));
    QM_TRY(h.finalize, b.compute_pipeline(h.pipeline_layout, fin, "HDR Detect (finalize)"));
  }
  QM_TRY_STATUS(b.sampler());

  VkBuffer uniform = res->hdr_tonemap_uniform->buffer;
  VkBuffer detect = res->hdr_detect ? res->hdr_detect->buffer->buffer : VK_NULL_HANDLE;
  // New buffer memory has undefined contents, and the first frame's detection would start from
  // whatever was there. Waiting here means the zeroes are in place before the caller receives the
  // resources.
  QM_TRY_STATUS(submitter->run_blocking([&](VkCommandBuffer cmd) {
    vkCmdFillBuffer(cmd, uniform, 0, VK_WHOLE_SIZE, 0);
    if (detect != VK_NULL_HANDLE) vkCmdFillBuffer(cmd, detect, 0, VK_WHOLE_SIZE, 0);
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // Covers whatever may touch the buffers first: the compute stages, the fragment shader, or the
    // first frame's own uniform update, which is another transfer write.
    mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_UNIFORM_READ_BIT |
                       VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                             VK_PIPELINE_STAGE_TRANSFER_BIT,
                         0, 1, &mb, 0, nullptr, 0, nullptr);
  }));
  return res;
}

}  // namespace player::renderers
