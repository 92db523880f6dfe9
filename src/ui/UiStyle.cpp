/*
 * Supplies the windows' shared colours, fonts, icons and small widgets. Colours are worked out
 * from a palette at the time of the call, so a widget that stores one has to ask again when the
 * palette changes. Icons are drawn from SVG resources into a cache that lives as long as the
 * program, and icon() collects several of those drawings for different screen ratios. The widget
 * builders hand ownership to the parent they are given, in the usual Qt way.
 */
#include "ui/UiStyle.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "core/Paths.h"

namespace UiStyle {

namespace {
// The window background decides, not a system setting: lightness runs from 0 to 255, and the lower
// half counts as dark.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }
QString iconPath(const QString& name) { return QStringLiteral(":/icons/") + name + QStringLiteral(".svg"); }
}  // namespace

QColor overlayPrimary() { return QColor(255, 255, 255, 235); }
QColor overlaySecondary() { return QColor(255, 255, 255, 140); }

QColor color(Tint tint, const QPalette& palette) {
  const bool dark = isDark(palette);
  switch (tint) {
    case Tint::primary:
      return palette.color(QPalette::WindowText);
    case Tint::secondary: {
      QColor c = palette.color(QPalette::WindowText);
      // Replaces the alpha of the text colour rather than scaling it, unlike withOpacity().
      c.setAlphaF(0.6f);
      return c;
    }
    // The named colours, in their dark and light variants.
    case Tint::green:
      return dark ? green : QColor(0x1E, 0x9E, 0x3F);
    case Tint::orange:
      return dark ? orange : QColor(0xD9, 0x7A, 0x00);
    case Tint::red:
      return dark ? red : QColor(0xD7, 0x26, 0x1C);
    case Tint::blue:
      return dark ? blue : QColor(0x00, 0x6F, 0xE0);
    case Tint::accent:
      return palette.color(QPalette::Highlight);
  }
  return palette.color(QPalette::WindowText);
}

QColor color(Tint tint) { return color(tint, QApplication::palette()); }

QColor withOpacity(const QColor& color, double opacity) {
  QColor c = color;
  // Scales the alpha the colour already has: 0.8 at opacity 0.5 gives 0.4.
  c.setAlphaF(float(color.alphaF() * opacity));
  return c;
}

QFont font(double pixels, QFont::Weight weight, bool italic) {
  QFont f = QApplication::font();
  // Qt does not accept a pixel size of zero or less, so tiny values are raised to 1.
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
  static QHash<QString, QPixmap> cache;  // main thread only
  // Everything that changes the drawing has to be part of the key, or a caller would get another
  // one's pixmap.
  const QString key = QStringLiteral("%1/%2/%3/%4").arg(name).arg(pixels).arg(color.isValid() ? color.rgba() : 0u).arg(devicePixelRatio);
  if (const auto it = cache.constFind(key); it != cache.constEnd()) return *it;
  // The size in device pixels: 16 at a ratio of 1.5 gives a 24 by 24 pixmap.
  const int side = qMax(1, qRound(pixels * devicePixelRatio));
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QSvgRenderer svg(iconPath(name));
  {
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(0, 0, side, side));
    if (color.isValid()) {
      // SourceIn keeps the alpha of what is drawn and replaces its colour, so the fill tints the
      // shape and its smooth edges and leaves the background transparent.
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      p.fillRect(pixmap.rect(), color);
    }
  }
  // Set only after drawing, because the painter above works in device pixels; from here on the
  // pixmap measures `pixels` on the screen again.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  cache.insert(key, pixmap);
  return pixmap;
}

QIcon icon(const QString& name, int pixels, const QColor& color) {
  QIcon result;
  // Without this check a missing drawing would give an icon of blank pixmaps, which is not null.
  if (!QFile::exists(iconPath(name))) return result;
  const qreal screen = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  result.addPixmap(iconPixmap(name, pixels, color, 1.0));
  result.addPixmap(iconPixmap(name, pixels, color, 2.0));
  if (screen != 1.0 && screen != 2.0) result.addPixmap(iconPixmap(name, pixels, color, screen));
  return result;
}

void setTextColor(QWidget* widget, const QColor& c) {
  QPalette p = widget->palette();
  // The disabled group is left out on purpose, and the three roles cover labels, text fields and
  // buttons.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::WindowText, c);
    p.setColor(group, QPalette::Text, c);
    p.setColor(group, QPalette::ButtonText, c);
  }
  widget->setPalette(p);
}

// "R&D" becomes "R&&D", which Qt shows as "R&D". Apply it once only, as a second pass would double
// the signs again.
QString literalMnemonic(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

QString plainToolTip(const QString& text) {
  // Qt takes a tooltip that looks like markup as rich text: outside text is escaped and kept as
  // it stands (blanks and line breaks included).
  return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString homeRelative(const QString& path) {
  const QString home = QDir::cleanPath(Paths::home());
  // The slash after the home folder keeps a neighbour out: with the home /home/u, /home/u/a
  // becomes ~/a but /home/u2 stays. A home of "/" is not shortened.
  if (!home.isEmpty() && home != QLatin1String("/") && (path == home || path.startsWith(home + QLatin1Char('/'))))
    return QLatin1Char('~') + path.mid(home.size());
  return path;
}

QLabel* label(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent) {
  auto* l = new QLabel(parent);
  // Set before the text, so that the label never interprets it as markup.
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  l->setFont(font(pixelSize, weight));
  return l;
}

QPushButton* smallButton(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setFont(font(11));
  b->setAutoDefault(false);
  // Grows with the font: a text height of 13 gives the minimum of 22, a height of 20 gives 28.
  b->setFixedHeight(qMax(22, b->fontMetrics().height() + 8));
  return b;
}

QVBoxLayout* scrollingColumn(QWidget* view, int margin, int spacing) {
  auto* outer = new QVBoxLayout(view);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(view);
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the page follow the width of the view, which matters because the horizontal scroll bar is
  // off.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  auto* page = new QWidget(scroll);
  auto* column = new QVBoxLayout(page);  // before setWidget(), or the page would stay hidden
  column->setContentsMargins(margin, margin, margin, margin);
  column->setSpacing(spacing);
  scroll->setWidget(page);
  return column;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

Dot::Dot(QWidget* parent) : QWidget(parent) { setFixedSize(7, 7); }

void Dot::setColor(const QColor& c) {
  // Setting the same colour again costs no repaint, so callers may do it on every status update.
  if (color_ == c) return;
  color_ = c;
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  // The floating-point rectangle spans the full 7 by 7, so the circle touches all four edges.
  p.drawEllipse(QRectF(rect()));
}

}  // namespace UiStyle

#include "moc_UiStyle.cpp"
