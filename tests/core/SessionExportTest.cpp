// The Markdown export: the document made of the live state, and saving it.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>

#include "TestSupport.h"
#include "core/AppState.h"
#include "core/Log.h"
#include "core/SessionExport.h"

namespace {
// A document without its first line, which holds the minute it was made.
QString body(const QString& doc) { return doc.mid(doc.indexOf(QLatin1Char('\n'))); }
// Flushes before reading, so that lines logged just before are in the file.
QString logText() {
  Log::shared().flush();
  return QString::fromUtf8(testsupport::readFile(Log::shared().url()));
}
}  // namespace

TEST(SessionMarkdown, SectionsInOrderAndOnlyTheNonEmptyOnes) {
  AppState state;
  QDateTime clock = QDateTime::fromString(QStringLiteral("2026-03-05T14:07:09"), Qt::ISODate);
  // The clock is captured by reference, so each addSecs below sets the time of the next entry:
  // 14:07:09 and 65 seconds make 14:08:14, and 2 more make 14:08:16.
  state.setClock([&] { return clock; });
  state.appendFinal(1, QStringLiteral("How much is it?"));
  clock = clock.addSecs(65);
  state.appendSteer(QStringLiteral("answer in Hungarian"));
  clock = clock.addSecs(2);
  state.appendFinal(0, QStringLiteral("Let me check."));

  // Empty summary and highlights: their headings must be absent from the text expected below.
  state.setPanels(QString(), QString(), QStringLiteral("Say the price."));
  // The title takes the real time, not the state's clock. The minute may change during the call,
  // so the minute before it and the one after are both accepted.
  const QString before = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  QString doc = SessionExport::markdown(state, QStringLiteral("coach"));
  const QString after = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));

  const QString body = QStringLiteral(
      "**Persona:** coach\n\n"
      "## Advice\n\nSay the price.\n\n"
      "## Transcript\n\n"
      "- **Them** (14:07:09): How much is it?\n"
      "- **You** (14:08:14): answer in Hungarian\n"
      "- **You** (14:08:16): Let me check.\n");
  const QString head = QStringLiteral("# Quillmere session \u2014 ");
  EXPECT_TRUE(doc == head + before + "\n\n" + body || doc == head + after + "\n\n" + body) << doc.toStdString();

  state.setPanels(QStringLiteral("The gist."), QStringLiteral("A question for you."), QStringLiteral("Say the price."));
  doc = SessionExport::markdown(state, QString());
  // With no persona name the line stays, ending in a space after the asterisks.
  const qsizetype persona = doc.indexOf(QStringLiteral("\n\n**Persona:** \n\n## Summary\n\nThe gist.\n\n"));
  const qsizetype highlights = doc.indexOf(QStringLiteral("\n\n## Highlights\n\nA question for you.\n\n## Advice\n\n"));
  const qsizetype transcript = doc.indexOf(QStringLiteral("Say the price.\n\n## Transcript\n\n- **Them**"));
  // indexOf gives -1 for a missing text, so this check also guards the two after it: a section
  // that is absent cannot lie behind a position above 0.
  EXPECT_GT(persona, 0);
  EXPECT_GT(highlights, persona);
  EXPECT_GT(transcript, highlights);
}

TEST(SessionMarkdown, EmptyTranscriptEndsWithTheTranscriptHeading) {
  AppState state;
  const QString doc = SessionExport::markdown(state, QStringLiteral("watch-along"));
  // Unlike the panels, the transcript keeps its heading when it has no entries.
  EXPECT_TRUE(doc.endsWith(QStringLiteral("\n\n**Persona:** watch-along\n\n## Transcript\n\n"))) << doc.toStdString();
  EXPECT_FALSE(doc.contains(QStringLiteral("## Summary")));
}

TEST(SessionExportWrite, SavesTheDocumentOrSaysWhyNotAndKeepsTheFormerFile) {
  AppState state;
  state.appendFinal(1, QStringLiteral("Hello there."));
  const QString dir = testsupport::sandboxDir() + QStringLiteral("/export-unit");
  QDir().mkpath(dir);
  const QString path = dir + QStringLiteral("/session.md");

  ASSERT_TRUE(SessionExport::write(path, state, QStringLiteral("coach")));
  // The title lines are left out, since the minute may pass between the save and this second
  // rendering.
  EXPECT_EQ(body(QString::fromUtf8(testsupport::readFile(path))), body(SessionExport::markdown(state, QStringLiteral("coach"))));
  // The line feed makes the path end the log line, so a longer file name, such as that of a
  // temporary file, would not match.
  EXPECT_TRUE(logText().contains(QStringLiteral("[session] exported markdown to ") + path + QLatin1Char('\n')));

  // The target is a folder: nothing is written and the log says why.
  const QString folder = dir + QStringLiteral("/a-folder.md");
  // A folder in the place of the target makes the save fail, whatever rights the account running
  // the test has.
  QDir().mkpath(folder);
  EXPECT_FALSE(SessionExport::write(folder, state, QStringLiteral("coach")));
  EXPECT_TRUE(QFileInfo(folder).isDir());
  EXPECT_TRUE(logText().contains(QStringLiteral("[session] export FAILED: ")));
  // The document saved earlier in the same folder is untouched by the failed export.
  EXPECT_EQ(body(QString::fromUtf8(testsupport::readFile(path))), body(SessionExport::markdown(state, QStringLiteral("coach"))));
}
