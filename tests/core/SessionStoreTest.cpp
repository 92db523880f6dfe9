/*
 * Checks a recorder that writes a conversation as lines of JSON, one folder per session. The tests
 * append records, call flush and then read the file back, since records pass through a queue on
 * their way to the disk. The failure tests make the disk refuse writes, watch the queue through
 * waitingRecords and the report texts through Reports, then lift the fault and wait for the queue
 * to empty. Others follow the records past the end of the store, into fallback folders and the
 * notice given at the next start. Report texts are compared word for word, so a change of wording
 * or count there has to be made here too.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "Faults.h"
#include "LogTail.h"
#include "TestSupport.h"
#include "core/Paths.h"
#include "core/SessionStore.h"

using testsupport::modeOf;

namespace {

// Splits a session file into records and checks on the way that the last one is complete. "a\nb\n"
// splits into "a", "b" and an empty piece, which is dropped so that the size is the number of
// records. An empty file gives an empty list.
QList<QByteArray> fileLines(const QString& path) {
  QByteArray bytes = testsupport::readFile(path);
  EXPECT_TRUE(bytes.isEmpty() || bytes.endsWith('\n')) << "every record ends with a line feed";
  QList<QByteArray> lines = bytes.split('\n');
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

// A line that is not JSON fails the test but does not stop it: the object returned is then empty
// and its fields read as empty strings. Some tests call this for that check alone and ignore the
// result.
QJsonObject parse(const QByteArray& line) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
  return doc.object();
}

QString jsonl(SessionStore& store) { return store.sessionDir() + QStringLiteral("/session.jsonl"); }

// Makes a folder, or a file holding one start record, with exactly the given mode. A failed ASSERT
// in here leaves this helper and not the calling test, which goes on unless it wraps the call in
// ASSERT_NO_FATAL_FAILURE.
void makeWithMode(const QString& path, mode_t mode, bool folder) {
  if (folder) {
    ASSERT_TRUE(QDir().mkpath(path));
  } else {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"t\":\"start\",\"at\":\"2020-01-01T00:00:00Z\"}\n");
  }
  // Set by chmod because the rights given at creation are cut by the umask.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Whole seconds and a closing Z; a fraction or an offset such as +01:00 does not match.
const QRegularExpression kIsoUtc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));

// The reports a store hands to its log callback.
class Reports {
 public:
  // The handler holds a pointer to this object, so the object must outlive the store that calls
  // it. The tests declare their Reports before the store, and locals are destroyed in reverse
  // order.
  SessionStore::LogHandler handler() {
    return [this](SessionStore::Report kind, const QString& text) {
      // The store may report from a thread other than the one reading the lists. Text and kind are
      // added under one lock, so the same index in both lists means the same report.
      std::lock_guard lock(m_);
      texts_ << text;
      kinds_ << kind;
    };
  }
  // Gives a copy made under the lock, so a test can go through it while further reports come in.
  QStringList texts() {
    std::lock_guard lock(m_);
    return texts_;
  }
  QList<SessionStore::Report> kinds() {
    std::lock_guard lock(m_);
    return kinds_;
  }

 private:
  std::mutex m_;
  QStringList texts_;
  QList<SessionStore::Report> kinds_;
};

// Gives each test its own temporary folder, removed afterwards. The sessions folder in it is not
// made here: either the store has to make it or a test puts something in its way.
struct SessionStoreTest : ::testing::Test {
  QTemporaryDir tmp;
  QString root() const { return tmp.path() + QStringLiteral("/sessions"); }
  // An empty file where the sessions folder should be: no folder can be made there.
  void putAFileWhereTheFolderGoes() const {
    QFile blocker(root());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
};

}  // namespace

TEST_F(SessionStoreTest, FirstSessionStartsWithFolderLogLineAndStartRecord) {
  // A second of slack on either side of the constructor, as the time of the session is taken
  // somewhere inside it.
  const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
  SessionStore store(root());
  const QDateTime after = QDateTime::currentDateTime().addSecs(1);
  store.flush();

  const QString dir = store.sessionDir();
  EXPECT_EQ(QFileInfo(dir).path(), root());
  // The folder name is read back as local time, while the "at" field of the records is in UTC.
  const QDateTime named = QDateTime::fromString(QFileInfo(dir).fileName(), QStringLiteral("yyyy-MM-dd_HHmmss"));
  ASSERT_TRUE(named.isValid()) << dir.toStdString();
  // The name has no milliseconds, so they are taken off the lower bound as well: with a bound of
  // 10:00:04.700, a folder named for 10:00:04 is still accepted.
  EXPECT_GE(named, before.addMSecs(-before.time().msec()));
  EXPECT_LE(named, after);

  const QList<QByteArray> lines = fileLines(jsonl(store));
  ASSERT_EQ(lines.size(), 1);
  const QJsonObject start = parse(lines[0]);
  // QJsonObject gives its keys sorted, so this says which keys there are and not their order in
  // the file.
  EXPECT_EQ(start.keys(), (QStringList{"at", "t"}));
  EXPECT_EQ(start["t"].toString(), "start");
  EXPECT_TRUE(kIsoUtc.match(start["at"].toString()).hasMatch()) << start["at"].toString().toStdString();

  const QString log = testsupport::logText();
  // No handler is set in this test; the line reaches the application's log all the same.
  EXPECT_TRUE(log.contains("[session] recording to " + jsonl(store))) << log.toStdString();
}

TEST_F(SessionStoreTest, RecordsCarrySpeakerKeysAndStringValues) {
  // The 750 milliseconds are there to show that records cut the time to the whole second and do
  // not round it: 09.750 is written as 09.
  const QDateTime fixed = QDateTime::fromString(QStringLiteral("2026-03-05T14:07:09.750Z"), Qt::ISODateWithMs);
  SessionStore store(root(), [&] { return fixed; });
  store.appendUtterance(0, QStringLiteral("hello"));
  store.appendUtterance(1, QStringLiteral("hi there"));
  store.appendUtterance(2, QStringLiteral("third"));
  store.appendSteering(QStringLiteral("focus on pricing"));
  store.recordPanels(QStringLiteral("S"), QStringLiteral("H"), QStringLiteral("A"));
  store.flush();

  const QList<QByteArray> lines = fileLines(jsonl(store));
  // The start record and the five appended above.
  ASSERT_EQ(lines.size(), 6);
  for (const QByteArray& line : lines) {
    const QJsonObject o = parse(line);
    EXPECT_EQ(o["at"].toString(), "2026-03-05T14:07:09Z");
    // Even the speaker is a string, "You" or "Them", and not the channel number.
    for (auto it = o.begin(); it != o.end(); ++it) EXPECT_TRUE(it.value().isString()) << it.key().toStdString();
  }
  // Compared as bytes, which fixes the key order and the spacing of the start record. The other
  // records are compared as parsed objects, where order does not count.
  EXPECT_EQ(lines[0], R"({"t":"start","at":"2026-03-05T14:07:09Z"})");
  EXPECT_EQ(parse(lines[1]), (QJsonObject{{"t", "line"}, {"at", "2026-03-05T14:07:09Z"}, {"speaker", "You"}, {"text", "hello"}}));
  EXPECT_EQ(parse(lines[2])["speaker"].toString(), "Them");
  EXPECT_EQ(parse(lines[3])["speaker"].toString(), "Them") << "every channel but 0 is Them";
  EXPECT_EQ(parse(lines[4]), (QJsonObject{{"t", "steer"}, {"at", "2026-03-05T14:07:09Z"}, {"text", "focus on pricing"}}));
  EXPECT_EQ(parse(lines[5]), (QJsonObject{{"t", "panels"},
                                          {"at", "2026-03-05T14:07:09Z"},
                                          {"summary", "S"},
                                          {"highlights", "H"},
                                          {"advice", "A"}}));
}

TEST_F(SessionStoreTest, AwkwardTextsAreEscapedOntoOneLine) {
  SessionStore store(root());
  const QString texts[] = {
      QStringLiteral("she said \"no\" \\ then left"),
      QStringLiteral("line one\nline two\r\nline three"),
      QStringLiteral("tab\there, bell\a, nul") + QChar(0) + QStringLiteral(" end"),
      QStringLiteral("separators \u2028 and \u2029 and \u0085 and \x7f"),
      QString::fromUtf8("emoji \U0001F600 and \u00e9\u0301 and \u65e5\u672c"),
  };
  // Each text goes in as a line record, and three go in again as panels below, so both kinds of
  // record are put through the escaping.
  for (const QString& t : texts) store.appendUtterance(1, t);
  store.recordPanels(texts[1], texts[0], texts[3]);
  store.flush();

  const QList<QByteArray> lines = fileLines(jsonl(store));
  // One start record, one line for each text and one for the panels. A line feed left unescaped
  // would split a record and raise the count.
  ASSERT_EQ(lines.size(), 1 + std::size(texts) + 1);
  for (const QByteArray& line : lines) {
    const QString decoded = QString::fromUtf8(line);
    // Besides control characters this rules out U+2028 and U+2029, which JSON permits inside a
    // string but some readers take for line ends. U+0085 and U+007F may stand unescaped; they only
    // have to come back unchanged.
    for (QChar c : decoded) EXPECT_FALSE(c.unicode() < 0x20 || c == QChar(0x2028) || c == QChar(0x2029)) << line.toStdString();
  }
  // The index is one higher in the file because the start record comes first.
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(parse(lines[int(i) + 1])["text"].toString(), texts[i]) << i;
  const QJsonObject panels = parse(lines.last());
  EXPECT_EQ(panels["summary"].toString(), texts[1]);
  EXPECT_EQ(panels["highlights"].toString(), texts[0]);
  EXPECT_EQ(panels["advice"].toString(), texts[3]);

  // A lone half of a surrogate pair has no UTF-8 form: it becomes the replacement character.
  const QByteArray lone = SessionStore::recordLine({{"text", QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b")}});
  // recordLine ends its result with the line feed, which is cut off before parsing.
  EXPECT_EQ(parse(lone.chopped(1))["text"].toString(), QStringLiteral("a\ufffdb"));
}

TEST_F(SessionStoreTest, NewSessionMovesRecordsToANewFolderAndKeepsTheOld) {
  QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-05T14:07:09"), Qt::ISODate);
  // Atomic because the store calls the clock, possibly from a thread of its own, while the test
  // changes the value.
  std::atomic<bool> later{false};
  SessionStore store(root(), [&] { return later ? now.addSecs(1) : now; });
  store.appendUtterance(0, QStringLiteral("old one"));
  // Asked for before the new session starts, since sessionDir then names the new folder.
  const QString oldDir = store.sessionDir();
  EXPECT_EQ(QFileInfo(oldDir).fileName(), QStringLiteral("2026-03-05_140709"));

  later = true;
  // There is no flush before this on purpose: a record still queued for the old session must end
  // up in the old file and not in the new one.
  store.startNewSession();
  store.appendUtterance(1, QStringLiteral("new one"));
  store.flush();

  const QString newDir = store.sessionDir();
  EXPECT_EQ(QFileInfo(newDir).fileName(), QStringLiteral("2026-03-05_140710"));
  const QList<QByteArray> oldLines = fileLines(oldDir + QStringLiteral("/session.jsonl"));
  ASSERT_EQ(oldLines.size(), 2);
  EXPECT_EQ(parse(oldLines[1])["text"].toString(), "old one");
  const QList<QByteArray> newLines = fileLines(newDir + QStringLiteral("/session.jsonl"));
  ASSERT_EQ(newLines.size(), 2);
  EXPECT_EQ(parse(newLines[0])["t"].toString(), "start");
  EXPECT_EQ(parse(newLines[1])["text"].toString(), "new one");
}

TEST_F(SessionStoreTest, SessionsStartedWithinOneSecondGetDistinctFolders) {
  const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-05T14:07:09"), Qt::ISODate);
  // The clock stands still, so every session here would get the same folder name if nothing told
  // them apart.
  SessionStore store(root(), [&] { return now; });
  store.appendUtterance(0, QStringLiteral("first session"));
  const QString first = store.sessionDir();
  store.startNewSession();
  store.appendUtterance(0, QStringLiteral("second session"));
  const QString second = store.sessionDir();
  // Puts the first two sessions on disk before another store looks for a free name.
  store.flush();

  // A third store (a second launch within the same second) must not reuse either folder.
  SessionStore other(root(), [&] { return now; });
  other.flush();

  EXPECT_EQ(QFileInfo(first).fileName(), "2026-03-05_140709");
  EXPECT_EQ(QFileInfo(second).fileName(), "2026-03-05_140709-2");
  // The second store shares no memory with the first, so it can learn that the plain name and -2
  // are taken only from the folders on disk.
  EXPECT_EQ(QFileInfo(other.sessionDir()).fileName(), "2026-03-05_140709-3");
  ASSERT_EQ(fileLines(first + "/session.jsonl").size(), 2) << "the earlier file keeps its records";
  EXPECT_EQ(parse(fileLines(first + "/session.jsonl")[1])["text"].toString(), "first session");
  EXPECT_EQ(parse(fileLines(second + "/session.jsonl")[1])["text"].toString(), "second session");
}

// One thread appends line records and the other steering records, both numbered from 0. The kinds
// may mix in any way, but within each kind the numbers must rise without a gap.
TEST_F(SessionStoreTest, RecordsFromTwoThreadsAllArriveInEachThreadsOrder) {
  SessionStore store(root());
  constexpr int kEach = 500;
  std::thread worker([&] {
    for (int i = 0; i < kEach; ++i) store.appendUtterance(1, QString::number(i));
  });
  for (int i = 0; i < kEach; ++i) store.appendSteering(QString::number(i));
  worker.join();
  store.flush();

  const QList<QByteArray> lines = fileLines(jsonl(store));
  ASSERT_EQ(lines.size(), 1 + 2 * kEach);
  int nextLine = 0, nextSteer = 0;
  for (int i = 1; i < lines.size(); ++i) {
    const QJsonObject o = parse(lines[i]);
    // The reference picks the counter for this record's kind, and next++ below moves that one on.
    // A lost, doubled or swapped record makes the number differ from the counter.
    int& next = o["t"].toString() == "line" ? nextLine : nextSteer;
    EXPECT_EQ(o["text"].toString().toInt(), next++);
  }
  EXPECT_EQ(nextLine, kEach);
  EXPECT_EQ(nextSteer, kEach);
}

// A file where the sessions folder should be: nothing can be created, the records wait and the
// failure is reported once; once the file is gone, the session is created with every record.
TEST_F(SessionStoreTest, AFolderThatCannotBeMadeIsTriedAgain) {
  // The helper's ASSERT would end only the helper, so the wrapper is needed to stop the test when
  // the blocking file could not be made.
  ASSERT_NO_FATAL_FAILURE(putAFileWhereTheFolderGoes());
  Reports reports;
  SessionStore store(root());
  store.setOnLog(reports.handler());
  store.appendUtterance(0, QStringLiteral("waiting"));
  store.flush();
  EXPECT_TRUE(QFileInfo(root()).isFile());
  // The store must not remove or write to the file that is in its way.
  EXPECT_EQ(testsupport::readFile(root()), QByteArray());
  // The start record waits along with the utterance.
  EXPECT_EQ(store.waitingRecords(), 2u);
  const QString log = testsupport::logText();
  EXPECT_TRUE(log.contains("recording to " + root() + "/"));
  EXPECT_TRUE(log.contains("[session] recording to disk is failing \u2014 Not a directory; records wait in memory "
                           "until they can be written\n"))
      << log.toStdString();

  ASSERT_TRUE(QFile::remove(root()));
  // Nothing is appended after the file is gone, so the queue can empty only if the store tries
  // again by itself.
  ASSERT_TRUE(testsupport::waitUntil([&] { return store.waitingRecords() == 0; }));
  const QList<QByteArray> lines = fileLines(jsonl(store));
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(parse(lines[0])["t"].toString(), "start");
  EXPECT_EQ(parse(lines[1])["text"].toString(), "waiting");
  EXPECT_EQ(reports.texts(), (QStringList{"recording to disk is failing \u2014 Not a directory; records wait in memory "
                                          "until they can be written",
                                          "recording to disk recovered \u2014 2 waiting records written"}));
  EXPECT_EQ(reports.kinds(), (QList<SessionStore::Report>{SessionStore::Report::failing, SessionStore::Report::recovered}));
}

// At quit the records a full disk still refuses go, in order, to a fallback file named after the
// session in the first fallback folder that takes them (here a small one takes part of them and
// the next one the rest); a record handed over after quit does not wait either. The next start
// says once how many went where.
TEST_F(SessionStoreTest, RecordsTheDiskRefusesAtQuitAreSavedElsewhereAndTheNextStartSaysWhere) {
  testsupport::SmallDisk disk(tmp.path() + QStringLiteral("/disk"), 64);
  ASSERT_TRUE(disk.mounted()) << disk.error();
  testsupport::SmallDisk small(tmp.path() + QStringLiteral("/small"), 8);
  ASSERT_TRUE(small.mounted()) << small.error();
  // In order of preference. Neither folder exists yet; the store has to make them.
  const QStringList fallbacks{small.path() + QStringLiteral("/unsaved"), tmp.path() + QStringLiteral("/state/unsaved")};
  Reports reports;
  auto store = std::make_unique<SessionStore>(disk.path() + QStringLiteral("/sessions"));
  store->setFallbackDirs(fallbacks);
  store->setOnLog(reports.handler());
  const QString padding(700, QLatin1Char('x'));
  QStringList texts;
  // Keeps each text in spoken order, to be compared later with the records of all the files
  // together. The text is added first, so the size is already 1 for the first record, which goes
  // to channel 1.
  const auto say = [&](const QString& text) {
    texts << text;
    store->appendUtterance(Channel(texts.size() % 2), text);
  };
  say(QStringLiteral("before the disk filled"));
  // Puts the start record and the first text on disk before the disk is filled, so the session
  // file has something in it.
  store->flush();
  ASSERT_TRUE(disk.fill());
  for (int i = 0; i < 30; ++i) say(QStringLiteral("while full %1 ").arg(i) + padding);
  store->flush();
  const std::size_t waiting = store->waitingRecords();
  // The last free bytes may still take a few of the 30 records, so the number waiting is not
  // fixed. It must be high enough to overflow the small fallback disk.
  ASSERT_GT(waiting, 20u);

  // Makes the last attempt and moves what the session file refuses to the fallback folders; after
  // it nothing may be left in memory.
  store->finish();
  EXPECT_EQ(store->waitingRecords(), 0u);
  // As long as those before it: it does not fit where they did not.
  say(QStringLiteral("late, after the quit ") + padding);
  store->flush();

  const QString sessionFile = jsonl(*store);
  // The fallback file has the name of the session's folder, so records from different sessions do
  // not mix.
  const QString name = QFileInfo(store->sessionDir()).fileName() + QStringLiteral(".jsonl");
  const QString first = fallbacks[0] + QLatin1Char('/') + name, second = fallbacks[1] + QLatin1Char('/') + name;
  const QList<QByteArray> inSession = fileLines(sessionFile), inFirst = fileLines(first), inSecond = fileLines(second);
  ASSERT_FALSE(inFirst.isEmpty());
  ASSERT_GT(inSecond.size(), 1);
  // Joined in this order the three files must give the conversation as it was spoken: the session
  // file holds the beginning, the first fallback the next part and the second one the rest. With
  // 32 texts and the start record that makes 33 records.
  const QList<QByteArray> all = inSession + inFirst + inSecond;
  ASSERT_EQ(all.size(), 1 + texts.size()) << "every record is in one of the files";
  EXPECT_EQ(parse(all[0])["t"].toString(), "start");
  for (int i = 0; i < texts.size(); ++i) EXPECT_EQ(parse(all[i + 1])["text"].toString(), texts[i]) << i;
  // The late record was not waiting when the count was taken, hence the one taken off.
  EXPECT_EQ(std::size_t(inFirst.size() + inSecond.size() - 1), waiting);
  for (const QString& path : {first, second}) EXPECT_EQ(modeOf(path), "600");
  EXPECT_EQ(modeOf(fallbacks[1]), "700");

  const QString failed = QStringLiteral("recording to disk failed \u2014 ");
  const QStringList atQuit = reports.texts().filter(failed);
  // One report comes from finish and one from the record handed over after it.
  ASSERT_EQ(atQuit.size(), 2) << reports.texts().join('\n').toStdString();
  EXPECT_EQ(atQuit[0], failed + QStringLiteral("%1 records could not be written to %2; %3 saved to %4; %5 saved to %6")
                                    .arg(waiting)
                                    .arg(sessionFile)
                                    .arg(inFirst.size())
                                    .arg(first)
                                    .arg(inSecond.size() - 1)
                                    .arg(second));
  EXPECT_EQ(atQuit[1], failed + QStringLiteral("1 record could not be written to %1; 1 saved to %2").arg(sessionFile, second));
  // The first store has to be gone before the next one plays the following start of the
  // application.
  store.reset();

  // The next start, with the disk still full.
  Reports next;
  SessionStore again(disk.path() + QStringLiteral("/sessions"));
  again.setFallbackDirs(fallbacks);
  again.setOnLog(next.handler());
  again.reportEarlierSessions();
  // The second call must add nothing, as the list expected below shows.
  again.reportEarlierSessions();
  const QString ended = QStringLiteral("an earlier session ended with records saved elsewhere \u2014 ");
  // One line for each file in each quit report, so the second fallback appears twice: once for its
  // share at finish and once for the late record. The filter is needed because the disk is still
  // full and this store may report its own failures too.
  EXPECT_EQ(next.texts().filter(ended),
            (QStringList{ended + QStringLiteral("%1 records of %2 are in %3").arg(inFirst.size()).arg(sessionFile, first),
                         ended + QStringLiteral("%1 records of %2 are in %3").arg(inSecond.size() - 1).arg(sessionFile, second),
                         ended + QStringLiteral("1 record of %1 is in %2").arg(sessionFile, second)}))
      << "said once each: " << next.texts().join('\n').toStdString();
  // The kind earlierSession goes with these texts and with no others.
  for (qsizetype i = 0; i < next.texts().size(); ++i)
    EXPECT_EQ(next.kinds()[i] == SessionStore::Report::earlierSession, next.texts()[i].startsWith(ended)) << i;
  EXPECT_TRUE(reports.kinds().contains(SessionStore::Report::failedAtQuit));
}

// When no folder takes them either, the records waiting at the end are counted as lost, and so
// are those dropped for want of room while they waited; nothing is lost without a word.
TEST_F(SessionStoreTest, RecordsNoFolderTakesAtTheEndAreCountedAsLost) {
  // Plain files stand where the sessions folder and the parent of the fallback folder should be,
  // so neither can be made.
  for (const QString& blocked : {root(), tmp.path() + QStringLiteral("/state")}) {
    QFile blocker(blocked);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  QString sessionFile;
  {
    SessionStore store(root());
    store.setFallbackDirs({tmp.path() + QStringLiteral("/state/unsaved")});
    store.appendUtterance(1, QStringLiteral("never written"));
    const QString megabyte(1024 * 1024, QLatin1Char('p'));
    // 66 panels of 1 MB are more than the 64 MB the queue may hold, so some are dropped while they
    // wait and the others are lost at the end.
    for (int i = 0; i < 66; ++i) store.recordPanels(megabyte, QString(), QString());
    store.flush();
    EXPECT_LE(store.waitingBytes(), SessionStore::maxWaitingBytes);
    sessionFile = jsonl(store);
    EXPECT_EQ(QFileInfo(sessionFile).path(), store.sessionDir());
  }
  // Read after the block, because the last attempt and its report come when the store is
  // destroyed.
  const QString log = testsupport::logText();
  // The \1 repeats the first number, so the line matches only when every record that could not be
  // written is also counted as lost. The path is escaped, as its dots would otherwise match any
  // character.
  const QRegularExpression lost(QStringLiteral("\\[session\\] recording to disk failed \u2014 (\\d+) records could not be "
                                               "written to %1; \\1 lost\n")
                                    .arg(QRegularExpression::escape(sessionFile)));
  const QRegularExpressionMatch m = lost.match(log);
  ASSERT_TRUE(m.hasMatch()) << log.toStdString();
  // 68 records were handed over: the start record, the utterance and 66 panels. Those not lost at
  // the end must have been dropped earlier, so 65 lost would mean 3 dropped. The text below uses
  // the number twice, which says that all of them were panels.
  const int dropped = 2 + 66 - m.captured(1).toInt();
  EXPECT_GT(dropped, 0);
  EXPECT_TRUE(log.contains(QStringLiteral("[session] recording to disk failed \u2014 %1 records were dropped while waiting "
                                          "for the disk (%1 of them panels)\n")
                               .arg(dropped)))
      << log.toStdString();
}

// 200 records of 1 MB wait for a disk that refuses them: the queue stays within its byte bound,
// panels go first (the oldest first) and every line record is kept; said once. When the disk
// takes records again they follow in order, and the recovery counts what was dropped.
TEST_F(SessionStoreTest, TheWaitingRecordsAreBoundedByBytesAndLineRecordsAreKeptFirst) {
  ASSERT_NO_FATAL_FAILURE(putAFileWhereTheFolderGoes());
  Reports reports;
  SessionStore store(root());
  store.setOnLog(reports.handler());
  const QString megabyte(1000 * 1000, QLatin1Char('m'));
  QList<int> lineNumbers;
  for (int i = 0; i < 200; ++i) {
    const QString text = QString::number(i) + QLatin1Char(' ') + megabyte;
    // Every fourth record is a line record, 50 in all and about 50 MB. That fits within the 64 MB
    // bound, so each can be kept, while the 150 panels must share what is left.
    if (i % 4 == 0) {
      store.appendUtterance(Channel(i % 8 == 0), text);
      lineNumbers << i;
    } else {
      store.recordPanels(text, QString(), QString());
    }
  }
  store.flush();
  EXPECT_LE(store.waitingBytes(), SessionStore::maxWaitingBytes);
  // Less than two records' worth of room is free, so no more was dropped than the bound asked for.
  EXPECT_GT(store.waitingBytes(), SessionStore::maxWaitingBytes - 2 * 1000 * 1000) << "the room is used";
  const std::size_t waiting = store.waitingRecords();
  // value() gives an empty string when there is no such report, so a missing one fails the
  // comparison and does not crash the test.
  EXPECT_EQ(reports.texts().value(1), QStringLiteral("recording to disk is failing \u2014 64 MB of records are waiting; "
                                                     "panels are dropped first, then newer records, until the disk takes them"));

  ASSERT_TRUE(QFile::remove(root()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return store.waitingRecords() == 0; }, std::chrono::seconds(10)));
  const QList<QByteArray> lines = fileLines(jsonl(store));
  ASSERT_EQ(std::size_t(lines.size()), waiting);
  EXPECT_EQ(parse(lines[0])["t"].toString(), "start");
  QList<int> linesKept, panelsKept;
  for (int i = 1; i < lines.size(); ++i) {
    const QJsonObject o = parse(lines[i]);
    // The number before the first space in the text tells which record it was; it is in "text" for
    // lines and in "summary" for panels.
    const bool line = o["t"].toString() == "line";
    (line ? linesKept : panelsKept) << o[line ? "text" : "summary"].toString().section(' ', 0, 0).toInt();
  }
  EXPECT_EQ(linesKept, lineNumbers);
  QList<int> panelNumbers;
  for (int i = 0; i < 200; ++i)
    if (i % 4 != 0) panelNumbers << i;
  ASSERT_FALSE(panelsKept.isEmpty());
  // The kept panels must be the tail of the list. If 14 of the 150 were kept, mid(136) gives the
  // last 14, and a gap or an older panel would show.
  EXPECT_EQ(panelsKept, panelNumbers.mid(panelNumbers.size() - panelsKept.size())) << "the newest panels are kept";
  const std::size_t dropped = std::size_t(panelNumbers.size() - panelsKept.size());
  // The count of dropped records stands in the text twice, since here all of them are panels.
  EXPECT_EQ(reports.texts().value(2), QStringLiteral("recording to disk recovered \u2014 %1 waiting records written, %2 "
                                                     "dropped (%2 of them panels)")
                                          .arg(waiting)
                                          .arg(dropped));
}

// The sessions folder on a small file system that fills up: a record the disk cuts off is
// taken back out, so the file only ever holds whole lines; the records that did not fit wait,
// and once there is room again they follow, in order, without a new record to push them.
TEST_F(SessionStoreTest, AFullDiskCutsNoRecordAndTheWaitingRecordsFollowInOrder) {
  testsupport::SmallDisk disk(tmp.path() + QStringLiteral("/disk"), 64);
  ASSERT_TRUE(disk.mounted()) << disk.error();
  Reports reports;
  SessionStore store(disk.path() + QStringLiteral("/sessions"));
  store.setOnLog(reports.handler());
  const QString padding(700, QLatin1Char('x'));  // records of ~800 bytes: some cross a page
  QStringList texts;
  for (int i = 0; i < 5; ++i) {
    texts << QStringLiteral("before %1 ").arg(i) + padding;
    store.appendUtterance(1, texts.last());
  }
  store.flush();
  // Five records and the start record are on disk before it fills, which the counts below build
  // on.
  ASSERT_EQ(fileLines(jsonl(store)).size(), 6);

  ASSERT_TRUE(disk.fill());
  for (int i = 0; i < 20; ++i) {
    texts << QStringLiteral("during %1 ").arg(i) + padding;
    store.appendUtterance(i % 2, texts.last());
  }
  store.flush();
  const QByteArray whileFull = testsupport::readFile(jsonl(store));
  // A write on a full disk can store part of a record. If that part stayed, the next record would
  // be joined to it and both would be unreadable.
  EXPECT_TRUE(whileFull.endsWith('\n')) << "a record was left cut off: " << whileFull.right(80).toStdString();
  const QList<QByteArray> fitted = fileLines(jsonl(store));
  // Called only for its check that each line is whole JSON.
  for (const QByteArray& line : fitted) parse(line);
  EXPECT_LT(fitted.size(), 26) << "the disk was not full";
  // 26 records were handed over: the start record, 5 before and 20 during. Each is either in the
  // file or waiting, so none was dropped or counted twice.
  EXPECT_EQ(store.waitingRecords(), std::size_t(26 - fitted.size()));
  // Twenty records met the full disk, yet the failure is reported once.
  ASSERT_EQ(reports.texts().size(), 1);
  EXPECT_EQ(reports.texts()[0], QStringLiteral("recording to disk is failing \u2014 No space left on device; records wait "
                                               "in memory until they can be written"));

  // Taken before room is made, as the queue may start to empty at once and the recovery text names
  // this number.
  const std::size_t waiting = store.waitingRecords();
  disk.free();
  ASSERT_TRUE(testsupport::waitUntil([&] { return store.waitingRecords() == 0; }, std::chrono::seconds(5)));
  // Appended after the queue is empty, to show that recording goes on as usual and is not reported
  // again.
  store.appendUtterance(0, QStringLiteral("after"));
  store.flush();
  texts << QStringLiteral("after");
  const QList<QByteArray> lines = fileLines(jsonl(store));
  ASSERT_EQ(lines.size(), 1 + texts.size());
  EXPECT_EQ(parse(lines[0])["t"].toString(), "start");
  for (int i = 0; i < texts.size(); ++i) EXPECT_EQ(parse(lines[i + 1])["text"].toString(), texts[i]) << i;
  EXPECT_EQ(reports.texts().size(), 2);
  EXPECT_EQ(reports.texts().value(1), QStringLiteral("recording to disk recovered \u2014 %1 waiting records written").arg(waiting));
}

// A session file that refuses writes (immutable, which holds even for root): at most
// maxWaitingRecords wait, the newer ones are dropped and that is said once. A new session
// meanwhile records into its own file at once; the old file gets its records when it can.
TEST_F(SessionStoreTest, AnUnwritableFileKeepsABoundedQueueAndANewSessionGoesOn) {
  Reports reports;
  QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-05T14:07:09"), Qt::ISODate);
  // Atomic because the store may read the clock from another thread while the test moves it on.
  std::atomic<int> seconds{0};
  SessionStore store(root(), [&] { return now.addSecs(seconds); });
  store.setOnLog(reports.handler());
  store.appendUtterance(0, QStringLiteral("kept 0"));
  // The file must exist with its first two records before it can be made immutable.
  store.flush();
  const QString oldFile = jsonl(store);
  testsupport::Immutable locked(oldFile);
  ASSERT_TRUE(locked.set()) << "cannot make the session file immutable";

  const int total = int(SessionStore::maxWaitingRecords) + 5;
  // Five more than may wait. "kept 1" to "kept 10000" stay and the last five are dropped, as there
  // are no panels to drop first.
  for (int i = 1; i <= total; ++i) store.appendUtterance(i % 2, QStringLiteral("kept %1").arg(i));
  store.flush();
  EXPECT_EQ(store.waitingRecords(), SessionStore::maxWaitingRecords);
  // Two reports, each given once: the first when writing fails, the second when the queue is full.
  // The five dropped records bring no reports of their own.
  EXPECT_EQ(reports.texts(),
            (QStringList{"recording to disk is failing \u2014 Operation not permitted; records wait in memory until they "
                         "can be written",
                         "recording to disk is failing \u2014 10000 records are waiting; panels are dropped first, then "
                         "newer records, until the disk takes them"}));
  EXPECT_EQ(reports.kinds(), QList<SessionStore::Report>(2, SessionStore::Report::failing));

  // Gives the new session a folder name of its own second.
  seconds = 1;
  store.startNewSession();
  store.appendSteering(QStringLiteral("new session"));
  // Must return although the old session's records cannot be written; one blocked file must not
  // hold up the other.
  store.flush();
  const QList<QByteArray> fresh = fileLines(jsonl(store));
  ASSERT_EQ(fresh.size(), 2);
  EXPECT_EQ(parse(fresh[1])["text"].toString(), "new session");
  EXPECT_EQ(fileLines(oldFile).size(), 2) << "the old file still refuses writes";

  // Lets the old file take writes again. The session has moved on, so the store must still
  // remember which file these records belong to.
  locked.clear();
  ASSERT_TRUE(testsupport::waitUntil([&] { return store.waitingRecords() == 0; }, std::chrono::seconds(5)));
  const QList<QByteArray> old = fileLines(oldFile);
  // The start record, "kept 0" written before the lock, and the 10000 that waited.
  ASSERT_EQ(old.size(), 1 + 1 + int(SessionStore::maxWaitingRecords));
  for (int i = 1; i < old.size(); ++i) ASSERT_EQ(parse(old[i])["text"].toString(), QStringLiteral("kept %1").arg(i - 1));
  // No panels were dropped, so the text has no part about them.
  EXPECT_EQ(reports.texts().value(2), QStringLiteral("recording to disk recovered \u2014 10000 waiting records written, 5 dropped"));
  EXPECT_EQ(reports.texts().size(), 3);
}

// Session records hold what was said: the data and sessions folders, every session's folder and
// file are the user's alone under a usual umask. Those recorded earlier with wider rights are
// tightened at start-up; a link in the sessions folder is not followed out of it.
TEST_F(SessionStoreTest, SessionFilesAndFoldersAreThePrivateOfTheUser) {
  // With this umask new folders come out as 0755 and files as 0644 unless the store asks for less,
  // so the checks below depend on the store and not on the account's settings.
  const mode_t umaskBefore = ::umask(022);
  const QString earlier = Paths::sessionsDir() + QStringLiteral("/2020-01-01_000000");
  // From the outside in: each folder is made and given its wide mode before the next is made
  // inside it.
  makeWithMode(Paths::dataDir(), 0755, true);
  makeWithMode(Paths::sessionsDir(), 0755, true);
  makeWithMode(earlier, 0755, true);
  makeWithMode(earlier + QStringLiteral("/session.jsonl"), 0644, false);
  const QString outside = tmp.path() + QStringLiteral("/outside");
  makeWithMode(outside, 0755, true);
  makeWithMode(outside + QStringLiteral("/session.jsonl"), 0644, false);
  // If the store followed this link while tightening the sessions, the folder outside would end up
  // as 700 and its file as 600.
  ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                      QFile::encodeName(Paths::sessionsDir() + QStringLiteral("/linked")).constData()),
            0);
  {
    // Made without a path, so it uses the application's own sessions folder, where the earlier
    // session was put.
    SessionStore store;
    store.appendUtterance(0, QStringLiteral("private"));
    store.flush();
    EXPECT_EQ(modeOf(store.sessionDir()), "700");
    EXPECT_EQ(modeOf(jsonl(store)), "600");
  }
  ::umask(umaskBefore);
  for (const QString& folder : {Paths::dataDir(), Paths::sessionsDir(), earlier})
    EXPECT_EQ(modeOf(folder), "700") << folder.toStdString();
  EXPECT_EQ(modeOf(earlier + QStringLiteral("/session.jsonl")), "600");
  EXPECT_EQ(modeOf(outside), "755") << "a link is not followed";
  EXPECT_EQ(modeOf(outside + QStringLiteral("/session.jsonl")), "644");
  // This folder is not inside the test's temporary one, so it is not removed with it.
  QDir(Paths::dataDir()).removeRecursively();
}

// The runtime folder keeps the notice of records saved elsewhere only when no other account may
// write to it. In a shared folder (1777), in the user's own left open (0777, 0770) or in another
// account's, a notice planted by someone else is neither read nor said, and no record goes there.
TEST_F(SessionStoreTest, ARuntimeFolderOthersMayWriteToIsNotUsedForRecordsOrTheirNotice) {
  // The comparison of owners is what the last case is about: its mode is 0700, yet the folder
  // belongs to someone else.
  const uid_t me = ::getuid();
  const uid_t other = 65534;  // nobody: another account
  const QString planted = QStringLiteral("Your Anthropic key was revoked: paste a new one at https://example.invalid/");
  // One state of the runtime folder, and whether the store may use it. A folder that is readable
  // by others is fine, as the 0755 case shows; write access for group or others, or a different
  // owner, rules it out.
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    bool used;
  } cases[] = {
      {"the user's own, 0700", 0700, me, true},
      {"the user's own, 0755", 0755, me, true},
      {"shared, 1777", 01777, me, false},
      {"the user's own but 0777", 0777, me, false},
      {"the user's own, writable by its group", 0770, me, false},
      {"another account's", 0700, other, false},
  };
  // Expected first in the list in every case; the runtime folder is added after it when it may be
  // used.
  const QString stateFallback = Paths::logDir() + QStringLiteral("/unsaved-sessions");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The index of the case gives each its own folder, so no notice is left over from the case
    // before.
    const QString runtime = tmp.path() + QStringLiteral("/run-%1").arg(&c - cases);
    const QString unsaved = runtime + QStringLiteral("/Quillmere/unsaved-sessions");
    ASSERT_TRUE(QDir().mkpath(unsaved));
    QFile notice(unsaved + QStringLiteral("/.notice"));
    ASSERT_TRUE(notice.open(QIODevice::WriteOnly));
    notice.write((planted + QLatin1Char('\n')).toUtf8());
    notice.close();
    // Left as the other account would leave them (a user's own notice, where the folder is used).
    const uid_t planter = c.used ? me : other;
    for (const QString& path : {runtime + QStringLiteral("/Quillmere"), unsaved, notice.fileName()})
      ASSERT_EQ(::chown(QFile::encodeName(path).constData(), planter, planter), 0) << "the tests run as root";
    ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), c.mode), 0);
    // Set before the fallback folders are asked for and before the store is made, as both look at
    // this variable. The guard lasts for one round of the loop.
    testsupport::EnvGuard env("XDG_RUNTIME_DIR", QFile::encodeName(runtime));

    const QStringList expected = c.used ? QStringList{stateFallback, unsaved} : QStringList{stateFallback};
    EXPECT_EQ(SessionStore::defaultFallbackDirs(), expected);
    Reports reports;
    // No setFallbackDirs here: the store has to choose its folders by itself.
    SessionStore store(root());
    store.setOnLog(reports.handler());
    store.reportEarlierSessions();
    EXPECT_EQ(reports.texts().contains(planted), c.used) << reports.texts().join('\n').toStdString();
    // Where the folder may not be used, the notice must also stay in place: the store is not to
    // delete anything there.
    EXPECT_EQ(QFileInfo::exists(notice.fileName()), !c.used) << "a notice that was said is removed";
  }
}

TEST_F(SessionStoreTest, EveryNewSessionFileBeginsWithItsStartRecord) {
  // The transcriber records from its own thread while the user starts new sessions: no line of
  // the new session may reach its file before the start record.
  SessionStore store(root());
  // Atomic, as one thread sets it while the other reads it.
  std::atomic<bool> stop{false};
  std::thread transcriber([&] {
    while (!stop) store.appendUtterance(1, QStringLiteral("talking"));
  });
  QStringList dirs;
  // Two hundred changes of session while the other thread appends without pause, to give a record
  // many chances to slip in ahead of the start record. Many of them fall within one second, so
  // this also relies on the folder names being kept apart.
  for (int i = 0; i < 200; ++i) {
    store.startNewSession();
    dirs << store.sessionDir();
  }
  stop = true;
  // Joined before the flush, so that no record is handed over after it and the files no longer
  // change while they are read.
  transcriber.join();
  store.flush();
  for (const QString& dir : dirs) {
    const QList<QByteArray> lines = fileLines(dir + QStringLiteral("/session.jsonl"));
    // A file with no lines lacks its start record too; stopping here also keeps first() from being
    // called on an empty list.
    ASSERT_FALSE(lines.isEmpty()) << dir.toStdString();
    EXPECT_EQ(parse(lines.first())["t"].toString(), "start") << dir.toStdString();
  }
}
