#pragma once
// The always-on-top overlay window: frameless, on every desktop, never taking the keyboard when
// clicked (the steer box asks for it while the user types), moved by dragging its background and
// resized from its corner. Its position and size are saved under a frame name and restored at
// the next launch, kept on a screen that still exists. It is translucent with rounded corners
// where a compositor runs and opaque where none does. Click-through lets every click reach the
// windows below it.
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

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

  // Shows the panel in front of every window without activating the application.
  void orderFront();
  void setClickThrough(bool on);
  bool isClickThrough() const { return clickThrough_; }
  // True while a compositor runs (translucent corners then show as such).
  bool isComposited() const { return composited_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void prepareNativeWindow();
  void announceAllDesktops();
  void updateComposited();
  void saveFrame();

  QWidget* content_;
  QString autosaveName_;
  QTimer* saveTimer_;
  bool clickThrough_ = false;
  bool composited_ = false;
  bool nativePrepared_ = false;
  bool dragging_ = false;
  QPoint dragOffset_;
};
