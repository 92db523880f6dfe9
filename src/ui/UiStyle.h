#pragma once
// The look shared by every window: the named colours (the overlay's dark surface, and a light or
// dark variant to suit a window's palette), fonts in the sizes the windows are drawn at (logical
// pixels), our own icons drawn in one colour, and small building blocks (plain-text labels, status
// dots, dividers). Widgets: main thread only.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace UiStyle {

// The named colours in their dark variants.
inline const QColor blue{0x0A, 0x84, 0xFF};
inline const QColor green{0x30, 0xD1, 0x58};
inline const QColor orange{0xFF, 0x9F, 0x0A};
inline const QColor yellow{0xFF, 0xD6, 0x0A};
inline const QColor cyan{0x64, 0xD2, 0xFF};
inline const QColor red{0xFF, 0x45, 0x3A};

// The overlay is always dark: its surface and its primary and secondary foreground.
inline const QColor overlaySurface{0x1C, 0x1C, 0x1E};
QColor overlayPrimary();
QColor overlaySecondary();

// The colours of the ordinary windows, taken from their palette.
enum class Tint { primary, secondary, green, orange, red, blue, accent };
// The colour of a tint for widgets drawn with `palette` (the application's when omitted): the
// named colours in their dark variant on a dark palette, else in their light variant.
QColor color(Tint tint, const QPalette& palette);
QColor color(Tint tint);

// `color` at `opacity` (0…1) of its own alpha.
QColor withOpacity(const QColor& color, double opacity);

// The interface font at `pixels` logical pixels, and the monospaced one.
QFont font(double pixels, QFont::Weight weight = QFont::Normal, bool italic = false);
QFont monoFont(double pixels, QFont::Weight weight = QFont::Normal);

// Our icon ":/icons/<name>.svg" drawn at `pixels` in `color` (the drawing's own colours when
// `color` is invalid), for a screen of `devicePixelRatio`. Drawn once per name, size, colour and
// ratio, then kept.
QPixmap iconPixmap(const QString& name, int pixels, const QColor& color = QColor(), qreal devicePixelRatio = 1.0);
// The same as an icon, sharp at 1×, 2× and the screen's own ratio; a null icon when we have no
// drawing of that name.
QIcon icon(const QString& name, int pixels, const QColor& color = QColor());

// Sets the text colour of a label or another widget. A disabled control keeps the style's
// disabled text colour, so that it looks disabled.
void setTextColor(QWidget* widget, const QColor& color);
// `text` for a button or menu item: "&" stays an ampersand instead of marking a shortcut key, so
// that a name from outside shows as typed.
QString literalMnemonic(QString text);
// A tooltip that shows `text` (a file, device or persona name …) as plain text, never as markup.
QString plainToolTip(const QString& text);
// A path with the home folder written as "~".
QString homeRelative(const QString& path);

// A label that shows `text` as plain text (never as rich text), in the given font.
QLabel* label(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);
// A button of the small control size: 11 px text, compact height; never the default button.
QPushButton* smallButton(const QString& text, QWidget* parent = nullptr);
// Fills `view` with a page that scrolls up and down (never sideways) and returns the page's
// column, with the given margin on every side and spacing between its children.
QVBoxLayout* scrollingColumn(QWidget* view, int margin, int spacing);
// A thin horizontal line between sections.
QFrame* divider(QWidget* parent = nullptr);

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

}  // namespace UiStyle
