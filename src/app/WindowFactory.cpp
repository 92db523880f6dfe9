#include "app/WindowFactory.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

namespace WindowFactory {

QWidget* makeHiddenWindow(const QString& title, const QSize& size, bool resizable, QWidget* content) {
  // Above the overlay, which stays on top of ordinary windows.
  auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->setWindowTitle(title);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  if (resizable)
    window->resize(size);
  else
    window->setFixedSize(size);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), size);
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  attachMainMenuKeys(window);
  return window;
}

void attachMainMenuKeys(QWidget* window) {
  auto* quit = new QShortcut(QKeySequence::Quit, window);
  quit->setContext(Qt::WindowShortcut);
  QObject::connect(quit, &QShortcut::activated, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void bringToFront(QWidget* window) {
  // A window that the user minimised comes back too: showing alone would leave it an icon.
  if (window->windowState() & Qt::WindowMinimized)
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace WindowFactory
