#pragma once
// The always-on-top overlay window: frameless, on every desktop (also after being hidden and
// shown again), never taking the keyboard when clicked (the steer box asks for it while the user
// types), moved by dragging its background and resized from its corner, showing its help texts
// while another application is active. Its position and size are saved under a frame name and
// restored at the next launch; whenever the screens change it is brought back onto one, smaller
// than its usual minimum where a screen is smaller, and clear of the tray. It is translucent with
// rounded corners where a compositor runs and opaque where none does. Click-through lets every
// click reach the windows below it. A right click on its background opens its menu.
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>

class QMenu;
class QScreen;
class QTimer;

class OverlayPanel : public QWidget {
  Q_OBJECT
 public:
  OverlayPanel(QWidget* content, const QSize& size, QWidget* parent = nullptr);

  QWidget* content() const { return content_; }

  // Places the panel `margin` from the top-right corner of the primary screen's available area;
  // without a screen it stays where it is.
  void positionTopRight(int margin);
  // Restores the frame saved under `name`; false when none is saved.
  bool restoreFrame(const QString& name);
  // Saves every later move or resize under `name`.
  void setFrameAutosaveName(const QString& name);
  static QString frameKey(const QString& name) { return QStringLiteral("windowFrames/") + name; }

  // Where a saved frame goes given the screens' available areas: on the screen it overlaps most,
  // moved (and if need be shrunk) to lie fully inside it; on none of them, at the top-right of
  // `primary`.
  static QRect placeOnScreens(const QRect& saved, const QList<QRect>& screens, const QRect& primary,
                              const QSize& minimum, int margin);

  // Where a frame goes to stay visible on `screen` (an available area) and off `keepClear` (the
  // tray's icon, when it lies on that screen): inside the area, no larger than it, the minimum
  // lowered where the area is smaller; below a tray in the area's upper half, above one in its
  // lower half.
  static QRect fitOnScreen(const QRect& frame, const QRect& screen, const QSize& minimum, const QRect& keepClear);

  // Shows the panel in front of every window without activating the application, on a screen.
  void orderFront();
  void setClickThrough(bool on);
  // The area it keeps clear of (the tray icon), asked whenever it is placed.
  void setKeepClear(std::function<QRect()> keepClear) { keepClear_ = std::move(keepClear); }
  // Brings the panel onto a screen as it stands now (called whenever the screens change).
  void keepOnScreen();
  // The menu a right click on its background opens.
  void setContextMenu(QMenu* menu);

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void prepareNativeWindow();
  void announceAllDesktops();
  void clearInputShape();
  void updateComposited();
  void saveFrame();
  void watchScreen(QScreen* screen);

  QWidget* content_;
  QSize usualMinimum_;
  QString autosaveName_;
  QTimer* saveTimer_;
  QTimer* screensTimer_;
  std::function<QRect()> keepClear_;
  QPointer<QMenu> contextMenu_;
  bool composited_ = false;
  bool dragging_ = false;
  QPoint dragOffset_;
};
