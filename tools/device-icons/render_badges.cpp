// Renders the device badges of the device rows (88x88 RGBA PNG) into a
// folder, app/ui/assets/devices when they are redrawn:
//   g++ -std=c++20 -fPIC render_badges.cpp $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen ./a.out app/ui/assets/devices
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <functional>

// Paints one badge in a fixed order: a transparent canvas, a disc touching all four edges, then
// whatever the callback draws on top. The callback receives a painter with no pen and the disc
// colour as its brush, so it must set a brush or pen of its own before anything shows against the
// disc.
static void badge(const char* path, QColor disc, const std::function<void(QPainter&)>& draw) {
  QImage img(88, 88, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(QRectF(0, 0, 88, 88));
  draw(p);
  // Painting has to end before the image is read for saving. No format is passed, so Qt picks it
  // from the suffix of the path.
  p.end();
  img.save(path);
}

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QString dir = argc > 1 ? argv[1] : ".";
  auto out = [&](const char* n) { return (dir + "/" + n + ".png").toStdString(); };
  const QColor white("#FFFFFF");
  badge(out("windows").c_str(), QColor("#3A9BDC"), [&](QPainter& p) {
    p.setBrush(white);
    // i % 2 picks the column and i / 2 the row, so panes start at 24 and 45. At 19 wide they leave
    // a gap of 2 and span 24 to 64, centred on 44.
    for (int i = 0; i < 4; ++i) p.drawRect(QRectF(24 + (i % 2) * 21, 24 + (i / 2) * 21, 19, 19));
  });
  badge(out("macos").c_str(), QColor("#8E8E93"), [&](QPainter& p) {
    p.setBrush(white);
    QPainterPath apple;
    apple.addEllipse(QRectF(24, 32, 22, 30));
    apple.addEllipse(QRectF(42, 32, 22, 30));
    // The ellipses overlap between x 42 and 46; the default odd-even fill would leave that strip
    // empty, so they are merged into one outline first.
    p.drawPath(apple.simplified());
    p.setBrush(QColor("#8E8E93"));
    p.drawEllipse(QRectF(56, 38, 14, 14));  // the bite
    p.setBrush(white);
    p.save();
    p.translate(48, 24);
    p.rotate(-35);
    p.drawEllipse(QRectF(-4, -9, 8, 14));  // the leaf
    p.restore();
  });
  badge(out("linux").c_str(), QColor("#D9D9D9"), [&](QPainter& p) {
    p.setBrush(QColor("#1C1C1C"));
    p.drawEllipse(QRectF(28, 16, 32, 58));
    p.setBrush(white);
    p.drawEllipse(QRectF(33, 34, 22, 36));
    p.drawEllipse(QRectF(36, 23, 7, 8));
    p.drawEllipse(QRectF(45, 23, 7, 8));
    p.setBrush(QColor("#F2B01E"));
    p.drawEllipse(QRectF(39, 30, 10, 6));
    p.drawEllipse(QRectF(26, 68, 16, 8));
    p.drawEllipse(QRectF(46, 68, 16, 8));
  });
  badge(out("ios").c_str(), QColor("#3A3A3C"), [&](QPainter& p) {
    // Text is drawn with the pen, which badge() has switched off.
    p.setPen(QColor("#E5E5EA"));
    QFont f;
    f.setPixelSize(26);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.drawText(QRectF(0, 0, 88, 88), Qt::AlignCenter, "iOS");
  });
  badge(out("android").c_str(), QColor("#3DDC84"), [&](QPainter& p) {
    p.setBrush(white);
    // Angles are in sixteenths of a degree, so this is the upper half of the ellipse, from y 26 to
    // 44.
    p.drawPie(QRectF(24, 26, 40, 36), 0, 180 * 16);  // head
    p.drawRoundedRect(QRectF(24, 47, 40, 24), 4, 4);  // body
    p.setBrush(QColor("#3DDC84"));
    p.drawEllipse(QRectF(34, 34, 5, 5));
    p.drawEllipse(QRectF(49, 34, 5, 5));
    p.setPen(QPen(white, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(32, 24), QPointF(36, 30));
    p.drawLine(QPointF(56, 24), QPointF(52, 30));
  });
  badge(out("manager").c_str(), QColor("#15171C"), [&](QPainter& p) {
    p.setPen(QPen(white, 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(22, 22, 44, 44));
    p.drawEllipse(QRectF(34, 22, 20, 44));
    p.drawLine(QPointF(22, 44), QPointF(66, 44));
    p.drawLine(QPointF(44, 22), QPointF(44, 66));
    p.drawLine(QPointF(26, 33), QPointF(62, 33));
    p.drawLine(QPointF(26, 55), QPointF(62, 55));
  });
  badge(out("unknown").c_str(), QColor("#48484A"), [&](QPainter& p) {
    p.setPen(white);
    QFont f;
    f.setPixelSize(46);
    f.setWeight(QFont::Bold);
    p.setFont(f);
    p.drawText(QRectF(0, 0, 88, 88), Qt::AlignCenter, "?");
  });
  return 0;
}
