// Decoding with Qt's image readers, behind the caps of image_cache.h.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <semaphore>

#include "catalog/images/image_decode.h"
#include "utils/log.h"

namespace image_cache {

namespace {

// The reader picks its plugin by content; only these three are pictures here.
bool allowed_format(const QByteArray& f) { return f == "png" || f == "jpeg" || f == "jpg" || f == "webp"; }

std::optional<DecodedImage> failed(std::size_t n, std::string_view why) {
  QM_WARN(kTarget, "image decode failed ({} bytes): {}", n, why);
  return std::nullopt;
}

// Qt's readers fill a cut-off picture with grey instead of failing: a body
// must reach its format's end marker to be shown at all.
bool complete(const QByteArray& format, std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (format == "png") {
    const std::uint8_t iend[] = {'I', 'E', 'N', 'D'};
    auto tail = b.subspan(n > 16 ? n - 16 : 0);
    return std::search(tail.begin(), tail.end(), std::begin(iend), std::end(iend)) != tail.end();
  }
  if (format == "jpeg" || format == "jpg") {
    // Entropy-coded data never holds FF D9, so only the end of image does;
    // some writers pad after it.
    auto tail = b.subspan(n > 256 ? n - 256 : 0);
    for (std::size_t i = 0; i + 1 < tail.size(); ++i)
      if (tail[i] == 0xFF && tail[i + 1] == 0xD9) return true;
    return false;
  }
  if (format == "webp") {
    if (n < 12) return false;
    std::uint64_t riff = b[4] | (b[5] << 8) | (b[6] << 16) | (std::uint64_t(b[7]) << 24);
    return riff + 8 <= n;
  }
  return false;
}

// A read at full size holds the whole picture before any scaling; a few of
// those at once would add up to gigabytes.
std::counting_semaphore<2> g_full_size_reads{2};
constexpr std::uint64_t kFullSizeReadPixels = 4ull << 20;

}  // namespace

namespace {
std::atomic<std::size_t> g_alive{0};
}  // namespace

std::size_t pixels_alive_bytes() { return g_alive.load(std::memory_order_relaxed); }

Pixels::Pixels(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> storage)
    : storage_(std::move(storage)), bytes_(bytes) {
  g_alive.fetch_add(bytes_.size(), std::memory_order_relaxed);
}

Pixels::Pixels(std::vector<std::uint8_t> bytes) {
  auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  bytes_ = std::span<const std::uint8_t>(held->data(), held->size());
  storage_ = std::move(held);
  g_alive.fetch_add(bytes_.size(), std::memory_order_relaxed);
}

Pixels::~Pixels() { g_alive.fetch_sub(bytes_.size(), std::memory_order_relaxed); }

std::optional<Box> box_of(std::string_view size_class) {
  if (size_class.size() < 2 || size_class[0] != 'w') return std::nullopt;
  std::uint32_t w = 0;
  for (char c : size_class.substr(1)) {
    if (c < '0' || c > '9' || w > kMaxSide) return std::nullopt;
    w = w * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (w == 0 || w > kMaxSide) return std::nullopt;
  return Box{w, std::min<std::uint32_t>(w * 2, kMaxSide)};
}

std::optional<DecodedImage> decode(std::span<const std::uint8_t> bytes, std::optional<Box> box) {
  const std::size_t n = bytes.size();
  if (n == 0) return failed(n, "empty body");
  if (n > kMaxBodyBytes) return failed(n, "body too large");
  // fromRawData: the reader works on the caller's bytes without a copy.
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(n));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return failed(n, "cannot open buffer");
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(false);
  reader.setAllocationLimit(static_cast<int>((kMaxPixels * 4) >> 20) + 1);
  QByteArray format = reader.format();
  if (!allowed_format(format)) return failed(n, format.isEmpty() ? std::string("unknown format") : "unsupported format " + format.toStdString());
  if (!complete(format, bytes)) return failed(n, "truncated " + format.toStdString());
  QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return failed(n, "no picture size");
  auto w = static_cast<std::uint64_t>(size.width()), h = static_cast<std::uint64_t>(size.height());
  if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels)
    return failed(n, std::to_string(w) + "x" + std::to_string(h) + " pixels is too large");
  QSize target = size;
  if (box && (w > box->width || h > box->height)) {
    target = size.scaled(QSize(static_cast<int>(box->width), static_cast<int>(box->height)), Qt::KeepAspectRatio);
    target = target.expandedTo(QSize(1, 1));
    reader.setScaledSize(target);
  }
  // JPEG and WebP scale while decoding; PNG (and any read at full size)
  // holds every pixel first.
  const bool full_size_read = w * h > kFullSizeReadPixels && (format == "png" || target == size);
  if (full_size_read) g_full_size_reads.acquire();
  QImage image;
  const bool read = reader.read(&image);
  if (full_size_read) g_full_size_reads.release();
  if (!read || image.isNull()) return failed(n, reader.errorString().toStdString());
  // A reader may deliver another size than its header announced.
  if (static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) > kMaxPixels)
    return failed(n, "decoded picture too large");
  // In place where Qt can (same pixel size), so no second buffer is faulted in.
  if (image.format() != QImage::Format_RGBA8888) image = std::move(image).convertToFormat(QImage::Format_RGBA8888);
  if (image.isNull()) return failed(n, "conversion to RGBA8 failed");
  const auto width = static_cast<std::uint32_t>(image.width()), height = static_cast<std::uint32_t>(image.height());
  const std::size_t row = std::size_t(width) * 4;
  if (static_cast<std::size_t>(image.bytesPerLine()) == row) {
    // Unpadded rows: the decoder's own buffer is the picture.
    auto held = std::make_shared<const QImage>(std::move(image));
    std::span<const std::uint8_t> bytes(held->constBits(), row * height);
    return DecodedImage{std::make_shared<const Pixels>(bytes, std::move(held)), width, height};
  }
  std::vector<std::uint8_t> pixels(row * height);
  for (std::uint32_t y = 0; y < height; ++y)
    std::memcpy(pixels.data() + row * y, image.constScanLine(static_cast<int>(y)), row);
  return DecodedImage{std::make_shared<const Pixels>(std::move(pixels)), width, height};
}

}  // namespace image_cache
