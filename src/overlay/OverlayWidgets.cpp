/*
 * Three small widgets that paint themselves from stored state. Setters change that state and call
 * update(), so the drawing follows later in paintEvent(). IconLabel also derives its size from its
 * font and text, while Spinner is driven by a timer tied to its visibility.
 */
#include "overlay/OverlayWidgets.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "ui/UiStyle.h"

RoundedFrame::RoundedFrame(const QColor& fill, double radius, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(radius) {}

void RoundedFrame::setFill(const QColor& fill) {
  if (fill_ == fill) return;
  fill_ = fill;
  update();
}

void RoundedFrame::setOutline(const QColor& color, bool dashed) {
  // An invalid colour removes the outline, as paintEvent() checks for one.
  outline_ = color;
  dashed_ = dashed;
  update();
}

void RoundedFrame::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), radius_, radius_);
  p.fillPath(path, fill_);
  if (outline_.isValid()) {
    // Drawn inside the edge.
    QPen pen(outline_, 1.0);
    if (dashed_) {
      pen.setDashPattern({3.0, 3.0});
      // Qt's default square cap would lengthen each dash by half the pen width at both ends,
      // turning 3 on, 3 off into 4 on, 2 off.
      pen.setCapStyle(Qt::FlatCap);
      pen.setJoinStyle(Qt::MiterJoin);
    }
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_ - 0.5, radius_ - 0.5);
  }
}

IconLabel::IconLabel(const QString& icon, const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : QWidget(parent), icon_(icon), text_(text), font_(font), color_(color) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void IconLabel::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  // The new text changes sizeHint(), so the layout has to ask again.
  updateGeometry();
  update();
}

QSize IconLabel::sizeHint() const {
  const QFontMetrics fm(font_);
  // Needs a font sized in pixels; pixelSize() is -1 for one sized in points.
  const int iconSide = font_.pixelSize();
  return QSize(iconSide + 4 + fm.horizontalAdvance(text_) + 1, qMax(fm.height(), iconSide));
}

void IconLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int iconSide = font_.pixelSize();
  p.drawPixmap(QPoint(0, (height() - iconSide) / 2),
               UiStyle::iconPixmap(icon_, iconSide, color_, devicePixelRatioF()));
  p.setFont(font_);
  p.setPen(color_);
  // The gap of 4 must match sizeHint(): with a 12 pixel font the text starts at 16.
  p.drawText(QRect(iconSide + 4, 0, width() - iconSide - 4, height()), Qt::AlignLeft | Qt::AlignVCenter, text_);
}

Spinner::Spinner(int side, QWidget* parent) : QWidget(parent), side_(side), timer_(new QTimer(this)) {
  setFixedSize(side, side);
  timer_->setInterval(80);
  connect(timer_, &QTimer::timeout, this, [this] {
    // Twelve steps of 80 ms make a full turn in 960 ms.
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

void Spinner::showEvent(QShowEvent*) { timer_->start(); }
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
  p.setPen(QPen(UiStyle::withOpacity(Qt::white, 0.2), 1.5));
  p.drawEllipse(r);
  p.setPen(QPen(UiStyle::overlaySecondary(), 1.5, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arc angles in sixteenths of a degree, counterclockwise, so the negated angle turns
  // the 100 degree arc clockwise.
  p.drawArc(r, -angle_ * 16, 100 * 16);
}

#include "moc_OverlayWidgets.cpp"
