// A whole home page whose every poster and backdrop is a valid 4000 x 6000
// PNG (about 100 KB each): the pictures come down to their size class's box,
// and the process's peak resident size stays under a fixed bound while every
// row gets its posters.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <QCoreApplication>

#include "catalog/catalogue.h"
#include "catalog/home_rows.h"
#include "catalog/push_catalog.h"
#include "catalog_world.h"
#include "rt/runtime.h"
#include "support/offscreen_app.h"
#include "window/app_window.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The bound the whole run stays under: the decoded home page is about
// 110 posters of 342 x 513 and five backdrops of 780 x 438 (under 80 MiB),
// plus at most two full-size reads of 96 MiB at once and the test's own
// libraries (about 140 MiB in all when measured). Full-size decoding of the
// same page needs over 10 GiB.
constexpr std::uint64_t kPeakBound = 512ull << 20;

void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A w x h RGB PNG of one colour, deflated row by row (never the whole raw
// picture in memory).
std::string big_png(std::uint32_t w, std::uint32_t h, unsigned char r, unsigned char g, unsigned char b) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  std::string row(1 + std::size_t(w) * 3, '\0');
  for (std::uint32_t x = 0; x < w; ++x) row[1 + x * 3] = r, row[2 + x * 3] = g, row[3 + x * 3] = b;
  z_stream z{};
  deflateInit(&z, 9);
  std::string idat;
  std::string buf(1 << 16, '\0');
  for (std::uint32_t y = 0; y <= h; ++y) {
    const bool last = y == h;
    z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  chunk(out, "IDAT", idat);
  chunk(out, "IEND", "");
  return out;
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  return 0;
}

template <class F>
bool until(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

TEST(HomeMemory, BigPicturesForAWholeHomePageStayUnderTheBound) {
  // The service's pictures: every catalogue name maps to one of three
  // variants per kind, all of them huge here.
  const fs::path root = fs::temp_directory_path() / ("qm-bigimg-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* size : {"w185", "w300", "w342", "w780", "w1280"}) {
    fs::create_directories(root / size);
    for (const char* name : {"m0.png", "m1.jpg", "m2.webp", "b0.png", "b1.jpg", "b2.webp"}) {
      const bool poster = name[0] == 'm';
      std::ofstream(root / size / name, std::ios::binary)
          << big_png(poster ? 4000 : 6000, poster ? 6000 : 3375, 30, static_cast<unsigned char>(name[1] * 40), 90);
    }
  }
  ASSERT_LT(fs::file_size(root / "w342" / "m0.png"), 200'000u);
  const fs::path cache = root / "cache";

  ASSERT_TRUE(catalog_test::start_world(
      cache, localsvc::testing::catalogue_service({.extra_args = {"--images-dir", root.string()}})));
  auto& rt = catalog_test::world->rt;
  auto built = catalog_test::world->backend({.device_id = "dev-memory", .access_token = "e30.e30.sig"});
  ASSERT_TRUE(built.ok()) << built.error().full();
  auto b = built->backend;
  auto w = ui::AppWindow::create();
  ASSERT_TRUE(w.ok()) << w.error().full();
  auto window = std::move(w).value();

  // The peak from here on: writing 5 resets the high-water mark.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t start_kib = status_kib("VmHWM:");

  // The backdrops are waited for as long as their decoding takes here.
  catalog::Catalog home = rt.block_on(catalog::load_catalog(b, rt.executor(), catalog::kStragglerGrace, 600s));
  ASSERT_FALSE(home.rows.empty());
  ASSERT_FALSE(home.hero.empty());
  // The first slide's picture holds the push; the others may still be
  // loading and are counted once the window has them.
  ASSERT_TRUE(home.hero.front().backdrop);
  for (auto& h : home.hero) {
    if (!h.backdrop) continue;
    EXPECT_EQ(h.backdrop->width, 780u);  // 6000 x 3375 into the w780 box
    EXPECT_EQ(h.backdrop->height, 438u);
  }
  const std::size_t slides = home.hero.size();
  std::size_t cards = 0;
  for (auto& r : home.rows) cards += r.items.size();
  catalog::push_catalog(window->as_weak(), std::move(home), catalog::PushKind::Opening, {});
  auto with_poster = [&] {
    std::size_t n = 0;
    auto& rows = window->rows_model();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto items = rows.at(i).items;
      if (!items) continue;
      for (auto& card : items->rows()) {
        if (!card.has_poster) continue;
        ++n;
        EXPECT_EQ(card.poster.width(), 342);
        EXPECT_EQ(card.poster.height(), 513);
      }
    }
    return n;
  };
  ASSERT_TRUE(until([&] { return with_poster() == cards; }, 240s)) << with_poster() << " of " << cards;
  auto with_backdrop = [&] {
    std::size_t n = 0;
    for (auto& slide : window->hero_slides_model().rows()) {
      if (!slide.has_backdrop) continue;
      ++n;
      EXPECT_EQ(slide.backdrop.width(), 780);
      EXPECT_EQ(slide.backdrop.height(), 438);
    }
    return n;
  };
  ASSERT_TRUE(until([&] { return with_backdrop() == slides; }, 240s)) << with_backdrop() << " of " << slides;
  const std::uint64_t peak = status_kib("VmHWM:") * 1024;
  RecordProperty("peak_rss_mib", std::to_string(peak >> 20));
  std::printf("peak RSS %llu MiB (at start %llu MiB), %zu cards\n", static_cast<unsigned long long>(peak >> 20),
              static_cast<unsigned long long>(start_kib >> 10), cards);
  EXPECT_LT(peak, kPeakBound);

  window.reset();
  fs::remove_all(root);
}

int main(int argc, char** argv) {
  auto app = test_support::make_offscreen_app({.name = "home_memory_tests"});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
