#pragma once
// Small building blocks of the overlay: a rounded, tinted frame (chips, panels, the steer box),
// an icon with a one-line label, and the busy spinner.
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

class QTimer;

// Paints a rounded rectangle behind its children; an optional outline, solid or dashed.
class RoundedFrame : public QWidget {
  Q_OBJECT
 public:
  RoundedFrame(const QColor& fill, double radius, QWidget* parent = nullptr);
  void setFill(const QColor& fill);
  void setOutline(const QColor& color, bool dashed);
  const QColor& fill() const { return fill_; }
  bool hasDashedOutline() const { return outline_.isValid() && dashed_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_;
  double radius_;
  QColor outline_;
  bool dashed_ = false;
};

// A bundled icon followed by one line of plain text, in one colour.
class IconLabel : public QWidget {
  Q_OBJECT
 public:
  IconLabel(const QString& icon, const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
  void setText(const QString& text);
  const QString& text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString icon_;
  QString text_;
  QFont font_;
  QColor color_;
};

// An indeterminate circular progress indicator; it animates only while shown.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(int side, QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(side_, side_); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int side_;
  int angle_ = 0;
  QTimer* timer_;
};
