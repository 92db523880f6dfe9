/*
 * Supplies the overlay's colours, fonts and tinted icons as free functions. An icon request runs
 * from icon() to iconPixmap(), which renders the SVG the first time and then answers from a cache
 * that is never emptied, so each new size or colour adds an entry.
 */
#include "overlay/OverlayStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>

namespace OverlayStyle {

QColor withOpacity(const QColor& color, double opacity) {
  QColor c = color;
  // Scales the colour's own alpha instead of replacing it: 140 at opacity 0.5 ends near 70.
  c.setAlphaF(float(color.alphaF() * opacity));
  return c;
}

QColor primary() { return QColor(255, 255, 255, 235); }
QColor secondary() { return QColor(255, 255, 255, 140); }

QFont font(double pixels, QFont::Weight weight, bool italic) {
  QFont f = QApplication::font();
  // Qt rejects pixel sizes of zero or less, so 0.3, which rounds to 0, becomes 1.
  f.setPixelSize(qMax(1, qRound(pixels)));
  f.setWeight(weight);
  f.setItalic(italic);
  return f;
}

QFont monoFont(double pixels, QFont::Weight weight) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPixelSize(qMax(1, qRound(pixels)));
  f.setWeight(weight);
  return f;
}

QPixmap iconPixmap(const QString& name, int pixels, const QColor& color, qreal devicePixelRatio) {
  // Drawn once per name, size, colour and pixel ratio (main thread only).
  static QHash<QString, QPixmap> cache;
  const QString key = QStringLiteral("%1/%2/%3/%4").arg(name).arg(pixels).arg(color.isValid() ? color.rgba() : 0u).arg(devicePixelRatio);
  if (const auto it = cache.constFind(key); it != cache.constEnd()) return *it;
  // Counted in device pixels: 9 at a ratio of 1.5 gives 13.5, rounded to 14.
  const int side = qMax(1, qRound(pixels * devicePixelRatio));
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QSvgRenderer svg(QStringLiteral(":/icons/") + name + QStringLiteral(".svg"));
  {
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(0, 0, side, side));
    if (color.isValid()) {
      // SourceIn keeps the alpha already drawn and replaces only the colour, so smooth edges
      // survive the tint.
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      p.fillRect(pixmap.rect(), color);
    }
  }
  // Set after painting, because the drawing above measures in device pixels.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  cache.insert(key, pixmap);
  return pixmap;
}

QIcon icon(const QString& name, int pixels, const QColor& color) {
  const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  QIcon result;
  result.addPixmap(iconPixmap(name, pixels, color, ratio));
  if (ratio != 1.0) result.addPixmap(iconPixmap(name, pixels, color, 1.0));
  return result;
}

void setTextColor(QWidget* label, const QColor& color) {
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
}

QString escapeMnemonic(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

}  // namespace OverlayStyle
