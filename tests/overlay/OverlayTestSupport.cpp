/*
 * Builds transcript lines on one fixed date, so only the time varies, and grabs widgets after
 * settling their pending layouts.
 */
#include "OverlayTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QUuid>

namespace overlaytest {

TranscriptLine line(Channel channel, const QString& text, const QTime& time, bool steer) {
  return TranscriptLine{QUuid::createUuid(), channel, text, QDateTime(QDate(2026, 3, 4), time), steer};
}

QImage saveArtifact(QWidget* widget, const QString& name) {
  settle();
  const QImage image = widget->grab().toImage();
  QDir().mkpath(QStringLiteral(QM_ARTIFACTS_DIR));
  image.save(QStringLiteral(QM_ARTIFACTS_DIR "/") + name + QStringLiteral(".png"));
  return image;
}

void settle() {
  QElapsedTimer t;
  t.start();
  // Several rounds, because handling one event can post another; each processEvents call is
  // limited to 20 ms.
  for (int i = 0; i < 5; ++i) {
    QApplication::sendPostedEvents();
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

}  // namespace overlaytest
