// Draws the tray's icon: a coral rounded square with a white letter P,
// 256 × 256 RGBA. Run by hand when the artwork changes; its outputs are
// committed: tray/plenda.png, embedded in plenda-tray, and tray/plenda.ico,
// the Windows programs' icon (16 to 256 pixels, each size a PNG image, as
// Windows Vista and later read them).
//
//   build/bin/make_icon tray/plenda.png tray/plenda.ico

#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

namespace {

QImage draw_icon() {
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
  return image;
}

template <typename T>
void append_le(QByteArray& out, T value) {
  const T le = qToLittleEndian(value);
  out.append(reinterpret_cast<const char*>(&le), sizeof le);
}

// The ICO container: a 6-byte header, a 16-byte entry per image, then the
// images. A width or height of 256 is written as 0.
QByteArray ico_file(const QImage& image) {
  const int sizes[] = {16, 24, 32, 48, 64, 256};
  QList<QByteArray> pngs;
  for (int size : sizes) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).save(&buffer, "PNG");
    pngs.append(png);
  }
  QByteArray out;
  append_le<quint16>(out, 0);  // reserved
  append_le<quint16>(out, 1);  // an icon
  append_le<quint16>(out, static_cast<quint16>(pngs.size()));
  quint32 offset = static_cast<quint32>(6 + 16 * pngs.size());
  for (qsizetype i = 0; i < pngs.size(); ++i) {
    const auto side = static_cast<quint8>(sizes[i] == 256 ? 0 : sizes[i]);
    append_le<quint8>(out, side);
    append_le<quint8>(out, side);
    append_le<quint8>(out, 0);    // no palette
    append_le<quint8>(out, 0);    // reserved
    append_le<quint16>(out, 1);   // colour planes
    append_le<quint16>(out, 32);  // bits per pixel
    append_le<quint32>(out, static_cast<quint32>(pngs[i].size()));
    append_le<quint32>(out, offset);
    offset += static_cast<quint32>(pngs[i].size());
  }
  for (const QByteArray& png : pngs) out.append(png);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);  // fonts need it
  if (argc < 2) return 2;
  const QImage image = draw_icon();
  if (!image.save(argv[1], "PNG")) return 1;
  if (argc < 3) return 0;
  QFile ico(argv[2]);
  return ico.open(QIODevice::WriteOnly) && ico.write(ico_file(image)) >= 0 ? 0 : 1;
}
