#pragma once
// The header's second row: one input meter per channel (level bar with the speech gate's
// threshold as a tick, brighter while the level is above it) and the microphone sensitivity
// control. A meter repaints only when what it shows changes, so the 0.1 s level updates cost
// nothing while the room is silent.
#include <QColor>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <functional>

class QButtonGroup;
class QToolButton;

class MeterView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int labelWidth = 150;
  static constexpr int barHeight = 10;

  // The fraction of the bar that a level or a threshold fills: 2·√x, at most 1.
  static double scale(double x);
  static double fillWidth(double barWidth, double level);
  static double fillOpacity(double level, double gate);
  static double tickX(double barWidth, double gate);

  MeterView(const QString& label, const QColor& color, QWidget* parent = nullptr);
  void setValues(double level, double gate);

  // Geometry of what is drawn, in the widget's coordinates (for tests).
  QRectF barRect() const;
  QRectF fillRect() const;
  QRectF tickRect() const;
  double currentFillOpacity() const { return fillOpacity(level_, gate_); }
  const QString& label() const { return label_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString label_;
  QColor color_;
  double level_ = 0;
  double gate_ = 0.003;
};

// Low | Med | High: the shared sensitivity of both speech gates.
class SensitivityControl : public QWidget {
  Q_OBJECT
 public:
  // `value` starts as the stored text; a text other than the three values selects nothing.
  // `onChange` is called only when the user picks another segment.
  SensitivityControl(const QString& value, std::function<void(const QString&)> onChange, QWidget* parent = nullptr);
  const QString& value() const { return value_; }
  QToolButton* segment(int index) const;

 private:
  QString value_;
  QButtonGroup* group_;
  std::function<void(const QString&)> onChange_;
};
