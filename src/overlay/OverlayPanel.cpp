#include "overlay/OverlayPanel.h"

#include <QContextMenuEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSizeGrip>
#include <QTimer>
#include <QWindow>

#include "core/Log.h"
#include "core/Preferences.h"

// X11 last: its macros (None, Status, Bool …) clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace {

Display* x11Display() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

}  // namespace

OverlayPanel::OverlayPanel(QWidget* content, const QSize& size, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      content_(content),
      usualMinimum_(content->minimumSize()),
      saveTimer_(new QTimer(this)),
      screensTimer_(new QTimer(this)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  // Clicking the overlay never makes it the active window, and help texts would otherwise show
  // only while it is.
  setAttribute(Qt::WA_AlwaysShowToolTips);
  setWindowTitle(QStringLiteral("Quillmere"));
  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content, 0, 0);
  // Resized from the bottom-right corner.
  auto* grip = new QSizeGrip(this);
  grip->setFixedSize(14, 14);
  grip->setStyleSheet(QStringLiteral("QSizeGrip { image: none; background: transparent; }"));
  layout->addWidget(grip, 0, 0, Qt::AlignBottom | Qt::AlignRight);
  setMinimumSize(content->minimumSize());
  resize(size.expandedTo(content->minimumSize()));

  saveTimer_->setSingleShot(true);
  saveTimer_->setInterval(250);
  connect(saveTimer_, &QTimer::timeout, this, &OverlayPanel::saveFrame);

  // A screen that shrinks, goes or comes: once the screens have settled, back onto one.
  screensTimer_->setSingleShot(true);
  screensTimer_->setInterval(100);
  connect(screensTimer_, &QTimer::timeout, this, &OverlayPanel::keepOnScreen);
  connect(qApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
    watchScreen(screen);
    screensTimer_->start();
  });
  connect(qApp, &QGuiApplication::screenRemoved, screensTimer_, qOverload<>(&QTimer::start));
  connect(qApp, &QGuiApplication::primaryScreenChanged, screensTimer_, qOverload<>(&QTimer::start));
  for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
}

void OverlayPanel::watchScreen(QScreen* screen) {
  connect(screen, &QScreen::geometryChanged, screensTimer_, qOverload<>(&QTimer::start));
  connect(screen, &QScreen::availableGeometryChanged, screensTimer_, qOverload<>(&QTimer::start));
}

QRect OverlayPanel::fitOnScreen(const QRect& frame, const QRect& screen, const QSize& minimum, const QRect& keepClear) {
  const auto fit = [&](const QRect& area) {
    const QSize size = frame.size().expandedTo(minimum.boundedTo(area.size())).boundedTo(area.size());
    const int x = std::clamp(frame.x(), area.x(), area.x() + area.width() - size.width());
    const int y = std::clamp(frame.y(), area.y(), area.y() + area.height() - size.height());
    return QRect(QPoint(x, y), size);
  };
  const QRect placed = fit(screen);
  if (keepClear.isEmpty() || !placed.intersects(keepClear) || !screen.intersects(keepClear)) return placed;
  QRect area = screen;
  if (keepClear.center().y() < screen.center().y())
    area.setTop(std::min(screen.bottom(), keepClear.bottom() + 1));
  else
    area.setBottom(std::max(screen.top(), keepClear.top() - 1));
  return fit(area);
}

void OverlayPanel::keepOnScreen() {
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return;
  QList<QRect> areas;
  for (const QScreen* screen : QGuiApplication::screens()) areas.append(screen->availableGeometry());
  const QRect frame = geometry();
  // The screen it overlaps most (the primary when none), then fitted to it and off the tray.
  QRect placed = placeOnScreens(frame, areas, primary->availableGeometry(), QSize(1, 1), 24);
  QRect area = primary->availableGeometry();
  for (const QRect& a : areas) {
    if (a.contains(placed.center())) area = a;
  }
  placed = fitOnScreen(placed, area, usualMinimum_, keepClear_ ? keepClear_() : QRect());
  // Where a screen is smaller than the usual minimum, the overlay may be as small as the room it
  // has there.
  const QSize minimum = usualMinimum_.boundedTo(placed.size());
  if (minimum != minimumSize()) {
    content_->setMinimumSize(minimum);
    setMinimumSize(minimum);
  }
  if (placed != frame) {
    setGeometry(placed);
    Log::shared().write(QStringLiteral("app"), QStringLiteral("overlay kept on the screen: %1,%2 %3x%4")
                                                   .arg(placed.x())
                                                   .arg(placed.y())
                                                   .arg(placed.width())
                                                   .arg(placed.height()));
  }
}

void OverlayPanel::positionTopRight(int margin) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  move(area.x() + area.width() - width() - margin, area.y() + margin);
}

QRect OverlayPanel::placeOnScreens(const QRect& saved, const QList<QRect>& screens, const QRect& primary,
                                   const QSize& minimum, int margin) {
  const QRect* best = nullptr;
  qint64 bestArea = 0;
  for (const QRect& s : screens) {
    const QRect overlap = s.intersected(saved);
    const qint64 area = qint64(overlap.width()) * overlap.height();
    if (area > bestArea) {
      bestArea = area;
      best = &s;
    }
  }
  QSize size = saved.size().expandedTo(minimum);
  if (!best) {
    size = size.boundedTo(primary.size());
    return QRect(QPoint(primary.x() + primary.width() - size.width() - margin, primary.y() + margin), size);
  }
  size = size.boundedTo(best->size());
  const int x = std::clamp(saved.x(), best->x(), best->x() + best->width() - size.width());
  const int y = std::clamp(saved.y(), best->y(), best->y() + best->height() - size.height());
  return QRect(QPoint(x, y), size);
}

bool OverlayPanel::restoreFrame(const QString& name) {
  const QStringList parts = Preferences::string(frameKey(name), QString()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (parts.size() != 4) return false;
  int v[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    v[i] = parts[i].toInt(&ok);
    if (!ok) return false;
  }
  if (v[2] <= 0 || v[3] <= 0) return false;
  QList<QRect> screens;
  for (const QScreen* s : QGuiApplication::screens()) screens.append(s->availableGeometry());
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return false;
  const QRect placed = placeOnScreens(QRect(v[0], v[1], v[2], v[3]), screens, primary->availableGeometry(),
                                      minimumSize(), 24);
  resize(placed.size());
  move(placed.topLeft());
  return true;
}

void OverlayPanel::setFrameAutosaveName(const QString& name) { autosaveName_ = name; }

void OverlayPanel::saveFrame() {
  if (autosaveName_.isEmpty()) return;
  const QRect r = geometry();
  Preferences::setValue(frameKey(autosaveName_),
                        QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()));
}

void OverlayPanel::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (!autosaveName_.isEmpty()) saveTimer_->start();
}

void OverlayPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!autosaveName_.isEmpty()) saveTimer_->start();
}

void OverlayPanel::prepareNativeWindow() {
  Display* dpy = x11Display();
  if (!dpy) return;
  // On every desktop, kept out of the task bar and the pager; set before the window is mapped,
  // so that the window manager reads them when it takes the window. A window manager removes
  // them when the window is hidden, so every showing sets them again.
  const Window w = Window(winId());
  const unsigned long all = 0xFFFFFFFFul;
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&all), 1);
  // Added to the states the window already has, each once: without a window manager nobody
  // clears the property between showings.
  const Atom property = XInternAtom(dpy, "_NET_WM_STATE", False);
  QList<Atom> states;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, property, 0, 1024, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data && type == XA_ATOM && format == 32) {
    const auto* held = reinterpret_cast<const Atom*>(data);  // format 32 comes as longs
    for (unsigned long i = 0; i < count; ++i) {
      if (!states.contains(held[i])) states.append(held[i]);
    }
  }
  if (data) XFree(data);
  for (const char* name : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER",
                           "_NET_WM_STATE_ABOVE"}) {
    const Atom atom = XInternAtom(dpy, name, False);
    if (!states.contains(atom)) states.append(atom);
  }
  XChangeProperty(dpy, w, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(states.constData()),
                  int(states.size()));
  XFlush(dpy);
  static bool told = false;
  if (!told) {
    told = true;
    Log::shared().write(QStringLiteral("app"),
                        QStringLiteral("overlay: X11 cannot keep a window out of screen captures; the overlay shows in them"),
                        Log::Level::debug);
  }
}

void OverlayPanel::announceAllDesktops() {
  // A window manager that already manages the window takes these as requests.
  Display* dpy = x11Display();
  if (!dpy) return;
  const Window w = Window(winId());
  const Window root = DefaultRootWindow(dpy);
  auto send = [&](const char* type, long a0, long a1, long a2) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, type, False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = a0;
    e.xclient.data.l[1] = a1;
    e.xclient.data.l[2] = a2;
    e.xclient.data.l[3] = 1;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  };
  send("_NET_WM_DESKTOP", long(0xFFFFFFFFul), 1, 0);
  send("_NET_WM_STATE", 1, long(XInternAtom(dpy, "_NET_WM_STATE_STICKY", False)),
       long(XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False)));
  send("_NET_WM_STATE", 1, long(XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False)), 0);
  XFlush(dpy);
}

void OverlayPanel::updateComposited() {
  bool composited = false;
  if (Display* dpy = x11Display()) {
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(dpy));
    composited = XGetSelectionOwner(dpy, XInternAtom(dpy, name.constData(), False)) != None;
  }
  if (composited != composited_ || !content_->property("composited").isValid()) {
    composited_ = composited;
    content_->setProperty("composited", composited);
    content_->update();
  }
}

void OverlayPanel::showEvent(QShowEvent* event) {
  // The show event comes before the window is mapped.
  prepareNativeWindow();
  QWidget::showEvent(event);
  updateComposited();
  // Once mapped, a window manager takes the same as requests.
  QTimer::singleShot(0, this, [this] {
    if (isVisible()) announceAllDesktops();
  });
}

void OverlayPanel::orderFront() {
  keepOnScreen();
  show();
  raise();
}

void OverlayPanel::setClickThrough(bool on) {
  if (QWindow* window = windowHandle()) window->setFlag(Qt::WindowTransparentForInput, on);
  // Taking input again, the toolkit sets the input region to the window's size at this moment,
  // so a window made larger later would let the clicks in its new part through: the region is
  // taken away instead, and the whole window takes input at every size.
  if (!on) clearInputShape();
}

void OverlayPanel::clearInputShape() {
  Display* dpy = x11Display();
  if (!dpy || !windowHandle()) return;
  XShapeCombineMask(dpy, Window(winId()), ShapeInput, 0, 0, None, ShapeSet);
  XFlush(dpy);
}

void OverlayPanel::setContextMenu(QMenu* menu) { contextMenu_ = menu; }

void OverlayPanel::contextMenuEvent(QContextMenuEvent* event) {
  if (!contextMenu_) {
    event->ignore();
    return;
  }
  contextMenu_->popup(event->globalPos());
}

void OverlayPanel::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // Dragged by its background: through the window manager when there is one, by hand otherwise.
  if (windowHandle() && windowHandle()->startSystemMove()) return;
  dragging_ = true;
  dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void OverlayPanel::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - dragOffset_);
}

void OverlayPanel::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

#include "moc_OverlayPanel.cpp"
