#pragma once
// The look shared by the settings, help and personas windows: fonts in the sizes the windows are
// drawn at (logical pixels), the named colours in a light or a dark variant to suit the palette,
// our own tinted icons, and small building blocks (plain-text labels, status dots, dividers).
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ViewStyle {

enum class Tint { primary, secondary, green, orange, red, blue, accent };

// The colour of a tint for widgets drawn with `palette` (the application's when omitted).
QColor color(Tint tint, const QPalette& palette);
QColor color(Tint tint);

// The interface font at `pixelSize`; the monospaced design with `mono`.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal, bool mono = false);

// An icon of ours (":/icons/<name>.svg") drawn in one colour.
QIcon icon(const QString& name, const QColor& tint, int pixelSize = 16);

// A label that shows `text` as plain text (never as rich text), in the given font.
QLabel* label(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);
// Sets the text colour of a label or another widget.
void setTextColor(QWidget* widget, const QColor& color);
// A tooltip that shows `text` (a file, device or persona name …) as plain text, never as markup.
QString plainToolTip(const QString& text);
// A button of the small control size: 11 px text, compact height; never the default button.
QPushButton* smallButton(const QString& text, QWidget* parent = nullptr);
// Fills `view` with a page that scrolls up and down (never sideways) and returns the page's
// column, with the given margin on every side and spacing between its children.
QVBoxLayout* scrollingColumn(QWidget* view, int margin, int spacing);
// A thin horizontal line between sections.
QFrame* divider(QWidget* parent = nullptr);
// `text` for a button or menu item: "&" stays an ampersand instead of marking a shortcut key.
QString literalMnemonic(QString text);
// A path with the home folder written as "~".
QString homeRelative(const QString& path);

// A filled circle, 7 by 7, in one colour.
class Dot : public QWidget {
  Q_OBJECT
 public:
  explicit Dot(QWidget* parent = nullptr);
  void setColor(const QColor& color);
  const QColor& dotColor() const { return color_; }
  QSize sizeHint() const override { return {7, 7}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
};

}  // namespace ViewStyle
