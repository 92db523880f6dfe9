#pragma once
// Helpers for the overlay suites: transcript lines with set times, screenshots left as test
// artefacts, and the colour of a widget's pixel.
#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QString>
#include <QWidget>

#include "core/AppState.h"

namespace overlaytest {

TranscriptLine line(Channel channel, const QString& text, const QTime& time, bool steer = false);

// Grabs `widget` and saves it as <artifacts>/<name>.png; returns the image.
QImage saveArtifact(QWidget* widget, const QString& name);

// Runs the event loop until posted layouts and timers of zero delay have run.
void settle();

}  // namespace overlaytest
