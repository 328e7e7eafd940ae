/*
 * Checks how an exported VAAPI surface is judged before its import into Vulkan, and who closes its
 * file descriptors. Memory files serve as the buffers; a valid NV12 export is built on them,
 * changed in one respect, and the plan or the exact error text is compared. A surface owns the
 * descriptors put into it, and closes them through close_fds or its destructor.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "renderers/prime_surface.h"
#include "renderers/video_vaapi.h"

namespace player::renderers {
namespace {

// The default size matches the object size that fill_nv12 declares. The descriptor belongs to the
// caller until it is put into a surface.
int memfd(size_t bytes = 4096) {
  int fd = memfd_create("prime-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
  return fd;
}

// F_GETFD only reads the descriptor's flags and fails on a closed number. It also succeeds when
// the number has been reused for another file.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A well-formed NV12 export of 64x32 in one object.
void fill_nv12(PrimeSurface& s, int fd) {
  // Luma takes 64 x 32 = 2048 bytes, so the chroma plane starts at 2048; its 16 rows of 64 bytes
  // end at 3072, inside the object's 4096.
  s.fourcc = make_fourcc('N', 'V', '1', '2');
  s.width = 64;
  s.height = 32;
  s.num_objects = 1;
  s.objects[0] = {fd, 4096, kDrmFormatModInvalid};
  s.num_layers = 1;
  s.layers[0].num_planes = 2;
  s.layers[0].object_index = {0, 0, 0, 0};
  s.layers[0].offset = {0, 2048, 0, 0};
  s.layers[0].pitch = {64, 64, 0, 0};
}

TEST(PrimeSurface, AcceptsNv12AndP010InOneObject) {
  PrimeSurface s;
  fill_nv12(s, memfd());
  auto plan = check_export(s);
  ASSERT_TRUE(plan.ok()) << plan.error().full();
  EXPECT_EQ(plan->format.image, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
  EXPECT_EQ(plan->format.plane1, VK_FORMAT_R8G8_UNORM);
  EXPECT_EQ(plan->planes[1].offset, 2048u);
  // Only the fourcc changes, so the 16-bit formats below follow from it alone.
  s.fourcc = make_fourcc('P', '0', '1', '0');
  plan = check_export(s);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->format.image, VK_FORMAT_G16_B16R16_2PLANE_420_UNORM);
  EXPECT_EQ(plan->format.plane0, VK_FORMAT_R16_UNORM);
  EXPECT_EQ(plan->format.plane1, VK_FORMAT_R16G16_UNORM);
}

TEST(PrimeSurface, RefusesBadExportsWithTheirTexts) {
  struct Case {
    const char* name;
    void (*mutate)(PrimeSurface&);
    const char* text;
  };
  // Each row spoils a fresh valid export in one place, so the text can only come from that change.
  // The numbers in the first text are the character codes of Y, U, Y and V. In the last row,
  // offset 4096 is the first byte past the object, the smallest offset that lies outside.
  const Case cases[] = {
      {"YUYV", [](PrimeSurface& s) { s.fourcc = make_fourcc('Y', 'U', 'Y', 'V'); },
       "unsupported VAAPI surface fourcc [89, 85, 89, 86] (only NV12 / P010 are mapped)"},
      {"2 layers of 1 plane",
       [](PrimeSurface& s) {
         s.num_layers = 2;
         s.layers[0].num_planes = 1;
         s.layers[1].num_planes = 1;
       },
       "VAAPI export has 2 layer(s) / 1 plane(s), expected 1 / 2"},
      {"bad object index", [](PrimeSurface& s) { s.layers[0].object_index = {3, 3, 0, 0}; },
       "VAAPI export puts the planes in separate objects (not supported)"},
      {"counts over 4", [](PrimeSurface& s) { s.num_objects = 9; },
       "VAAPI export has 9 object(s) and 1 layer(s), at most 4 each"},
      {"offset outside the object", [](PrimeSurface& s) { s.layers[0].offset[1] = 4096; },
       "VAAPI export plane 1 offset 4096 lies outside its object of 4096 bytes"},
  };
  for (const auto& c : cases) {
    PrimeSurface s;
    const int fd = memfd();
    fill_nv12(s, fd);
    c.mutate(s);
    auto plan = check_export(s);
    ASSERT_FALSE(plan.ok()) << c.name;
    EXPECT_EQ(plan.error().full(), c.text) << c.name;
    // One case set the count to 9; it is brought back to the limit of 4 before close_fds works on
    // the surface. A refused export still owns its descriptor, which the check after it confirms.
    s.num_objects = std::min<uint32_t>(s.num_objects, 4);
    s.close_fds();
    EXPECT_FALSE(is_open(fd)) << c.name;
  }
}

TEST(PrimeSurface, SeparateObjectsFailAndBothDescriptorsClose) {
  const int a = memfd();
  const int b = memfd();
  {
    // Nothing here calls close_fds: leaving the block runs the destructor, which has to close both
    // descriptors although the export was refused.
    PrimeSurface s;
    fill_nv12(s, a);
    s.num_objects = 2;
    s.objects[1] = {b, 4096, kDrmFormatModInvalid};
    s.layers[0].object_index = {0, 1, 0, 0};
    auto plan = check_export(s);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().full(), "VAAPI export puts the planes in separate objects (not supported)");
  }
  EXPECT_FALSE(is_open(a));
  EXPECT_FALSE(is_open(b));
}

TEST(PrimeSurface, SharedDescriptorClosedOnceAndTakenOnesLeftAlone) {
  const int fd = memfd();
  const int bystander = memfd();
  {
    PrimeSurface s;
    fill_nv12(s, fd);
    s.num_objects = 2;
    s.objects[1] = {fd, 4096, 0};  // the same number twice
    s.close_fds();
    // -1 marks an entry as no longer owned, which is what keeps a later close away from the
    // number.
    EXPECT_EQ(s.objects[0].fd, -1);
    EXPECT_EQ(s.objects[1].fd, -1);
    // A second close (the destructor) must not touch a number reused since.
    const int reused = memfd();
    // The kernel hands out the lowest free number, so the one just closed comes back. Without this
    // match the check after the block would prove nothing about reuse.
    EXPECT_EQ(reused, fd);
  }
  EXPECT_TRUE(is_open(fd)) << "closed a descriptor it no longer owned";
  EXPECT_TRUE(is_open(bystander));
  ::close(fd);
  ::close(bystander);
}

// An explicit modifier needs a valid modifier and both flags; each refusing row takes away one of
// the three. Modifier 0 is a real value, linear, and must not be read as "none".
TEST(PrimeSurface, ModifierChoice) {
  EXPECT_FALSE(use_explicit_modifier(kDrmFormatModInvalid, true, true));  // optimal tiling path
  EXPECT_FALSE(use_explicit_modifier(0, false, true));
  EXPECT_FALSE(use_explicit_modifier(0, true, false));
  EXPECT_TRUE(use_explicit_modifier(0, true, true));  // linear, importable
}

TEST(PrimeSurface, NoDmaBufImportBeforeAnyVulkanCall) {
  GpuDevice dev;                         // no handles at all: any Vulkan call would crash
  // A non-null handle gets past the "not a Vulkan backend" check, which the empty device at the
  // end runs into. It must never reach a Vulkan call.
  dev.device = reinterpret_cast<VkDevice>(uintptr_t{1});
  PrimeSurface s;
  const int fd = memfd();
  fill_nv12(s, fd);
  auto r = video_vaapi::create_vk_image_from_dma_fd(dev, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "device lacks DMA-BUF import");
  EXPECT_EQ(s.objects[0].fd, fd);  // still the export's to close
  // With both extensions listed the call gets as far as the export check, which refuses the
  // fourcc, again before Vulkan is used.
  dev.extensions = {"VK_KHR_external_memory_fd", "VK_EXT_external_memory_dma_buf"};
  s.fourcc = make_fourcc('Y', 'U', 'Y', 'V');
  r = video_vaapi::create_vk_image_from_dma_fd(dev, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "unsupported VAAPI surface fourcc [89, 85, 89, 86] (only NV12 / P010 are mapped)");
  GpuDevice none;
  EXPECT_EQ(video_vaapi::create_vk_image_from_dma_fd(none, s).error().full(), "device is not a Vulkan backend");
}

}  // namespace
}  // namespace player::renderers
