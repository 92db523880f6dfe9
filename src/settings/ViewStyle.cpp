/*
 * Turns palettes, tints and names into ready colours, fonts, icons and small widgets, so that
 * windows built from them look alike. The tinting functions decide between light and dark from the
 * palette at the moment of the call and keep no state, so a caller must ask again after a theme
 * change. The widget builders hand back objects owned by the parent they were given. Dot is the
 * one type with state: a new colour is stored, a repaint is requested, and the paint event draws
 * with it.
 */
#include "settings/ViewStyle.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "core/Paths.h"

namespace ViewStyle {

namespace {
// Lightness runs from 0 to 255, so a window background of 127 counts as dark and one of 128 as
// light.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }
}  // namespace

QColor color(Tint tint, const QPalette& palette) {
  const bool dark = isDark(palette);
  switch (tint) {
    case Tint::primary:
      return palette.color(QPalette::WindowText);
    case Tint::secondary: {
      QColor c = palette.color(QPalette::WindowText);
      // Translucent text blends with whatever lies behind it, so one rule serves light and dark
      // palettes.
      c.setAlphaF(0.6f);
      return c;
    }
    // The platform's named colours, in their light and dark variants.
    case Tint::green:
      return dark ? QColor(0x30, 0xD1, 0x58) : QColor(0x1E, 0x9E, 0x3F);
    case Tint::orange:
      return dark ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xD9, 0x7A, 0x00);
    case Tint::red:
      return dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xD7, 0x26, 0x1C);
    case Tint::blue:
      return dark ? QColor(0x0A, 0x84, 0xFF) : QColor(0x00, 0x6F, 0xE0);
    case Tint::accent:
      return palette.color(QPalette::Highlight);
  }
  // Reached only for a value outside the enum; it falls back to the plain text colour.
  return palette.color(QPalette::WindowText);
}

QColor color(Tint tint) { return color(tint, QApplication::palette()); }

QFont font(int pixelSize, QFont::Weight weight, bool mono) {
  QFont f = mono ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  return f;
}

// The drawing serves as a stencil: its shape and transparency are kept while its own colours are
// replaced by the tint. A missing or unreadable file gives a null icon, so callers can test
// isNull().
QIcon icon(const QString& name, const QColor& tint, int pixelSize) {
  QSvgRenderer svg(QStringLiteral(":/icons/") + name + QStringLiteral(".svg"));
  QIcon result;
  if (!svg.isValid()) return result;
  // Drawn at 1× and 2×, so that the icon stays sharp on a scaled screen.
  for (int scale : {1, 2}) {
    QPixmap pixmap(pixelSize * scale, pixelSize * scale);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p);
    // SourceIn keeps the alpha already in the pixmap and takes the colour from the fill, so the
    // rectangle colours just the drawn shape. It must follow render().
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pixmap.rect(), tint);
    p.end();
    // Set after painting, because pixmap.rect() counts device pixels while a painter on a scaled
    // pixmap works in logical ones. For size 16 the two pixmaps are 16 and 32 pixels wide, both
    // shown as 16.
    pixmap.setDevicePixelRatio(scale);
    result.addPixmap(pixmap);
  }
  return result;
}

QLabel* label(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent) {
  auto* l = new QLabel(parent);
  // The format is set before the text, so the text is never examined for markup.
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  l->setFont(font(pixelSize, weight));
  return l;
}

void setTextColor(QWidget* widget, const QColor& c) {
  // A disabled control keeps the style's disabled text colour, so that it looks disabled.
  QPalette p = widget->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::WindowText, c);
    p.setColor(group, QPalette::Text, c);
    p.setColor(group, QPalette::ButtonText, c);
  }
  widget->setPalette(p);
}

QString plainToolTip(const QString& text) {
  // Qt takes a tooltip that looks like markup as rich text: outside text is escaped and kept as
  // it stands (blanks and line breaks included).
  return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QPushButton* smallButton(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setFont(font(11));
  // Inside a dialog, push buttons are auto-default and could be triggered by Enter.
  b->setAutoDefault(false);
  // Measured after setFont(), since the height depends on the font. A 13 px line gives 21 and is
  // raised to 22; a 16 px line gives 24, so larger fonts are not clipped.
  b->setFixedHeight(qMax(22, b->fontMetrics().height() + 8));
  return b;
}

// The view must not have a layout yet, because a widget accepts just one. Callers add their
// children to the returned column, not to the view's own layout.
QVBoxLayout* scrollingColumn(QWidget* view, int margin, int spacing) {
  auto* outer = new QVBoxLayout(view);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(view);
  scroll->setFrameShape(QFrame::NoFrame);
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

// Doubles each ampersand: "R&D" becomes "R&&D", which Qt displays as "R&D".
QString literalMnemonic(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

QString homeRelative(const QString& path) {
  const QString home = QDir::cleanPath(Paths::home());
  // The slash makes the match end at a folder boundary: with home "/home/ann", "/home/ann/x"
  // becomes "~/x" but "/home/anna" stays as it is. An empty home or "/" is excluded, or every
  // absolute path would be shortened.
  if (!home.isEmpty() && home != QLatin1String("/") && (path == home || path.startsWith(home + QLatin1Char('/'))))
    return QLatin1Char('~') + path.mid(home.size());
  return path;
}

Dot::Dot(QWidget* parent) : QWidget(parent) { setFixedSize(7, 7); }

void Dot::setColor(const QColor& c) {
  // Setting the same colour again costs no repaint, so callers may do it on each status refresh.
  if (color_ == c) return;
  color_ = c;
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(QRectF(rect()));
}

}  // namespace ViewStyle
