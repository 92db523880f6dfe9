/*
 * Builds the whole Markdown document in memory from the live state, then hands its UTF-8 bytes to
 * one save call, so the file is not touched until the text is complete.
 */
#include "core/SessionExport.h"

#include <QDateTime>
#include <utility>

#include "core/AppState.h"
#include "core/Log.h"
#include "core/RegularFile.h"
#include "core/SessionStore.h"

namespace SessionExport {

QString markdown(const AppState& state, const QString& persona) {
  QString doc;
  doc += QStringLiteral("# Quillmere session \u2014 ") +
         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QStringLiteral("\n\n");
  doc += QStringLiteral("**Persona:** ") + persona + QStringLiteral("\n\n");
  // Each heading brings its own blank line and must stay within Latin-1, because the loop decodes
  // it as such.
  const std::pair<const char*, QString> sections[] = {
      {"## Summary\n\n", state.summaryTarget()},
      {"## Highlights\n\n", state.highlightsTarget()},
      {"## Advice\n\n", state.adviceTarget()},
  };
  for (const auto& [heading, text] : sections) {
    // An empty panel loses its heading too: with only advice present, "## Advice" directly follows
    // the persona.
    if (text.isEmpty()) continue;
    doc += QLatin1String(heading) + text + QStringLiteral("\n\n");
  }
  // Unlike the panels, this heading appears even when there are no lines.
  doc += QStringLiteral("## Transcript\n\n");
  for (const TranscriptLine& line : state.lines()) {
    // Gives, for example, "- **You** (14:03:07): Hello" for channel 0.
    doc += QStringLiteral("- **") + channelLabel(line.channel) + QStringLiteral("** (") +
           line.time.toLocalTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("): ") + line.text +
           QLatin1Char('\n');
  }
  return doc;
}

bool write(const QString& path, const AppState& state, const QString& persona) {
  QString error;
  if (!RegularFile::save(path, markdown(state, persona).toUtf8(), &error)) {
    Log::shared().write(SessionStore::logTag, QStringLiteral("export FAILED: ") + error);
    return false;
  }
  Log::shared().write(SessionStore::logTag, QStringLiteral("exported markdown to ") + path);
  return true;
}

}  // namespace SessionExport
