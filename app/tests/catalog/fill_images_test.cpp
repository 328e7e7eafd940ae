#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "catalog/fill_images.h"
#include "catalog_world.h"

namespace fs = std::filesystem;
using ui::CatalogItem;

namespace {

using catalog_test::images_guard;
using catalog_test::world;

std::vector<CatalogItem> cards(int n, int first_id) {
  std::vector<CatalogItem> out;
  for (int i = 0; i < n; ++i) {
    CatalogItem c;
    c.id = first_id + i;
    c.title = "t" + std::to_string(c.id);
    out.push_back(c);
  }
  return out;
}

std::vector<catalog::FillJob> jobs_for(const ui::RowModel<CatalogItem>& m, std::size_t from = 0) {
  std::vector<catalog::FillJob> jobs;
  for (std::size_t i = from; i < m.size(); ++i) jobs.push_back({i, m.at(i).id, "/m" + std::to_string(m.at(i).id) + ".jpg"});
  return jobs;
}

template <class Pred>
bool spin_until(Pred done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

std::size_t requests() {
  auto r = world->svc.requests();
  return r.ok() ? r->size() : 0;
}

std::size_t with_poster(const ui::RowModel<CatalogItem>& m) {
  std::size_t n = 0;
  for (auto& r : m.rows()) n += r.has_poster && !r.poster.isNull();
  return n;
}

class Fill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(catalog_test::start_world(fs::temp_directory_path() / ("qm-fill-" + std::to_string(::getpid())),
                                          localsvc::Options{.extra_args = {"--images-dir", QM_TEST_IMAGES_DIR}}));
  }
  void SetUp() override { ASSERT_TRUE(localsvc::testing::reset(world->svc)); }
};

}  // namespace

TEST_F(Fill, EveryCardGetsItsPictureOncePerPicture) {
  auto model = ui::make_row_list<CatalogItem>(cards(20, 100));
  catalog::fill_images(model, jobs_for(*model));
  ASSERT_TRUE(spin_until([&] { return with_poster(*model) == 20; }));
  EXPECT_EQ(model->at(0).poster.width(), 342);
  EXPECT_EQ(model->at(0).title, "t100");  // the rest of the row as it was
  EXPECT_EQ(requests(), 20u);
  // Appended page: same model, same registration, its own fill.
  model->append_rows(cards(5, 300));
  EXPECT_EQ(catalog::find_model_of<CatalogItem>(model.get()), model);
  catalog::fill_images(model, jobs_for(*model, 20));
  ASSERT_TRUE(spin_until([&] { return with_poster(*model) == 25; }));
  // Already in memory: a new model gets them with no request.
  ASSERT_TRUE(world->svc.clear_requests().ok());
  auto again = ui::make_row_list<CatalogItem>(cards(3, 100));
  catalog::fill_images(again, jobs_for(*again));
  ASSERT_TRUE(spin_until([&] { return with_poster(*again) == 3; }));
  EXPECT_EQ(requests(), 0u);
}

TEST_F(Fill, PicturesNeverLandOnAnotherItemOrPastTheEnd) {
  ASSERT_TRUE(world->svc.set_fault("/img/", {.delay_ms = 300}).ok());
  auto model = ui::make_row_list<CatalogItem>(cards(4, 400));
  catalog::fill_images(model, jobs_for(*model));
  model->replace(1, cards(1, 999)[0]);  // another item at row 1
  model->remove(3);                     // row 3 gone
  ASSERT_TRUE(spin_until([&] { return requests() == 4u && with_poster(*model) == 2; }));
  spin_until([] { return false; }, 300);  // let the late ones arrive too
  EXPECT_TRUE(model->at(0).has_poster);
  EXPECT_FALSE(model->at(1).has_poster);
  EXPECT_TRUE(model->at(2).has_poster);
  EXPECT_EQ(model->size(), 3u);
}

TEST_F(Fill, DroppedModelStopsFurtherRequests) {
  ASSERT_TRUE(world->svc.set_fault("/img/", {.delay_ms = 300}).ok());
  auto model = ui::make_row_list<CatalogItem>(cards(30, 500));
  catalog::fill_images(model, jobs_for(*model));
  std::weak_ptr<ui::RowModel<CatalogItem>> weak = model;
  model.reset();  // the page was replaced
  spin_until([] { return false; }, 2500);
  EXPECT_TRUE(weak.expired());  // the filling kept nothing alive
  EXPECT_LT(requests(), 30u);
}

TEST_F(Fill, RefusedPicturesAreAskedForAgainOnceTheGuardAdmits) {
  using namespace std::chrono_literals;
  // An open breaker: nothing is sent while it rests, every card once it ends.
  const auto opened = std::chrono::steady_clock::now();
  images_guard->inspect([&](net_guard::State& s) {
    s.breaker(net_guard::Family::Img).open_until = images_guard->clock().now() + 3s;
  });
  auto model = ui::make_row_list<CatalogItem>(cards(4, 700));
  catalog::fill_images(model, jobs_for(*model));
  spin_until([] { return false; }, 300);
  if (std::chrono::steady_clock::now() - opened < 2500ms) {
    EXPECT_EQ(requests(), 0u);
  }
  ASSERT_TRUE(spin_until([&] { return with_poster(*model) == 4; }, 60000));
  EXPECT_EQ(requests(), 4u);

  // Five 503s open the breaker (the burst the hero's backdrops once met):
  // the cards whose retries it refused, and a row filled while it rests,
  // get their pictures once it ends.
  ASSERT_TRUE(world->svc.clear_requests().ok());
  ASSERT_TRUE(world->svc.set_fault("/img/", {.status = 503, .times = 5}).ok());
  auto is_open = [] {
    return images_guard->inspect([](net_guard::State& s) { return s.breaker(net_guard::Family::Img).open_until.has_value(); });
  };
  auto burst = ui::make_row_list<CatalogItem>(cards(5, 800));
  catalog::fill_images(burst, jobs_for(*burst));
  ASSERT_TRUE(spin_until(is_open, 60000));
  auto later = ui::make_row_list<CatalogItem>(cards(3, 900));
  catalog::fill_images(later, jobs_for(*later));
  ASSERT_TRUE(spin_until([&] { return with_poster(*burst) == 5 && with_poster(*later) == 3; }, 90000))
      << with_poster(*burst) << " " << with_poster(*later);
  EXPECT_FALSE(is_open());
  EXPECT_EQ(requests(), 5u + 8u);  // the five 503s, then one request per card
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ui::install_ui_poster();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  delete world;
  return rc;
}
