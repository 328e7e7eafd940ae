/*
 * Keeps the current subtitle bitmap in Vulkan textures and draws it as one textured quad or as a
 * list of mask vertices. prepare picks the bitmap under the overlay lock and records an upload
 * only when its serial differs from the one held; draw_into then binds and draws the result.
 * prepare has to be recorded outside a render pass, because it issues copies, and draw_into inside
 * one. Cues and masks each have their own texture and mutex, and textures are replaced only by
 * ones at least as large. The returned keep owns what the commands use, so it must live until the
 * GPU has finished them.
 */
#include "renderers/subtitle_gpu.h"

#include <algorithm>
#include <cstring>

#include "renderers/subtitle/ass/composite.h"
#include "renderers/subtitle/raster_worker.h"
#include "utils/log.h"

namespace player::renderers {

namespace {

// Stored as 32-bit words because Vulkan wants shader code aligned to four bytes; sizeof in create
// gives the length in bytes.
const uint32_t kCueVert[] =
#include "renderers/subtitle_cue_vert.spv.inc"
    ;
const uint32_t kCueFrag[] =
#include "renderers/subtitle_cue_frag.spv.inc"
    ;
const uint32_t kMaskVert[] =
#include "renderers/subtitle_mask_vert.spv.inc"
    ;
const uint32_t kMaskFrag[] =
#include "renderers/subtitle_mask_frag.spv.inc"
    ;

constexpr const char* kTarget = "player::renderers::subtitle";
// Each texture takes one set, and a replaced texture holds its set until the last frame using it
// lets go, so the pool must cover those as well. When it runs out make_set fails and the bitmap is
// not drawn.
constexpr uint32_t kMaxSets = 64;

uint32_t round_up(uint32_t v, uint32_t m) {
  // The sum is taken in 64 bits so that it cannot wrap. 257 rounded to 256 gives 512; a result
  // beyond 32 bits saturates.
  uint64_t r = (uint64_t(v) + m - 1) / m * m;
  return uint32_t(std::min<uint64_t>(r, UINT32_MAX));
}

template <class T>
uint64_t handle_of(T h) {
  // Non-dispatchable handles are pointers on 64-bit platforms and plain 64-bit integers elsewhere;
  // this cast accepts both.
  return reinterpret_cast<uint64_t>(h);
}

}  // namespace

// Owns one descriptor set and gives it back to the pool when the last holder drops it. That may
// happen on another thread than the one allocating, and Vulkan requires access to a pool to be
// serialised, hence the shared mutex.
struct SubtitleGpu::Set {
  GpuDevicePtr dev;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::shared_ptr<std::mutex> pool_m;
  VkDescriptorSet set = VK_NULL_HANDLE;
  ~Set() {
    if (set == VK_NULL_HANDLE) return;
    std::lock_guard lock(*pool_m);
    vkFreeDescriptorSets(dev->device, pool, 1, &set);
  }
};

// An image with the set that points at it, replaced as a unit. Members are destroyed in reverse
// order, so the set goes before the image it refers to.
struct SubtitleGpu::Tex {
  GpuImagePtr image;
  std::shared_ptr<Set> set;
  uint32_t width = 0, height = 0;  // texture size
  uint64_t serial = 0;             // 0: nothing uploaded
  // The part of the texture the current bitmap fills; texture coordinates are scaled by it.
  uint32_t content_w = 0, content_h = 0;
  bool sampled = false;  // left SHADER_READ_ONLY_OPTIMAL
  GpuBufferPtr vertices;  // masks only
  uint64_t vertex_capacity = 0;
  uint32_t vertex_count = 0;
};

// On an early error return the half-built object is destroyed by ~SubtitleGpu, which skips handles
// that are still null.
Result<std::unique_ptr<SubtitleGpu>> SubtitleGpu::create(GpuDevicePtr dev, VkRenderPass render_pass) {
  std::unique_ptr<SubtitleGpu> g(new SubtitleGpu());
  g->dev_ = dev;
  VkDevice d = dev->device;

  VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo lci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  lci.bindingCount = 1;
  lci.pBindings = &b;
  if (VkResult r = vkCreateDescriptorSetLayout(d, &lci, nullptr, &g->set_layout_); r != VK_SUCCESS)
    return Err(vk_error("vkCreateDescriptorSetLayout", r));
  set_label(*dev, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, handle_of(g->set_layout_), "subtitle_bind_layout");

  // The 32 bytes are what draw_into pushes from the quad; size and stage must match that call.
  VkPushConstantRange pc{VK_SHADER_STAGE_VERTEX_BIT, 0, 32};
  VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &g->set_layout_;
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &pc;
  if (VkResult r = vkCreatePipelineLayout(d, &pli, nullptr, &g->layout_); r != VK_SUCCESS)
    return Err(vk_error("vkCreatePipelineLayout", r));
  set_label(*dev, VK_OBJECT_TYPE_PIPELINE_LAYOUT, handle_of(g->layout_), "subtitle_pipeline_layout");

  // The order matters: modules 0 and 1 make the cue pipeline, 2 and 3 the mask pipeline.
  const std::pair<const uint32_t*, size_t> code[4] = {
      {kCueVert, sizeof(kCueVert)}, {kCueFrag, sizeof(kCueFrag)}, {kMaskVert, sizeof(kMaskVert)}, {kMaskFrag, sizeof(kMaskFrag)}};
  for (int i = 0; i < 4; ++i) {
    QM_TRY(g->modules_[i], create_shader_module(*dev, code[i].first, code[i].second, "subtitle_shader"));
  }

  // Cues draw one textured quad the vertex shader makes; masks come as
  // vertices: position, texture position, colour.
  static constexpr VkVertexInputAttributeDescription kMaskAttrs[3] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, 0}, {1, 0, VK_FORMAT_R32G32_SFLOAT, 8}, {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}};
  GraphicsPipelineDesc desc;
  desc.layout = g->layout_;
  desc.render_pass = render_pass;
  desc.blend_over = true;
  desc.vertex = g->modules_[0];
  desc.fragment = g->modules_[1];
  QM_TRY(g->cue_pipeline_, create_graphics_pipeline(*dev, desc, "subtitle_pipeline"));
  desc.vertex = g->modules_[2];
  desc.fragment = g->modules_[3];
  // Eight floats per vertex: two for position, two for texture position, four for colour.
  // prepare_mask divides by the same eight to count vertices.
  desc.vertex_stride = 32;
  desc.attributes = kMaskAttrs;
  QM_TRY(g->mask_pipeline_, create_graphics_pipeline(*dev, desc, "subtitle_mask_pipeline"));

  QM_TRY(g->sampler_, create_linear_sampler(*dev, "subtitle_sampler"));

  VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxSets};
  VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Without this flag ~Set could not free a single set.
  pci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  pci.maxSets = kMaxSets;
  pci.poolSizeCount = 1;
  pci.pPoolSizes = &ps;
  if (VkResult r = vkCreateDescriptorPool(d, &pci, nullptr, &g->pool_); r != VK_SUCCESS)
    return Err(vk_error("vkCreateDescriptorPool", r));
  return g;
}

SubtitleGpu::~SubtitleGpu() {
  // Frames holding sets keep the pool's mutex alive, not the pool: the
  // renderer waits for its frames before it drops us.
  cue_.reset();
  // Both textures go before the pool, because ~Set hands its set back to it.
  masks_.reset();
  VkDevice d = dev_ ? dev_->device : VK_NULL_HANDLE;
  if (!d) return;
  if (pool_) vkDestroyDescriptorPool(d, pool_, nullptr);
  if (sampler_) vkDestroySampler(d, sampler_, nullptr);
  if (cue_pipeline_) vkDestroyPipeline(d, cue_pipeline_, nullptr);
  if (mask_pipeline_) vkDestroyPipeline(d, mask_pipeline_, nullptr);
  for (VkShaderModule m : modules_)
    if (m) vkDestroyShaderModule(d, m, nullptr);
  if (layout_) vkDestroyPipelineLayout(d, layout_, nullptr);
  if (set_layout_) vkDestroyDescriptorSetLayout(d, set_layout_, nullptr);
}

uint32_t SubtitleGpu::cue_texture_width() const {
  // The const_cast is there to lock the mutex from a const method; nothing else is changed.
  auto* self = const_cast<SubtitleGpu*>(this);
  std::lock_guard lock(self->cue_m_);
  return cue_ ? cue_->width : 0;
}

Result<std::shared_ptr<SubtitleGpu::Set>> SubtitleGpu::make_set(VkImageView view) {
  auto s = std::make_shared<Set>();
  s->dev = dev_;
  s->pool = pool_;
  s->pool_m = pool_m_;
  {
    std::lock_guard lock(*pool_m_);
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = pool_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &set_layout_;
    if (VkResult r = vkAllocateDescriptorSets(dev_->device, &ai, &s->set); r != VK_SUCCESS) {
      // Makes ~Set do nothing for a set that was not allocated.
      s->set = VK_NULL_HANDLE;
      return Err(vk_error("vkAllocateDescriptorSets", r));
    }
  }
  // The layout must be the one the image has when it is drawn; both uploads end by moving the
  // image into it.
  VkDescriptorImageInfo ii{sampler_, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = s->set;
  w.dstBinding = 0;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &ii;
  // Written once, before a command buffer uses the set. A new texture gets a new set, so one that
  // is still in use by the GPU is not rewritten.
  vkUpdateDescriptorSets(dev_->device, 1, &w, 0, nullptr);
  return s;
}

// Chooses the bitmap for the current time, brings it onto the GPU and works out where it goes.
// Returns nothing when there is nothing to draw or a step failed; the caller then skips the
// subtitle for this frame.
std::optional<SubtitleGpu::Prepared> SubtitleGpu::prepare(VkCommandBuffer cmd, subtitle::SubtitleOverlay& overlay,
                                                          const subtitle::CueParent& parent) {
  if (parent.surface_width == 0 || parent.surface_height == 0) return std::nullopt;
  const auto sizes = parent.sizes();
  auto& shared = *overlay.shared();
  // Without a worker thread the baking happens here. It comes before the lock below because
  // choosing and filing a job take the overlay lock themselves.
  if (!overlay.has_worker()) subtitle::bake_inline(shared);
  subtitle::BitmapPtr bitmap;
  bool changed;
  {
    std::lock_guard lock(shared.m);
    auto& in = shared.inner;
    changed = in.note_target(sizes.target_width, sizes.target_height, sizes.cue_height);
    // note_picture stands first so that it runs even when changed is already true; the other way
    // round, || would skip it.
    changed = in.note_picture(sizes.picture_width, sizes.picture_height) || changed;
    // The shared pointer keeps the bitmap alive after the lock is released, even if the overlay
    // drops it.
    bitmap = in.shown_bitmap(in.pts_ms, sizes.target_width);
  }
  // Signalled after the lock is released, so a woken worker does not at once block on it. New
  // sizes may call for new bitmaps.
  if (changed) shared.cv.notify_one();
  if (!bitmap || bitmap->width == 0 || bitmap->height == 0) return std::nullopt;

  const uint32_t L = dev_->max_texture_2d;
  const bool mask = bitmap->layers != nullptr;
  // For masks the atlas must fit the texture, not the picture the masks make up.
  uint32_t need_w = mask ? bitmap->layers->atlas_w : bitmap->width;
  uint32_t need_h = mask ? bitmap->layers->atlas_h : bitmap->height;
  // Equality is refused too, because a cue needs one spare column and row in its texture.
  if (need_w >= L || need_h >= L) {
    // exchange returns the former value, so the warning appears once per object and not on every
    // frame.
    if (!oversize_logged_.exchange(true))
      QM_WARN(kTarget, "[subs] subtitle bitmap {}x{} does not fit a {} texture; not drawn", need_w, need_h, L);
    return std::nullopt;
  }
  auto p = mask ? prepare_mask(cmd, bitmap) : prepare_cue(cmd, bitmap);
  if (!p) return std::nullopt;
  const auto tl = subtitle::place_bitmap(parent, *bitmap);
  // The prepare functions leave the used fraction of the texture in these two slots. It has to be
  // read before quad_uniform replaces the whole quad.
  const float us = p->quad[4], vs = p->quad[5];
  p->quad = subtitle::quad_uniform(parent, *bitmap, tl, us, vs);
  return p;
}

// Uploads a finished picture if it is not already in the texture, and describes the draw. Across
// frames that show the same bitmap only the references in keep are renewed.
std::optional<SubtitleGpu::Prepared> SubtitleGpu::prepare_cue(VkCommandBuffer cmd, const subtitle::BitmapPtr& b) {
  std::lock_guard lock(cue_m_);
  const uint32_t L = dev_->max_texture_2d;
  const uint32_t bw = b->width, bh = b->height;
  struct Keep {
    std::shared_ptr<Tex> tex;
    GpuBufferPtr staging;
    subtitle::BitmapPtr bitmap;
  };
  auto keep = std::make_shared<Keep>();
  keep->bitmap = b;
  if (!cue_ || cue_->serial != b->serial) {
    // The memcpy below trusts width and height, so a buffer too short for them is refused first.
    if (b->rgba.size() < size_t(bw) * bh * 4) return std::nullopt;
    // Strictly larger, so that the transparent column and row always fit beside the bitmap.
    if (!(cue_ && cue_->width > bw && cue_->height > bh)) {
      // Growing in steps, and not below the former size, avoids a new texture for each slightly
      // larger cue. A 514x1024 bitmap gets 768x1088. The limit L still leaves the spare column and
      // row, because prepare lets through only sizes below it.
      uint32_t w = std::min(round_up(std::max(bw + 1, cue_ ? cue_->width : 0), 256), L);
      uint32_t h = std::min(round_up(std::max(bh + 1, cue_ ? cue_->height : 0), 64), L);
      auto img = create_image(dev_, VK_FORMAT_R8G8B8A8_UNORM, w, h,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, "subtitle_cue_texture");
      if (!img) {
        QM_WARN(kTarget, "[subs] cue texture: {}", img.error().full());
        return std::nullopt;
      }
      auto set = make_set((*img)->view);
      if (!set) {
        QM_WARN(kTarget, "[subs] cue bind group: {}", set.error().full());
        return std::nullopt;
      }
      auto t = std::make_shared<Tex>();
      t->image = std::move(*img);
      t->set = std::move(*set);
      t->width = w;
      t->height = h;
      // Replaced only once the image and its set both exist, so a failure leaves the former
      // texture usable. Frames still drawing the old one hold it through their keep.
      cue_ = std::move(t);
      textures_made_.fetch_add(1);
    }
    // The bitmap, then a transparent column right of it and row below it, so
    // texels of an earlier, larger bitmap never bleed in through filtering.
    const VkDeviceSize main = VkDeviceSize(bw) * bh * 4;
    // One run of zeros serves both clears: the column needs bh + 1 texels and the row bw. For
    // 514x1024 that is 1025 texels, or 4100 bytes.
    const VkDeviceSize zeros = VkDeviceSize(std::max(bw, bh)) * 4 + 4;
    auto staging = create_buffer(dev_, main + zeros, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, "subtitle_cue_staging");
    if (!staging) {
      QM_WARN(kTarget, "[subs] cue staging: {}", staging.error().full());
      return std::nullopt;
    }
    auto* dst = static_cast<uint8_t*>((*staging)->mapped);
    std::memcpy(dst, b->rgba.data(), main);
    std::memset(dst + main, 0, zeros);
    Tex& t = *cue_;
    // A new image starts from UNDEFINED because it has no contents to keep. A used one must first
    // wait for fragment shaders of earlier frames; those only read, so waiting is enough and no
    // source access mask is needed.
    image_barrier(cmd, t.image->image, t.sampled ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    // Zeroed row length and image height tell Vulkan that the texels are tightly packed, as they
    // are in the staging buffer.
    VkBufferImageCopy regions[3]{};
    regions[0].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    regions[0].imageExtent = {bw, bh, 1};
    uint32_t n = 1;
    if (bw < t.width) {
      regions[n] = regions[0];
      regions[n].bufferOffset = main;
      regions[n].imageOffset = {int32_t(bw), 0, 0};
      // One texel taller than the bitmap, so the corner where column and row meet is cleared too.
      regions[n].imageExtent = {1, std::min(bh + 1, t.height), 1};
      ++n;
    }
    if (bh < t.height) {
      regions[n] = regions[0];
      regions[n].bufferOffset = main;
      regions[n].imageOffset = {0, int32_t(bh), 0};
      regions[n].imageExtent = {bw, 1, 1};
      ++n;
    }
    vkCmdCopyBufferToImage(cmd, (*staging)->buffer, t.image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, n, regions);
    // Makes the copied texels visible to the fragment shader before the draw samples them.
    image_barrier(cmd, t.image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_ACCESS_SHADER_READ_BIT);
    t.sampled = true;
    // Marked as uploaded when the copy is recorded, not when it has run. The command buffer
    // therefore has to be submitted, and ahead of later ones that skip the upload.
    t.serial = b->serial;
    t.content_w = bw;
    t.content_h = bh;
    // The GPU reads the staging buffer after this function returns, so the frame has to own it.
    keep->staging = std::move(*staging);
    uploads_.fetch_add(1);
  }
  // Held even when nothing was uploaded, since a later call may replace cue_ while this frame is
  // still being drawn.
  keep->tex = cue_;
  Prepared p;
  p.kind = Prepared::Kind::Cue;
  p.set = cue_->set->set;
  p.vertex_count = 6;
  // A bitmap 514 wide in a texture of 768 uses about 0.669 of it; sampling past that would show
  // unused texels.
  p.quad[4] = float(cue_->content_w) / float(cue_->width);
  p.quad[5] = float(cue_->content_h) / float(cue_->height);
  p.keep = keep;
  return p;
}

// The mask counterpart of prepare_cue: a one-channel atlas plus a vertex buffer, uploaded together
// under one serial so that the vertices match the atlas they point into.
std::optional<SubtitleGpu::Prepared> SubtitleGpu::prepare_mask(VkCommandBuffer cmd, const subtitle::BitmapPtr& b) {
  std::lock_guard lock(masks_m_);
  const auto& l = *b->layers;
  const uint32_t L = dev_->max_texture_2d;
  const size_t n = l.vertices.size();
  // Fewer than eight numbers do not make one vertex. The atlas size is checked here because the
  // copy below relies on it.
  if (n < 8 || l.atlas_w == 0 || l.atlas_h == 0 || l.atlas.size() < size_t(l.atlas_w) * l.atlas_h) return std::nullopt;
  struct Keep {
    std::shared_ptr<Tex> tex;
    GpuBufferPtr staging;
    subtitle::BitmapPtr bitmap;
  };
  auto keep = std::make_shared<Keep>();
  keep->bitmap = b;
  const uint64_t vbytes = uint64_t(n) * 4;
  if (!masks_ || masks_->serial != b->serial) {
    // Image and vertex buffer are replaced together as soon as either is too small, so one Tex
    // holds a matching pair.
    if (!(masks_ && masks_->width >= l.atlas_w && masks_->height >= l.atlas_h && masks_->vertex_capacity >= vbytes + 64)) {
      uint32_t w = std::min(round_up(std::max(l.atlas_w, masks_ ? masks_->width : 0), 256), L);
      uint32_t h = std::min(round_up(std::max(l.atlas_h, masks_ ? masks_->height : 0), 64), L);
      // Doubled until the data and 64 spare bytes fit, and not below the former capacity: 5000
      // bytes of vertices need 5064 and get 8192.
      uint64_t cap = 4096;
      while (cap < std::max<uint64_t>(vbytes + 64, masks_ ? masks_->vertex_capacity : 0)) cap *= 2;
      auto img = create_image(dev_, VK_FORMAT_R8_UNORM, w, h, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                              "subtitle_mask_atlas");
      auto vb = create_buffer(dev_, cap, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false,
                              "subtitle_mask_vertices");
      // If only one of the two was made, it is released on return and the former pair stays in
      // place.
      if (!img || !vb) {
        QM_WARN(kTarget, "[subs] mask atlas: {}", !img ? img.error().full() : vb.error().full());
        return std::nullopt;
      }
      auto set = make_set((*img)->view);
      if (!set) return std::nullopt;
      auto t = std::make_shared<Tex>();
      t->image = std::move(*img);
      t->set = std::move(*set);
      t->width = w;
      t->height = h;
      t->vertices = std::move(*vb);
      t->vertex_capacity = cap;
      masks_ = std::move(t);
      textures_made_.fetch_add(1);
    }
    const VkDeviceSize abytes = VkDeviceSize(l.atlas_w) * l.atlas_h;
    // Atlas and vertices share one staging buffer, with the vertices starting at the next multiple
    // of 16: an atlas of 700 bytes puts them at 704.
    const VkDeviceSize voff = (abytes + 15) / 16 * 16;
    auto staging = create_buffer(dev_, voff + vbytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, "subtitle_mask_staging");
    if (!staging) return std::nullopt;
    auto* dst = static_cast<uint8_t*>((*staging)->mapped);
    std::memcpy(dst, l.atlas.data(), abytes);
    std::memcpy(dst + voff, l.vertices.data(), vbytes);
    Tex& t = *masks_;
    image_barrier(cmd, t.image->image, t.sampled ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    // The vertex buffer is reused across frames, so the copy must wait until earlier draws have
    // fetched their vertices. As with the image, they only read, so the source access mask is 0.
    VkBufferMemoryBarrier before{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    before.srcAccessMask = 0;
    before.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    before.srcQueueFamilyIndex = before.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    before.buffer = t.vertices->buffer;
    before.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 1,
                         &before, 0, nullptr);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {l.atlas_w, l.atlas_h, 1};
    vkCmdCopyBufferToImage(cmd, (*staging)->buffer, t.image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Only the new vertices are copied. Older data behind them stays in the buffer but is not
    // drawn, because vertex_count ends before it.
    VkBufferCopy vc{voff, 0, vbytes};
    vkCmdCopyBuffer(cmd, (*staging)->buffer, t.vertices->buffer, 1, &vc);
    image_barrier(cmd, t.image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                  VK_ACCESS_SHADER_READ_BIT);
    // The reverse dependency: the copied vertices must be visible to vertex fetching before the
    // draw starts. Buffer and range are taken over from the first barrier.
    VkBufferMemoryBarrier after = before;
    after.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    after.dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 0, nullptr, 1,
                         &after, 0, nullptr);
    t.sampled = true;
    t.serial = b->serial;
    t.content_w = l.atlas_w;
    t.content_h = l.atlas_h;
    // A trailing group of fewer than eight numbers is dropped; 48 numbers give six vertices.
    t.vertex_count = uint32_t(n / 8);
    keep->staging = std::move(*staging);
    uploads_.fetch_add(1);
  }
  keep->tex = masks_;
  Prepared p;
  p.kind = Prepared::Kind::Mask;
  p.set = masks_->set->set;
  p.vertex_count = masks_->vertex_count;
  p.vertices = masks_->vertices->buffer;
  // The atlas may fill only part of a texture kept from a larger one, so masks need the same
  // fraction as cues.
  p.quad[4] = float(masks_->content_w) / float(masks_->width);
  p.quad[5] = float(masks_->content_h) / float(masks_->height);
  p.keep = keep;
  return p;
}

// Records the draw for a result of prepare. The render pass must be compatible with the one given
// to create, and p.keep must stay alive until the commands have run.
void SubtitleGpu::draw_into(VkCommandBuffer cmd, const Prepared& p) {
  const bool mask = p.kind == Prepared::Kind::Mask;
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, mask ? mask_pipeline_ : cue_pipeline_);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &p.set, 0, nullptr);
  // Both pipelines share one layout, so the same set binding and push constants serve either kind.
  vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, 32, p.quad.data());
  if (mask) {
    VkDeviceSize off = 0;
    // Only masks read a vertex buffer; for a cue the vertex shader makes the quad's six vertices
    // itself.
    vkCmdBindVertexBuffers(cmd, 0, 1, &p.vertices, &off);
  }
  vkCmdDraw(cmd, p.vertex_count, 1, 0, 0);
}

}  // namespace player::renderers
