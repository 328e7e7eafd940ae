#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <QBuffer>
#include <QImage>

#include "catalog/images/image_cache.h"

namespace fs = std::filesystem;
using namespace image_cache;

namespace {

DecodedImage picture(std::size_t bytes) {
  return DecodedImage{std::make_shared<const Pixels>(std::vector<std::uint8_t>(bytes)), 1, 1};
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path images_dir() { return QM_TEST_IMAGES_DIR; }

}  // namespace

TEST(ImageMem, EvictsLeastRecentlyUsedOnlyAboveTheBudget) {
  constexpr std::size_t MiB = 1 << 20;
  Mem m;
  m.budget = kMemoryBudget;
  // Sizes only matter through bytes(); the buffers are real, so keep them few.
  m.put("a", picture(100 * MiB));
  m.put("b", picture(92 * MiB));
  EXPECT_EQ(m.used, kMemoryBudget);  // exactly the budget: nothing goes
  EXPECT_EQ(m.map.size(), 2u);
  m.put("c", picture(1));
  EXPECT_FALSE(m.map.contains("a"));
  EXPECT_EQ(m.used, 92 * MiB + 1);
}

TEST(ImageMem, HitsProtectAndExistingKeysKeepTheirPicture) {
  Mem m;
  m.budget = 100;
  m.put("a", picture(40));
  m.put("b", picture(40));
  const auto* first_b = m.map.at("b").pixels.get();
  ASSERT_TRUE(m.get("a"));  // a is now the most recent
  m.put("b", picture(10));  // existing key: unchanged, still least recent
  EXPECT_EQ(m.map.at("b").pixels.get(), first_b);
  m.put("c", picture(40));  // 120 > 100: b goes, not a
  EXPECT_TRUE(m.map.contains("a"));
  EXPECT_FALSE(m.map.contains("b"));
  EXPECT_EQ((std::deque<std::string>{"a", "c"}), m.order);
  EXPECT_FALSE(m.get("zz"));

  Mem alone;
  alone.budget = 10;
  alone.put("big", picture(30));  // larger than the budget: stays alone
  EXPECT_TRUE(alone.map.contains("big"));
  alone.put("next", picture(1));
  EXPECT_EQ((std::deque<std::string>{"next"}), alone.order);
}

TEST(ImageMem, HeldPicturesGoLastAndTheNewestIsAlwaysStored) {
  Mem m;
  m.budget = 100;
  auto shown = picture(60);  // a row shows it
  m.put("a", shown);
  m.put("b", picture(30));
  m.put("c", picture(30));  // 120 > 100: b goes before the older a, which is held
  EXPECT_TRUE(m.map.contains("a"));
  EXPECT_FALSE(m.map.contains("b"));
  EXPECT_EQ(m.used, 90u);
  auto also_shown = m.get("c");
  ASSERT_TRUE(also_shown);
  // Everything older is held: the newest is stored all the same, and the
  // least recently used held one leaves the count (its row keeps its pixels).
  m.put("d", picture(20));
  EXPECT_TRUE(m.map.contains("d"));
  EXPECT_FALSE(m.map.contains("a"));
  EXPECT_EQ(m.used, 50u);
  EXPECT_EQ((std::deque<std::string>{"c", "d"}), m.order);
  EXPECT_EQ(shown.pixels->size(), 60u);
  ASSERT_TRUE(m.get("d"));
}

// A held picture the memory had to let go still costs its bytes: while its
// row holds it, pictures nothing holds go sooner, so what the memory and the
// pictures it let go keep alive stays within the budget; once the row lets
// it go, the memory fills to the budget again.
TEST(ImageMem, HeldPicturesThatWentCountUntilTheirHoldersLetGo) {
  const std::size_t before = pixels_alive_bytes();
  const auto alive = [&] { return pixels_alive_bytes() - before; };
  Mem m;
  m.budget = 100;
  auto shown = picture(50);  // a row shows it
  m.put("a", shown);
  m.put("b", picture(40));
  m.put("x", picture(60));  // 150: b goes, then the held a leaves the count
  EXPECT_FALSE(m.map.contains("a"));
  EXPECT_FALSE(m.map.contains("b"));
  EXPECT_EQ(m.used, 60u);
  EXPECT_EQ(alive(), 110u);  // the row's 50 and x: only the newest stays over

  m.put("y", picture(20));  // x, held by no one, goes for the row's picture
  EXPECT_FALSE(m.map.contains("x"));
  EXPECT_LE(alive(), m.budget);
  m.put("z", picture(20));
  EXPECT_TRUE(m.map.contains("y"));
  EXPECT_TRUE(m.map.contains("z"));
  EXPECT_LE(alive(), m.budget);
  EXPECT_EQ(alive(), 90u);

  shown = DecodedImage{};  // the row lets its picture go
  m.put("w", picture(60));
  EXPECT_EQ((std::deque<std::string>{"y", "z", "w"}), m.order);
  EXPECT_EQ(alive(), 100u);
}

TEST(ImageNames, KeysAddressesAndFileNames) {
  EXPECT_EQ(picture_key("w342", "/abc123.jpg"), "w342/abc123.jpg");
  EXPECT_EQ(picture_key("w342", "//abc123.jpg"), "w342/abc123.jpg");
  EXPECT_EQ(picture_key("w342", "abc123.jpg"), "w342/abc123.jpg");
  EXPECT_EQ(file_name("w342/abc123.jpg"), "w342_abc123.jpg.img");
  EXPECT_EQ(file_name("w300/a b+c.png"), "w300_a_b_c.png.img");
  EXPECT_EQ(file_name("w300/\xC3\xA9t\xC3\xA9.png"), "w300__t_.png.img");  // one "_" per character
  EXPECT_EQ(file_name("w185/../../etc/passwd"), "w185_.._.._etc_passwd.img");

  struct Case {
    const char* key;
    std::optional<std::string> path;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"w342/abc.jpg", "/img/w342/abc.jpg"},
           {"w342/a b+c.jpg", "/img/w342/a%20b%2Bc.jpg"},
           {"w342/x?y#z%41.jpg", "/img/w342/x%3Fy%23z%2541.jpg"},
           {"w342/d/e.jpg", "/img/w342/d/e.jpg"},
           {"w342/../secret", std::nullopt},
           {"w342/a/./b.jpg", std::nullopt},
           {"w342/a/..", std::nullopt},
           {"w342/", std::nullopt},
           {"w342/a//b", std::nullopt},
       })
    EXPECT_EQ(image_path(c.key), c.path) << c.key;
  EXPECT_EQ(image_path(std::string("w342/a\0b", 8)), std::nullopt);
}

TEST(ImageDecode, FormatFromContentToRgba) {
  struct Case {
    const char* file;
    std::uint32_t w, h;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"w342/m0.png", 342, 514}, {"w342/m1.jpg", 342, 514}, {"w342/m2.webp", 342, 514},
           {"w1280/b2.webp", 1280, 720}, {"w300/s1.jpg", 300, 168}, {"w185/p1.jpg", 185, 278}}) {
    auto bytes = file_bytes(images_dir() / c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    auto img = decode(bytes);
    ASSERT_TRUE(img) << c.file;
    EXPECT_EQ(img->width, c.w) << c.file;
    EXPECT_EQ(img->height, c.h) << c.file;
    EXPECT_EQ(img->bytes(), std::size_t(c.w) * c.h * 4) << c.file;
    // Every pixel as the toolkit's own reader gives it, after the decoder's
    // buffer was handed over.
    QImage direct = QImage(QString::fromStdString((images_dir() / c.file).string()))
                        .convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(direct.sizeInBytes(), static_cast<qsizetype>(img->bytes())) << c.file;
    EXPECT_TRUE(std::equal(img->pixels->begin(), img->pixels->end(), direct.constBits())) << c.file;
  }
  // The PNG's colours come through exactly, alpha opaque: top left is the
  // inverted quarter, bottom right the base colour.
  auto png = decode(file_bytes(images_dir() / "w342/m0.png"));
  ASSERT_TRUE(png);
  const auto& px = *png->pixels;
  const std::size_t last = px.size() - 4;
  EXPECT_EQ(px[0], 255 - px[last]);
  EXPECT_EQ(px[3], 255);
  EXPECT_EQ(px[last + 3], 255);
}

namespace {
std::vector<std::uint8_t> encoded(int w, int h, const char* format) {
  QImage img(w, h, QImage::Format_RGB888);
  img.fill(QColor(20, 140, 90));
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  EXPECT_TRUE(img.save(&buf, format)) << format;
  return {out.begin(), out.end()};
}
}  // namespace

TEST(ImageDecode, BigPicturesShrinkIntoTheirSizeClassBox) {
  struct BoxCase {
    const char* size;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> box;
  };
  for (const BoxCase& c : std::initializer_list<BoxCase>{{"w342", {{342, 684}}},
                                                          {"w1280", {{1280, 2560}}},
                                                          {"w185", {{185, 370}}},
                                                          {"original", std::nullopt},
                                                          {"w", std::nullopt},
                                                          {"w0", std::nullopt},
                                                          {"w34x", std::nullopt},
                                                          {"w99999999999", std::nullopt}}) {
    auto b = box_of(c.size);
    ASSERT_EQ(b.has_value(), c.box.has_value()) << c.size;
    if (b) {
      EXPECT_EQ(std::make_pair(b->width, b->height), *c.box) << c.size;
    }
  }
  for (const char* format : {"png", "jpeg", "webp"}) {
    auto bytes = encoded(1200, 1800, format);
    auto small = decode(bytes, box_of("w342"));
    ASSERT_TRUE(small) << format;
    EXPECT_EQ(small->width, 342u) << format;
    EXPECT_EQ(small->height, 513u) << format;
    EXPECT_EQ(small->bytes(), 342u * 513 * 4) << format;
    auto whole = decode(bytes, box_of("w1280"));  // never scaled up
    ASSERT_TRUE(whole) << format;
    EXPECT_EQ(whole->width, 1200u) << format;
    EXPECT_EQ(whole->height, 1800u) << format;
  }
  // A strip far taller than wide is held by the box's height.
  auto tall = decode(encoded(100, 3000, "png"), box_of("w342"));
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->height, 684u);
  EXPECT_LE(tall->width, 23u);
}

TEST(ImageDecode, FuzzSeedsDecodeIntoTheBoxOrFailCleanly) {
  struct Seed {
    const char* file;
    bool decodes;
  };
  for (const Seed& c : std::initializer_list<Seed>{{"big_4000x6000.png", true},
                                                   {"tall_60x9000.png", true},
                                                   {"huge_header.png", false},
                                                   {"huge_header.jpg", false},
                                                   {"truncated_big.png", false},
                                                   {"short_idat.png", false}}) {
    auto bytes = file_bytes(fs::path(QM_IMAGE_SEEDS_DIR) / c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    auto img = decode(bytes, box_of("w342"));
    EXPECT_EQ(img.has_value(), c.decodes) << c.file;
    if (img) {
      EXPECT_LE(img->width, 342u) << c.file;
      EXPECT_LE(img->height, 684u) << c.file;
      EXPECT_EQ(img->bytes(), std::size_t(img->width) * img->height * 4) << c.file;
    }
  }
}

TEST(ImageDecode, HostileBodiesAreRefused) {
  for (const char* f : {"w342/notimage.jpg", "w342/truncated.jpg", "w342/huge.png"}) {
    auto bytes = file_bytes(images_dir() / f);
    ASSERT_FALSE(bytes.empty()) << f;
    EXPECT_FALSE(decode(bytes)) << f;
  }
  EXPECT_FALSE(decode({}));
  for (const char* f : {"w342/m0.png", "w342/m1.jpg", "w342/m2.webp"}) {
    auto bytes = file_bytes(images_dir() / f);
    bytes.resize(bytes.size() * 3 / 4);  // cut off: never shown half
    EXPECT_FALSE(decode(bytes)) << f;
  }
  // A GIF decodes with Qt but is not one of ours.
  const std::uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff,
                              0x21, 0xf9, 4, 1, 0, 0, 0, 0, 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3b};
  EXPECT_FALSE(decode(gif));
  // A body over the cap is not read at all.
  std::vector<std::uint8_t> big(kMaxBodyBytes + 1, 0);
  EXPECT_FALSE(decode(big));
}

TEST(ImageDisk, KeyInsideTheFileTellsCollidingNamesApart) {
  auto dir = fs::temp_directory_path() / ("qm-imgdisk-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<std::uint8_t> body = {1, 2, 3, '\n', 4};
  ASSERT_TRUE(disk::write(dir, "w342/a b.jpg", body));
  EXPECT_TRUE(fs::exists(dir / "w342_a_b.jpg.img"));
  EXPECT_EQ(disk::read(dir, "w342/a b.jpg"), body);
  EXPECT_FALSE(disk::read(dir, "w342/a_b.jpg"));  // same file name, other key
  EXPECT_FALSE(disk::read(dir, "w342/a+b.jpg"));
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
  fs::remove_all(dir);
}
