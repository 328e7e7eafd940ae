// The real window on Vulkan (lavapipe) under Xvfb draws nothing while
// nothing on it changes: the filled home page between slides, and the
// player page paused. Frames are the window's own (frameSwapped); a count
// while nothing changes does not depend on the machine's speed, so the
// stretch is only started once the window has settled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QColor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
// This private header still says `emit`, which QT_NO_KEYWORDS takes away.
#define emit
#include <private/qabstractanimation_p.h>
#undef emit
#include <private/qquickwindow_p.h>

#include "window/app_window.h"

namespace {

using Clock = std::chrono::steady_clock;

QGuiApplication& vulkan_app() {
  static int argc = 1;
  static char name[] = "ui_idle_frames_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: the process ends with it, after the windows.
  static QGuiApplication* app = [] {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Vulkan);
    auto made = ui::create_gui_application(argc, argv);
    if (!made) ADD_FAILURE() << made.error().full();
    return made ? std::move(made).value().release() : nullptr;
  }();
  return *app;
}

void collect(QQuickItem* from, const QString& name, std::vector<QQuickItem*>& out) {
  if (from == nullptr) return;
  if (from->objectName() == name) out.push_back(from);
  for (QQuickItem* c : from->childItems()) collect(c, name, out);
}

std::vector<QQuickItem*> items(ui::AppWindow& w, const char* name) {
  std::vector<QQuickItem*> out;
  collect(w.window()->contentItem(), QString::fromLatin1(name), out);
  return out;
}

// Spins the event loop until `done`; false after `limit_ms` (a generous
// bound, never the thing under test).
bool wait_for(const std::function<bool()>& done, int limit_ms = 60000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit_ms) return false;
    QTest::qWait(20);
  }
  return true;
}

QImage solid(int w, int h, const char* colour) {
  QImage img(w, h, QImage::Format_RGBA8888);
  img.fill(QColor(QString::fromLatin1(colour)));
  return img;
}

// Counts the window's presented frames and remembers when the last one came.
struct FrameCounter {
  std::atomic<int> frames{0};
  std::atomic<int> rendering{0};  // frames the render thread began to draw
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};

  explicit FrameCounter(QQuickWindow* w) {
    QObject::connect(w, &QQuickWindow::beforeRendering, w, [this] { ++rendering; }, Qt::DirectConnection);
    QObject::connect(
        w, &QQuickWindow::frameSwapped, w,
        [this] {
          ++frames;
          last = Clock::now().time_since_epoch().count();
        },
        Qt::DirectConnection);
  }
  // No frame for `quiet` and none being drawn: the last change is on screen
  // and nothing asks for more. (A loaded machine may take seconds to draw
  // one frame of lavapipe.)
  bool quiet_for(std::chrono::milliseconds quiet) const {
    return rendering.load() == frames.load() &&
           Clock::now() - Clock::time_point(Clock::duration(last.load())) >= quiet;
  }
  // Frames presented while the loop runs for `ms`.
  int over(int ms) {
    const int before = frames.load();
    QTest::qWait(ms);
    return frames.load() - before;
  }
};

// Nothing is under way that asks for another frame: no animation runs on
// this thread and no item waits to be drawn. On a loaded machine frames come
// late and far apart, so a quiet stretch alone does not say the page is done.
bool nothing_pending(QQuickWindow* w) {
  if (QUnifiedTimer* t = QUnifiedTimer::instance(false); t && t->runningAnimationCount() > 0) return false;
  return QQuickWindowPrivate::get(w)->dirtyItemList == nullptr;
}

class IdleFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    vulkan_app();
    auto made = ui::AppWindow::create();
    ASSERT_TRUE(made) << made.error().full();
    win = std::move(made).value();
    counter = std::make_unique<FrameCounter>(win->window());
    win->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win->window()));
  }

  // The home page as start-up leaves it: three slides with pictures, rows of
  // posters (some without), the first slide current.
  void fill_home() {
    const char* colours[] = {"#803040", "#305080", "#407030"};
    std::vector<ui::HeroSlide> slides;
    for (int i = 0; i < 3; ++i) {
      ui::HeroSlide s;
      s.id = 100 + i;
      s.kind = "movie";
      s.title = "Slide " + std::to_string(i);
      s.meta = "2024 · 2h";
      s.overview = "An overview long enough to wrap over the two lines the hero gives it, and then some more.";
      s.backdrop = solid(1280, 720, colours[i]);
      s.has_backdrop = true;
      slides.push_back(std::move(s));
    }
    std::vector<ui::Row> rows;
    for (int r = 0; r < 3; ++r) {
      std::vector<ui::CatalogItem> cards;
      for (int i = 0; i < 12; ++i) {
        ui::CatalogItem c;
        c.id = r * 100 + i;
        c.kind = "movie";
        c.title = "Card " + std::to_string(i);
        c.has_poster = i % 4 != 3;
        if (c.has_poster) c.poster = solid(152, 228, colours[(r + i) % 3]);
        cards.push_back(std::move(c));
      }
      rows.push_back(ui::Row{ui::make_row_list(std::move(cards)), "Row " + std::to_string(r)});
    }
    win->set_rows(std::move(rows));
    win->set_hero_slides(std::move(slides));
    win->set_hero_index(0);
    win->set_tab("home");
    win->set_screen("catalog");
  }

  // The slide layers and dots stand at their targets, and no frame came for
  // a while: what is on screen is final.
  bool hero_settled() {
    const int current = win->hero_index();
    const auto layers = items(*win, "slide_layer");
    const auto dots = items(*win, "hero_dot");
    if (layers.size() != 3 || dots.size() != 3) return false;
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const double want = static_cast<int>(i) == current ? 1.0 : 0.0;
      if (layers[i]->opacity() != want) return false;
      const QColor want_dot(static_cast<int>(i) == current ? "#E50914" : "#52FFFFFF");
      if (dots[i]->property("color").value<QColor>() != want_dot) return false;
    }
    return nothing_pending(win->window()) && counter->quiet_for(std::chrono::milliseconds(1500));
  }

  QObject* carousel_timer() {
    const auto hero = items(*win, "hero_box");
    return hero.empty() ? nullptr : hero.front()->findChild<QObject*>(QStringLiteral("carousel_timer"));
  }

  std::unique_ptr<ui::AppWindow> win;
  std::unique_ptr<FrameCounter> counter;
};

TEST_F(IdleFrames, HomePageBetweenSlidesDrawsNothing) {
  fill_home();
  ASSERT_TRUE(wait_for([&] { return carousel_timer() != nullptr; }));
  QObject* timer = carousel_timer();
  ASSERT_TRUE(timer->property("running").toBool()) << "three slides run the carousel";
  timer->setProperty("running", false);  // the stretch below is between slides
  ASSERT_TRUE(wait_for([&] { return hero_settled(); })) << "the home page never settled";
  EXPECT_EQ(counter->over(3000), 0) << "frames drawn on the idle home page";

  // A slide change draws (so the count above could see frames) and ends:
  // once the fade is over nothing is drawn again.
  const int before = counter->frames.load();
  win->set_hero_index(1);
  ASSERT_TRUE(wait_for([&] { return counter->frames.load() > before; })) << "a slide change drew no frame";
  ASSERT_TRUE(wait_for([&] { return hero_settled(); })) << "the fade never ended";
  EXPECT_EQ(counter->over(3000), 0) << "frames drawn after the fade ended";
}

TEST_F(IdleFrames, PausedPlayerPageDrawsNothing) {
  win->set_player_loading(false);
  win->set_playing(false);
  win->set_screen("player");
  // The controls hide by themselves while playing only; paused they stay.
  ASSERT_TRUE(wait_for([&] {
    return counter->frames.load() > 0 && nothing_pending(win->window()) &&
           counter->quiet_for(std::chrono::milliseconds(2000));
  }))
      << "the player page never settled";
  EXPECT_EQ(counter->over(3000), 0) << "frames drawn on the paused player page";
}

}  // namespace
