// The component gallery in a real window, on the scene graph named by
// QM_GALLERY_API ("software" or "vulkan"): colours probed at known points of
// the components must be the same on both, and a screenshot is kept for a
// look by eye (QM_UI_SHOTS).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QColor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <gtest/gtest.h>

#include "window_module.h"

namespace {

std::string api_name() {
  const char* v = std::getenv("QM_GALLERY_API");
  return v ? v : "software";
}

// Grey-level distance of two colours, channel by channel.
int distance(QColor a, QColor b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                   std::abs(a.blue() - b.blue())});
}

// `over` composited on the opaque `under`.
QColor blend(QColor over, QColor under) {
  const double a = over.alphaF();
  return QColor::fromRgbF(over.redF() * a + under.redF() * (1 - a), over.greenF() * a + under.greenF() * (1 - a),
                          over.blueF() * a + under.blueF() * (1 - a));
}

QImage sample_poster() {
  QImage img(300, 450, QImage::Format_RGB32);
  img.fill(QColor("#2D6CDF"));
  QPainter p(&img);
  p.fillRect(0, 300, 300, 150, QColor("#F2C94C"));
  return img;
}

class Gallery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "ui_gallery_tests";
    static char* argv[] = {name, nullptr};
    QQuickWindow::setGraphicsApi(api_name() == "vulkan" ? QSGRendererInterface::Vulkan
                                                         : QSGRendererInterface::Software);
    app_ = new QGuiApplication(argc, argv);
  }

  void SetUp() override {
    view_ = std::make_unique<QQuickView>();
    ui::prepare_engine(*view_->engine());
    view_->setResizeMode(QQuickView::SizeViewToRootObject);
    view_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quellmont/gallery/Gallery.qml")));
    ASSERT_EQ(view_->status(), QQuickView::Ready);
    root_ = view_->rootObject();
    root_->setProperty("poster", QVariant::fromValue(sample_poster()));
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
  }

  QQuickItem* item(const char* name) {
    auto* it = root_->findChild<QQuickItem*>(QString::fromLatin1(name));
    EXPECT_NE(it, nullptr) << name;
    return it;
  }
  QPoint at(const char* name, qreal x, qreal y) {
    return item(name)->mapToScene(QPointF(x, y)).toPoint();
  }
  QImage grab() {
    QImage img = view_->grabWindow();
    return img.convertToFormat(QImage::Format_RGB32);
  }

  static QGuiApplication* app_;
  std::unique_ptr<QQuickView> view_;
  QQuickItem* root_ = nullptr;
};
QGuiApplication* Gallery::app_ = nullptr;

TEST_F(Gallery, RendersOnTheRequestedSceneGraph) {
  const auto want = api_name() == "vulkan" ? QSGRendererInterface::Vulkan : QSGRendererInterface::Software;
  EXPECT_EQ(view_->rendererInterface()->graphicsApi(), want);
  EXPECT_EQ(view_->size(), QSize(1320, 900));
}

TEST_F(Gallery, CardsAskForTheirPicturesSize) {
  // A layout that leaves the size to a card gets the poster's own size.
  EXPECT_EQ(item("g_card_poster")->implicitWidth(), 300);
  EXPECT_EQ(item("g_card_poster")->implicitHeight(), 450);
  EXPECT_EQ(item("g_card_placeholder")->implicitWidth(), 0);
}

TEST_F(Gallery, ColoursAtKnownPoints) {
  // Hover one card: it grows and casts its shadow.
  const QPoint hover = at("g_card_placeholder", 76, 114);
  QTest::mouseMove(view_.get(), hover);
  QTest::qWait(400);
  // The grow and its shadow are animations, which a loaded machine steps
  // slowly: the picture is taken once they have ended (a bounded wait; the
  // checks below still say what is wrong when they never do).
  const auto grown = [&](const QImage& i) {
    return distance(i.pixelColor(at("g_card_placeholder", 76, 0.8)), QColor("#E50914")) <= 24 &&
           i.pixelColor(at("g_card_placeholder", 76, 232)).value() < QColor("#0B0B0F").value();
  };
  QImage img = grab();
  QElapsedTimer waited;
  waited.start();
  while (!grown(img) && waited.elapsed() < 60000) {
    QTest::qWait(50);
    img = grab();
  }
  ASSERT_FALSE(img.isNull());
  if (const char* dir = std::getenv("QM_UI_SHOTS")) {
    std::filesystem::create_directories(dir);
    img.save(QString::fromLatin1(dir) + "/gallery_" + QString::fromStdString(api_name()) + ".png");
  }
  const QColor background("#0B0B0F");
  struct Probe {
    const char* item;
    qreal x, y;
    QColor want;
    int tolerance;
  };
  const Probe probes[] = {
      {"g_chip_selected", 0, 0, background, 0},
      // The selected chip's bar, 3 px at the bottom, centred.
      {"g_chip_selected", -1, 38.5, QColor("#E50914"), 8},
      // A card with the poster flag but no picture: the card face.
      {"g_card_empty", 76, 40, QColor("#1F222B"), 2},
      // The poster picture (blue top, yellow bottom under the scrim).
      {"g_card_poster", 76, 40, QColor("#2D6CDF"), 3},
      // A genre tile in black: black at the top-left, inside the corner.
      {"g_genre_black", 20, 20, QColor("#000000"), 3},
      // Device row card, right of the texts, left of the button.
      {"g_device", 400, 8, QColor("#1F222B"), 2},
      // Info tag chip, left margin.
      {"g_tag", 2, 10, QColor("#9AA0AB"), 2},
      // Volume fill at 60 % and the bare track after it.
      {"g_volume", 10, 12, QColor("#E50914"), 6},
      {"g_volume", 100, 12, blend(QColor("#2EFFFFFF"), background), 3},
      // Update progress at a half: fill, then track.
      {"g_progress_half", 20, 3, QColor("#E50914"), 6},
      {"g_progress_half", 280, 3, QColor("#2A2E39"), 2},
      {"g_progress_empty", 20, 3, QColor("#2A2E39"), 2},
      // The busy ring's outermost pixel column, which the circling dot
      // (reaching 25.5 from the centre) never touches.
      {"g_spinner_a", 0.4, 28, blend(QColor("#1FFFFFFF"), background), 8},
      // The selected track row's background is clear: the page shows through.
      {"g_track_selected", 150, 3, background, 2},
      // The focus ring: 2 px of light a gap outside its target.
      {"g_focus", 1, 15, QColor("#F5F6F8"), 24},
      {"g_focus_target", 22, 12, QColor("#1F222B"), 2},
  };
  for (const Probe& p : probes) {
    QQuickItem* it = item(p.item);
    ASSERT_NE(it, nullptr);
    const qreal x = p.x < 0 ? it->width() / 2 : p.x;
    const QPoint pt = it->mapToScene(QPointF(x, p.y)).toPoint();
    const QColor got = img.pixelColor(pt);
    EXPECT_LE(distance(got, p.want), p.tolerance)
        << p.item << " at (" << x << ", " << p.y << "): " << got.name().toStdString() << " want "
        << p.want.name().toStdString();
  }
  // The hovered card: full size with a red border at its very edge, and a
  // shadow darkening the page just outside it; a card at rest casts none.
  const QColor border = img.pixelColor(at("g_card_placeholder", 76, 0.8));
  EXPECT_LE(distance(border, QColor("#E50914")), 24) << border.name().toStdString();
  const QColor shadow = img.pixelColor(at("g_card_placeholder", 76, 232));
  EXPECT_LT(shadow.value(), background.value()) << shadow.name().toStdString();
  const QColor rest = img.pixelColor(at("g_card_rtl", 76, 232));
  EXPECT_LE(distance(rest, background), 1) << rest.name().toStdString();
}

}  // namespace
