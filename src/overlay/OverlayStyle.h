#pragma once
// The overlay's look in one place: its colours (dark translucent surface, named accent colours),
// fonts given in logical pixels, and the bundled icons drawn in a tint.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QWidget;

namespace OverlayStyle {

// Named colours (dark appearance).
inline const QColor blue{0x0A, 0x84, 0xFF};
inline const QColor green{0x30, 0xD1, 0x58};
inline const QColor orange{0xFF, 0x9F, 0x0A};
inline const QColor yellow{0xFF, 0xD6, 0x0A};
inline const QColor cyan{0x64, 0xD2, 0xFF};
inline const QColor red{0xFF, 0x45, 0x3A};
// The surface behind the overlay's content.
inline const QColor surface{0x1C, 0x1C, 0x1E};

// `color` at `opacity` (0…1) of its own alpha.
QColor withOpacity(const QColor& color, double opacity);
// The primary and secondary foreground styles on the dark surface.
QColor primary();
QColor secondary();

// The interface font at `pixels` logical pixels.
QFont font(double pixels, QFont::Weight weight = QFont::Normal, bool italic = false);
QFont monoFont(double pixels, QFont::Weight weight = QFont::Normal);

// The bundled icon ":/icons/<name>.svg" drawn at `pixels` in `color` (the SVG's own colours when
// `color` is invalid), for the screen's pixel ratio.
QPixmap iconPixmap(const QString& name, int pixels, const QColor& color = QColor(), qreal devicePixelRatio = 1.0);
QIcon icon(const QString& name, int pixels, const QColor& color = QColor());

// Sets the colour a label draws its text in.
void setTextColor(QWidget* label, const QColor& color);

// "&" doubled, so that a text from outside shows as typed in a menu or on a button.
QString escapeMnemonic(QString text);

}  // namespace OverlayStyle
