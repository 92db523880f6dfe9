/*
 * Draws audio levels as horizontal bars and offers a three-way sensitivity choice. Levels and
 * thresholds pass through one square-root scale, so fill and tick can be compared by eye. The bar,
 * fill and tick rectangles are computed afresh from the widget's size and the last stored values;
 * painting and the repaint test share them, so both work from the same geometry. The sensitivity
 * buttons carry their table index as group id, which leads a click back to the text that is stored
 * and reported.
 */
#include "overlay/Meters.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <cmath>

#include "ui/UiStyle.h"

namespace {
// Shared by the size hint, the eliding and the painting, so the measured text matches the drawn
// text.
QFont labelFont() { return UiStyle::font(10, QFont::DemiBold); }
constexpr int kSpacing = 8;
constexpr double kTickWidth = 1.5;
}  // namespace

// The root spreads out quiet levels: 0.003 gives √0.012, about 0.11 of the bar, and 0.01 gives
// 0.2. From 0.25 up the bar is full; a negative input counts as 0, which keeps the root defined.
double MeterView::scale(double x) { return std::min(std::sqrt(4.0 * std::max(x, 0.0)), 1.0); }
// At least 2 pixels, so silence still shows a sliver.
double MeterView::fillWidth(double barWidth, double level) { return std::max(barWidth * scale(level), 2.0); }
// A level exactly at the gate counts as below it and stays dim.
double MeterView::fillOpacity(double level, double gate) { return level > gate ? 0.95 : 0.35; }
double MeterView::tickX(double barWidth, double gate) { return barWidth * scale(gate); }

MeterView::MeterView(const QString& label, const QColor& color, QWidget* parent)
    : QWidget(parent), label_(label), color_(color) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize MeterView::sizeHint() const {
  return QSize(labelWidth + kSpacing + 200, qMax(QFontMetrics(labelFont()).height(), barHeight));
}

QSize MeterView::minimumSizeHint() const { return QSize(labelWidth + kSpacing + 40, sizeHint().height()); }

QRectF MeterView::barRect() const {
  // The tick may stand just past the bar's end: keep room for it.
  const double x = labelWidth + kSpacing;
  // The 2 pixels kept free hold the 1.5 pixel tick when the gate scales to 1. A widget too narrow
  // for the label gives an empty bar, not a negative width.
  const double w = std::max(0.0, width() - x - 2.0);
  return QRectF(x, (height() - barHeight) / 2.0, w, barHeight);
}

QRectF MeterView::fillRect() const {
  const QRectF bar = barRect();
  return QRectF(bar.x(), bar.y(), fillWidth(bar.width(), level_), bar.height());
}

QRectF MeterView::tickRect() const {
  const QRectF bar = barRect();
  return QRectF(bar.x() + tickX(bar.width(), gate_), bar.y(), kTickWidth, bar.height());
}

void MeterView::setValues(double level, double gate) {
  // Repaint only when the picture changes: a fill or tick that moves by a visible step, or the
  // fill's brightness.
  const QRectF oldFill = fillRect(), oldTick = tickRect();
  const double oldOpacity = currentFillOpacity();
  // The old geometry must be read before this assignment, because the rectangles derive from the
  // stored values.
  level_ = level;
  gate_ = gate;
  const bool changed = std::abs(fillRect().width() - oldFill.width()) >= 0.25 ||
                       std::abs(tickRect().x() - oldTick.x()) >= 0.25 || currentFillOpacity() != oldOpacity;
  // Widened on the right by 3 pixels to cover a tick past the bar's end; the label lies outside
  // and is not invalidated.
  if (changed) update(barRect().adjusted(-1, -1, 3, 1).toAlignedRect());
}

void MeterView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setFont(labelFont());
  p.setPen(UiStyle::overlaySecondary());
  p.drawText(QRect(0, 0, labelWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetrics(labelFont()).elidedText(label_, Qt::ElideRight, labelWidth));
  const QRectF bar = barRect();
  QPainterPath track;
  track.addRoundedRect(bar, 3, 3);
  p.fillPath(track, QColor(255, 255, 255, int(0.08 * 255)));
  QPainterPath fill;
  // The horizontal radius is at most half the width, so the 2 pixel sliver gets radius 1.
  fill.addRoundedRect(fillRect(), std::min(3.0, fillRect().width() / 2), 3);
  p.fillPath(fill, UiStyle::withOpacity(color_, currentFillOpacity()));
  // Drawn last, so the tick stays visible over the fill.
  p.fillRect(tickRect(), QColor(255, 255, 255, int(0.7 * 255)));
}

// ---- SensitivityControl ----

namespace {
struct Segment {
  const char* label;
  const char* value;
};
// The order sets both the left-to-right position and the button id.
constexpr Segment kSegments[] = {{"Low", "low"}, {"Med", "medium"}, {"High", "high"}};
}  // namespace

SensitivityControl::SensitivityControl(const QString& value, std::function<void(const QString&)> onChange,
                                       QWidget* parent)
    : QWidget(parent), value_(value), group_(new QButtonGroup(this)), onChange_(std::move(onChange)) {
  setFixedWidth(130);
  setToolTip(tr("Microphone sensitivity \u2014 High picks up quiet speech, Low ignores room noise"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  group_->setExclusive(true);
  for (int i = 0; i < 3; ++i) {
    auto* button = new QToolButton(this);
    button->setText(tr(kSegments[i].label));
    button->setCheckable(true);
    button->setFont(UiStyle::font(10, QFont::Medium));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setFixedHeight(18);
    // The style sheet below rounds the outer corners by these names.
    button->setObjectName(i == 0 ? "first" : i == 2 ? "last" : "middle");
    button->setChecked(value == QLatin1String(kSegments[i].value));
    group_->addButton(button, i);
    layout->addWidget(button);
  }
  setStyleSheet(QStringLiteral(
      "QToolButton { color: rgba(255,255,255,200); background: rgba(255,255,255,20); border: 1px solid rgba(255,255,255,30);"
      " padding: 0px; margin: 0px; }"
      "QToolButton#first { border-top-left-radius: 5px; border-bottom-left-radius: 5px; }"
      "QToolButton#last { border-top-right-radius: 5px; border-bottom-right-radius: 5px; }"
      "QToolButton:checked { background: rgba(255,255,255,70); color: white; }"
      "QToolButton:hover:!checked { background: rgba(255,255,255,38); }"));
  // Reacts to clicks only; the initial setChecked does not report a change.
  connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
    const QString chosen = QLatin1String(kSegments[id].value);
    if (chosen == value_) return;  // the segment already selected
    value_ = chosen;
    // Called after the new value is stored, so a callback that reads value() sees the new choice.
    if (onChange_) onChange_(chosen);
  });
}

// Null for an index outside 0 to 2; the cast holds because the group contains only tool buttons.
QToolButton* SensitivityControl::segment(int index) const { return static_cast<QToolButton*>(group_->button(index)); }

#include "moc_Meters.cpp"
