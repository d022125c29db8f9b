// Draws the tray's icon: a coral rounded square with a white letter P,
// 256 × 256 RGBA. Run by hand when the artwork changes; its output,
// tray/plenda.png, is committed and embedded in plenda-tray.
//
//   build/bin/make_icon tray/plenda.png

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);  // fonts need it
  if (argc < 2) return 2;
  QImage image(256, 256, QImage::Format_RGBA8888);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath square;
  square.addRoundedRect(QRectF(8, 8, 240, 240), 48, 48);
  painter.fillPath(square, QColor(0xF0, 0x5A, 0x50));
  QFont font("DejaVu Sans");
  font.setBold(true);
  font.setPixelSize(176);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRectF(0, 0, 256, 256), Qt::AlignCenter, "P");
  painter.end();
  return image.save(argv[1], "PNG") ? 0 : 1;
}
