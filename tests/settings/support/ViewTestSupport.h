#pragma once
// Helpers of the window suites: finding a child widget by its text, saving a picture of a view
// for a person to look at, and catching the addresses a view asks the desktop to open.
#include <QAbstractButton>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QString>
#include <QUrl>
#include <QWidget>

namespace viewtest {

// The first visible-or-not label whose whole text is `text`; null when none.
inline QLabel* labelWithText(const QWidget* root, const QString& text) {
  for (QLabel* l : root->findChildren<QLabel*>())
    if (l->text() == text) return l;
  return nullptr;
}

// The labels whose text contains `part`.
inline QList<QLabel*> labelsContaining(const QWidget* root, const QString& part) {
  QList<QLabel*> out;
  for (QLabel* l : root->findChildren<QLabel*>())
    if (l->text().contains(part)) out << l;
  return out;
}

// The first button whose text (with "&&" read as "&") is `text`; null when none.
template <typename Button = QAbstractButton>
Button* buttonWithText(const QWidget* root, const QString& text) {
  for (Button* b : root->findChildren<Button*>()) {
    QString shown = b->text();
    shown.replace(QStringLiteral("&&"), QStringLiteral("&"));
    if (shown == text) return b;
  }
  return nullptr;
}

// Whether `w` and every parent up to `root` is shown.
inline bool shownIn(const QWidget* w, const QWidget* root) { return w && w->isVisibleTo(root); }

// Saves `widget` as <artifacts>/<name>.png; returns the path.
inline QString saveScreenshot(QWidget* widget, const QString& name) {
  // Let queued layout work finish first, as it would before the window is painted.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  QDir().mkpath(QStringLiteral(QM_ARTIFACTS_DIR));
  const QString path = QStringLiteral(QM_ARTIFACTS_DIR "/") + name + QStringLiteral(".png");
  widget->grab().save(path);
  return path;
}

// A label whose text does not fit the space it was given (cut off at the bottom or the side).
inline QList<QLabel*> clippedLabels(const QWidget* root) {
  QList<QLabel*> out;
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(root) || l->text().isEmpty() || !l->pixmap().isNull()) continue;
    const int needed = l->wordWrap() ? l->heightForWidth(l->width()) : l->sizeHint().height();
    const bool tooNarrow = !l->wordWrap() && l->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored &&
                           l->minimumSizeHint().width() > l->width() + 1;
    if (needed > l->height() + 1 || tooNarrow) out << l;
  }
  return out;
}

// While it exists, the file addresses a view asks the desktop to open land here instead.
class OpenedUrls : public QObject {
  Q_OBJECT
 public:
  OpenedUrls() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
  ~OpenedUrls() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

}  // namespace viewtest
