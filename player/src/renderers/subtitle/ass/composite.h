// The two forms an ASS frame leaves the renderer in: one 8-bit mask atlas with
// a triangle list (blended on the GPU), or one premultiplied RGBA picture
// composited on the CPU. Both are pure functions of the image list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "renderers/subtitle/ass/image.h"

namespace player::renderers::subtitle::ass {

struct Layers {
  std::vector<uint8_t> atlas;  // atlas_w × atlas_h coverage bytes
  std::vector<float> vertices;  // 6 vertices × 8 floats per packed image, image order
  int32_t bbox_x = 0, bbox_y = 0, bbox_w = 0, bbox_h = 0;  // clipped images' bounding box
  uint32_t atlas_w = 0, atlas_h = 0;  // each at most 2048
};

struct CompositedFrame {
  std::vector<uint8_t> rgba;  // width × height premultiplied RGBA, top row first
  int32_t x = 0, y = 0, width = 0, height = 0;
};

inline constexpr uint32_t kMaxAtlasSide = 2048;
inline constexpr int64_t kBandMinPixels = 262144;

// None when no image is visible or the images do not fit a 2048 × 2048 atlas.
std::optional<Layers> layers(std::span<const combine::Image> images, int32_t frame_w, int32_t frame_h);

// None when no image is visible. Pictures of at least 262,144 pixels are
// blended in row bands on the shared band pool (the caller takes a band too).
std::optional<CompositedFrame> composite(std::span<const combine::Image> images, int32_t frame_w, int32_t frame_h);
// The same with an explicit hardware thread count (0: unknown).
std::optional<CompositedFrame> composite_with_threads(std::span<const combine::Image> images, int32_t frame_w,
                                                      int32_t frame_h, unsigned threads);

// Blends every image into frame rows [y_start, y_end) and columns [x0, x1);
// `out` holds exactly those rows, pitch width × 4, width = x1 - x0.
void blend_rows(std::span<const combine::Image> images, int32_t x0, int32_t x1, int32_t y_start, int32_t y_end,
                int32_t width, uint8_t* out);

inline uint32_t div255(uint32_t t) { return (t + ((t + 127) >> 8) + 128) >> 8; }

// Hardware threads available to the process (sched_getaffinity); 0 unknown.
unsigned process_cpu_count();

}  // namespace player::renderers::subtitle::ass
