// Decoding of the pictures the service sends: PNG, JPEG or WebP, recognised
// from the content (never from the name), within caps that keep a hostile
// body from exhausting memory, into shared RGBA8 pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace image_cache {

inline constexpr std::string_view kTarget = "quellmont_desktop::image_cache";
// Outside input caps: a body past this is not a picture, and a picture
// whose header announces more pixels or a side longer is refused before any
// pixel buffer is allocated.
inline constexpr std::uint64_t kMaxBodyBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxPixels = 36ull << 20;  // 144 MiB of RGBA
inline constexpr std::uint32_t kMaxSide = 16384;

// Read-only bytes kept alive by whatever holds their storage (the decoder's
// own picture, or a vector of their own), so a decode hands its buffer over
// without a copy.
class Pixels {
 public:
  Pixels(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> storage);
  explicit Pixels(std::vector<std::uint8_t> bytes);
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;
  ~Pixels();
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }

 private:
  std::shared_ptr<const void> storage_;
  std::span<const std::uint8_t> bytes_;
};

// The bytes of every picture decoded and not yet let go, wherever it is
// held (the memory cache, rows, pages): what pictures cost the process.
std::size_t pixels_alive_bytes();

// RGBA8, rows top to bottom without padding; shared and never modified.
struct DecodedImage {
  std::shared_ptr<const Pixels> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytes() const { return pixels ? pixels->size() : 0; }
};

// The most pixels a size class shows: "w342" is 342 wide and, for very tall
// pictures, at most twice that high. Nothing for a text that is no class.
struct Box {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<Box> box_of(std::string_view size_class);

// Refuses bodies past the cap, other formats, cut-off files (no end marker)
// and pictures whose header announces too many pixels, before any pixel
// buffer exists; warns "image decode failed ({} bytes): {}". A picture
// larger than `box` is scaled down into it, keeping its aspect (never up).
// Blocking: the blocking pool only.
std::optional<DecodedImage> decode(std::span<const std::uint8_t> bytes, std::optional<Box> box = std::nullopt);

}  // namespace image_cache
