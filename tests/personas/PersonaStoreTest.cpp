/*
 * Runs PersonaStore against real files in a temporary folder, so what is checked is what lands on
 * disk, in the preferences and in the log. A test writes its persona files first and then
 * constructs the store, because the store lists the folder at construction and afterwards only on
 * reload(). The active name is shared through the activePersona preference, which one store saves
 * and a later store reads back. Later tests cover what the active persona hands to a reader on
 * another thread when its file is a pipe, a link, not UTF-8 or missing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QSignalSpy>
#include <atomic>
#include <future>
#include <thread>

#include "LogTail.h"
#include "PersonaTestSupport.h"
#include "TestSupport.h"
#include "core/Preferences.h"
#include "personas/PersonaStore.h"

using namespace personatest;
using testsupport::logText;

namespace {

struct PersonaStoreTest : PersonaFixture {
  void SetUp() override {
    PersonaFixture::SetUp();
    // setActive() saves this key, so a name left by an earlier test would decide which persona the
    // next store opens with.
    Preferences::remove(QStringLiteral("activePersona"));
  }
};

// Kept in the order names() returns them, so the list can be compared without sorting; its first
// entry is also the expected fallback.
const QStringList kStarters{"friendly-notetaker", "interview-rehearsal", "meeting-navigator", "watch-along"};

}  // namespace

// Neither the folder nor its two parents exist yet, so the constructor has to create the whole
// path before it can copy the starters.
TEST_F(PersonaStoreTest, EmptyFolderReceivesTheBuiltInStarterSet) {
  const QString fresh = tmp.path() + QStringLiteral("/deep/new/personas");
  PersonaStore store(fresh, PersonaStore::starterResources());

  EXPECT_EQ(store.names(), kStarters);
  EXPECT_EQ(store.activeName(), "friendly-notetaker");
  EXPECT_FALSE(Preferences::contains(QStringLiteral("activePersona"))) << "the fallback is not stored";
  for (const QString& name : kStarters) {
    const QString path = fresh + "/" + name + ".md";
    const QByteArray content = testsupport::readFile(path);
    EXPECT_EQ(content, testsupport::readFile(":/personas/" + name + ".md")) << name.toStdString();
    EXPECT_TRUE(content.contains('[') && content.contains(']')) << "fill-in-the-blank brackets";
    // Files in Qt resources are read-only and a plain QFile copy carries that over, so the store
    // has to give write permission to its copies.
    EXPECT_TRUE(QFileInfo(path).permissions() & QFile::WriteOwner) << "the user can edit " << name.toStdString();
  }
  EXPECT_EQ(store.activeText(), QString::fromUtf8(testsupport::readFile(fresh + "/friendly-notetaker.md")));
  EXPECT_TRUE(logText().contains("[persona] store at " + fresh + "; 4 personas; active=friendly-notetaker; git=false"));
}

TEST_F(PersonaStoreTest, SeedsOnlyWhenTheFolderHoldsNoMarkdownEntry) {
  // Each case fills a folder before the store starts; names is what the store must list
  // afterwards. Only the first case may gain the starters: "Plan.MD" does not count because the
  // suffix is matched by letter case, while a folder or a hidden file ending in ".md" does count.
  struct Case {
    const char* what;
    QStringList files;
    QStringList folders;
    QStringList names;
  } cases[] = {
      {"only notes.txt and Plan.MD", {"notes.txt", "Plan.MD"}, {}, {"a-starter", "b-starter"}},
      {"one persona", {"mine.md"}, {}, {"mine"}},
      {"a sub-folder named old.md", {}, {"old.md"}, {"old"}},
      {"a hidden ._notes.md", {"._notes.md"}, {}, {"._notes"}},
  };
  const QString starters = tmp.path() + "/starters";
  QDir().mkpath(starters);
  writeBytes(starters + "/a-starter.md", "A");
  writeBytes(starters + "/b-starter.md", "B");
  // Seeding must copy only Markdown entries; the loop checks that this file does not reach a
  // persona folder.
  writeBytes(starters + "/readme.txt", "not a persona");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The index comes from pointer subtraction, which holds only because c is a reference into the
    // array; iterating by value would break it.
    const QString folder = tmp.path() + "/case-" + QString::number(&c - cases);
    QDir().mkpath(folder);
    for (const QString& f : c.files) writeBytes(folder + "/" + f, "x");
    for (const QString& d : c.folders) QDir().mkpath(folder + "/" + d);
    PersonaStore store(folder, starters);
    EXPECT_EQ(store.names(), c.names);
    EXPECT_FALSE(QFileInfo::exists(folder + "/readme.txt"));
    for (const QString& f : c.files) EXPECT_EQ(testsupport::readFile(folder + "/" + f), "x") << "left as it was";
  }
}

TEST_F(PersonaStoreTest, AFolderEmptiedOfPersonasIsSeededAgainAtTheNextStart) {
  {
    PersonaStore first(dir(), PersonaStore::starterResources());
    ASSERT_EQ(first.names().size(), 4);
  }
  // With all four gone the folder counts as empty of personas, even though keep.txt is put in
  // next.
  for (const QString& name : kStarters) QFile::remove(file(name + ".md"));
  writeBytes(file("keep.txt"), "k");
  PersonaStore second(dir(), PersonaStore::starterResources());
  EXPECT_EQ(second.names(), kStarters);

  // Two of the four starters stay behind. A single Markdown entry is enough to prevent seeding, so
  // the two removed ones must not come back.
  QFile::remove(file("watch-along.md"));
  QFile::remove(file("meeting-navigator.md"));
  PersonaStore third(dir(), PersonaStore::starterResources());
  EXPECT_EQ(third.names(), (QStringList{"friendly-notetaker", "interview-rehearsal"})) << "never topped up";
}

TEST_F(PersonaStoreTest, ListsMarkdownEntriesInScalarValueOrder) {
  // The last three are left out of the expected list: ".MD" is not the suffix, ".txt" is another
  // type, and ".md" alone leaves an empty name.
  for (const char* f : {"Zed.md", "alpha.md", "Beta.md", "b.tar.md", "x.MD", "notes.txt", ".md"})
    writeBytes(file(QString::fromUtf8(f)), "x");
  writeBytes(file(QString::fromUtf8("e\u0301t\u00e9.md")), "decomposed");  // sorts by its composed form
  // This name shows which form is used for sorting. The raw accented name starts with a plain "e"
  // and would come before "fz"; composed, it starts with U+00E9, which comes after "f".
  writeBytes(file(QStringLiteral("fz.md")), "x");
  writeBytes(file(QString::fromUtf8("\U0001F600.md")), "emoji");  // U+1F600 comes after U+FF21
  writeBytes(file(QString::fromUtf8("\uFF21.md")), "fullwidth A");
  PersonaStore store(dir(), noStarters());
  // The emoji is stored in UTF-16 as D83D DE00, and D83D is below FF21, so comparing code units
  // would put it before the fullwidth A. Comparing scalar values puts it last. The accented name
  // is still returned in its decomposed spelling, since that is what the file is called.
  EXPECT_EQ(store.names(), (QStringList{"Beta", "Zed", "alpha", "b.tar", "fz", QString::fromUtf8("e\u0301t\u00e9"),
                                        QString::fromUtf8("\uFF21"), QString::fromUtf8("\U0001F600")}));

  // The folder is not watched: a new file shows after reload(), with one change notice.
  writeBytes(file("Aaron.md"), "x");
  EXPECT_EQ(store.names().first(), "Beta");
  QSignalSpy spy(&store, &PersonaStore::namesChanged);
  // Filled from inside the notification, which shows that the list is already updated when the
  // signal goes out.
  QStringList seenBySubscriber;
  QObject::connect(&store, &PersonaStore::namesChanged, [&] { seenBySubscriber = store.names(); });
  store.reload();
  EXPECT_EQ(spy.count(), 1);
  // value(0) gives an empty string for an empty list, so a missed notification fails the check
  // instead of aborting the run.
  EXPECT_EQ(seenBySubscriber.value(0), "Aaron");
  EXPECT_EQ(store.names().first(), "Aaron");
}

TEST_F(PersonaStoreTest, ChoosesTheSavedPersonaOrFallsBackToTheFirst) {
  writeBytes(file("coach.md"), "Coach me.");
  // Sorts before coach, which makes it the fallback in the two cases below where the saved name
  // matches no file.
  writeBytes(file("alpha.md"), "Alpha.");
  Preferences::setValue(QStringLiteral("activePersona"), QStringLiteral("coach"));
  {
    PersonaStore store(dir(), noStarters());
    EXPECT_EQ(store.activeName(), "coach");
    EXPECT_EQ(store.activeText(), "Coach me.");
  }
  Preferences::setValue(QStringLiteral("activePersona"), QStringLiteral("interview"));
  {
    PersonaStore store(dir(), noStarters());
    EXPECT_EQ(store.activeName(), "alpha");
    // Falling back must leave the saved name alone, so the choice takes effect again if its file
    // returns.
    EXPECT_EQ(Preferences::string(QStringLiteral("activePersona")), QStringLiteral("interview"));
  }
  Preferences::setValue(QStringLiteral("activePersona"), QStringLiteral("Coach"));  // letter case counts
  PersonaStore store(dir(), noStarters());
  EXPECT_EQ(store.activeName(), "alpha");

  // A removed active file keeps its name active; reload() never changes it.
  QFile::remove(file("alpha.md"));
  store.reload();
  EXPECT_EQ(store.names(), QStringList{"coach"});
  EXPECT_EQ(store.activeName(), "alpha");
  EXPECT_EQ(store.activeText(), PersonaStore::defaultPersonaText());
}

TEST_F(PersonaStoreTest, SetActiveStoresPublishesAndLogsEvenWithoutAFile) {
  writeBytes(file("coach.md"), "Coach me.");
  PersonaStore store(dir(), noStarters());
  // activeNameChanged and changed are counted apart: one call to setActive() must emit each
  // exactly once.
  QSignalSpy active(&store, &PersonaStore::activeNameChanged);
  QSignalSpy any(&store, &PersonaStore::changed);
  QString seenBySubscriber;  // subscribers read the store when notified: the new value is there
  QObject::connect(&store, &PersonaStore::changed, [&] { seenBySubscriber = store.activeName(); });
  store.setActive(QStringLiteral("ghost"));
  EXPECT_EQ(store.activeName(), "ghost");
  EXPECT_EQ(seenBySubscriber, "ghost");
  EXPECT_EQ(active.count(), 1);
  EXPECT_EQ(any.count(), 1);
  EXPECT_EQ(Preferences::string(QStringLiteral("activePersona")), QStringLiteral("ghost"));
  EXPECT_EQ(store.activeText(), PersonaStore::defaultPersonaText());
  // Pins the length of the default text, so a change to its wording has to be made here as well.
  EXPECT_EQ(store.activeText().size(), 60);
  EXPECT_TRUE(logText().contains("[persona] activated: ghost"));
}

TEST_F(PersonaStoreTest, ActiveTextIsTheFileAsItIsOrTheDefault) {
  // Whitespace alone is content: this persona must come back unchanged, while the zero-byte one
  // gives the default text.
  const QByteArray blanks = "  \n\t\n  ";
  writeBytes(file("blank.md"), blanks);
  writeBytes(file("empty.md"), "");
  // The byte E9 opens a three-byte UTF-8 sequence, and the file ends right there, so the content
  // cannot be decoded as UTF-8.
  writeBytes(file("latin1.md"), "caf\xe9");
  writeBytes(file("text.md"), "  Be brief.\n\n");
  QDir().mkpath(file("old.md"));
  PersonaStore store(dir(), noStarters());
  ASSERT_EQ(store.names(), (QStringList{"blank", "empty", "latin1", "old", "text"}));

  const std::pair<const char*, QString> cases[] = {
      {"blank", QString::fromUtf8(blanks)},
      {"text", QStringLiteral("  Be brief.\n\n")},
      {"empty", PersonaStore::defaultPersonaText()},
      {"latin1", PersonaStore::defaultPersonaText()},
      {"old", PersonaStore::defaultPersonaText()},
  };
  for (const auto& [name, expected] : cases) {
    store.setActive(QString::fromUtf8(name));
    EXPECT_EQ(store.activeText(), expected) << name;
  }
  // With no name at all there is no file to look up, and the default text is the answer.
  store.setActive(QString());
  EXPECT_EQ(store.activeText(), PersonaStore::defaultPersonaText());
}

TEST_F(PersonaStoreTest, ActiveTextOnAnotherThreadSeesWholeNames) {
  // Names longer than any small-string buffer, so a torn read would show.
  const QString one = QString(200, QLatin1Char('a'));
  // Both length and letter differ from the other name, so a mixture of the two would match no file
  // and yield the default text, which the reader counts as bad.
  const QString two = QString(240, QLatin1Char('b'));
  writeBytes(file(one + ".md"), "first persona");
  writeBytes(file(two + ".md"), "second persona");
  PersonaStore store(dir(), noStarters());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  // Reads continuously while the main thread switches names. Both files exist throughout, so any
  // third text means that the name was seen half changed.
  std::thread brain([&] {
    while (!stop) {
      const QString text = store.activeText();
      if (text != "first persona" && text != "second persona") ++bad;
      ++reads;
    }
  });
  // The store starts on the "a" name, the first in order, and the first step sets the "b" name, so
  // each of the 300 calls is a real change.
  for (int i = 0; i < 300; ++i) store.setActive(i % 2 ? one : two);
  // Has to come before join(), because the reader loop ends only on this flag.
  stop = true;
  brain.join();
  EXPECT_EQ(bad, 0);
  // Without at least one read, a bad count of zero would prove nothing.
  EXPECT_GT(reads, 0);
}

TEST_F(PersonaStoreTest, ActiveTextNeverWaitsOnAFileThatIsNoRegularFile) {
  // A FIFO named like a persona: opening it for reading would wait for a writer forever.
  const QByteArray fifo = QFile::encodeName(file("pipe.md"));
  ASSERT_EQ(::mkfifo(fifo.constData(), 0644), 0);
  writeBytes(file("plain.md"), "plain text");
  // A link to a file inside the folder still counts (links out of it do not: see below).
  QFile::link(QStringLiteral("plain.md"), file("linked.md"));
  PersonaStore store(dir(), noStarters());
  ASSERT_EQ(store.names(), (QStringList{"linked", "pipe", "plain"}));

  store.setActive(QStringLiteral("pipe"));
  // The read runs on its own thread so that a blocked open shows as a timeout here and does not
  // hang the whole run.
  auto read = std::async(std::launch::async, [&] { return store.activeText(); });
  if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // A non-blocking open for writing succeeds only if a reader is at the other end and otherwise
    // returns -1, hence the check before close. Opening and closing releases the reader with an
    // end of file.
    const int writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);  // lets the stuck read end
    if (writer >= 0) ::close(writer);
    // The read uses the store by reference and has to finish before the test leaves this scope.
    read.wait();
    FAIL() << "activeText() waited on the FIFO";
  }
  EXPECT_EQ(read.get(), PersonaStore::defaultPersonaText());
  store.setActive(QStringLiteral("linked"));
  EXPECT_EQ(store.activeText(), QStringLiteral("plain text"));
}

// A persona pack may hold links: "coach.md -> ~/.ssh/id_rsa" would send the key to the provider
// as the persona, and saving "editor.md -> ~/.bashrc" would overwrite that file. An entry that
// leads out of the folder is neither read nor written; one that leads to a file inside it works.
TEST_F(PersonaStoreTest, LinksOutOfTheFolderAreNeitherReadNorWritten) {
  // A sibling of the personas folder, which is why the relative target "../outside/bashrc" reaches
  // it.
  const QString outside = tmp.path() + "/outside";
  QDir().mkpath(outside);
  writeBytes(outside + "/id_rsa", "PRIVATE KEY\n");
  writeBytes(outside + "/bashrc", "export PATH\n");
  writeBytes(file("plain.md"), "plain text");
  QDir().mkpath(file("packs"));
  writeBytes(file("packs/deep.md"), "deep text");
  struct Case {
    const char* name;
    QString target;
    // Says where the link finally ends, not where its first step points: "chained" names a file in
    // the folder, yet ends outside through key.md.
    bool inside;
  } cases[] = {
      {"key", outside + "/id_rsa", false},
      {"relative", "../outside/bashrc", false},
      {"folder", outside, false},
      {"dangling", outside + "/missing", false},
      {"chained", "key.md", false},  // a link to a link out of the folder
      {"sibling", "plain.md", true},
      {"nested", "packs/deep.md", true},
  };
  for (const Case& c : cases) ASSERT_TRUE(QFile::link(c.target, file(QString(c.name) + ".md"))) << c.name;
  PersonaStore store(dir(), noStarters());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString name = QString::fromUtf8(c.name);
    EXPECT_TRUE(store.names().contains(name)) << "still listed";
    const PersonaStore::FileText read = store.readPersona(name);
    // Made active before the write, so that activeText() and activeProblem() below speak about
    // this entry.
    store.setActive(name);
    QString error;
    const bool written = store.writePersona(name, "overwritten", &error);
    if (c.inside) {
      EXPECT_EQ(read.state, PersonaStore::FileText::State::ok);
      EXPECT_TRUE(written) << error.toStdString();
      EXPECT_EQ(store.activeText(), "overwritten");
      // Putting a new file in place under the link's name would turn the link into a regular file;
      // the write has to go to its target.
      EXPECT_TRUE(QFileInfo(file(name + ".md")).isSymLink()) << "written through the link, which stays";
      EXPECT_TRUE(store.activeProblem().isEmpty());
    } else {
      EXPECT_EQ(read.state, PersonaStore::FileText::State::linkOutside);
      EXPECT_TRUE(read.text.isEmpty());
      EXPECT_FALSE(written);
      EXPECT_EQ(error, read.error);
      EXPECT_TRUE(error.startsWith("links to ")) << error.toStdString();
      EXPECT_EQ(store.activeText(), PersonaStore::defaultPersonaText()) << "the brain gets nothing from it";
      // readPersona() gives the bare reason and activeProblem() puts the file name in front, as in
      // "key.md links to ...".
      EXPECT_EQ(store.activeProblem(), name + ".md " + read.error);
      EXPECT_EQ(store.linkProblem(name), read.error);
    }
  }
  EXPECT_EQ(testsupport::readFile(outside + "/id_rsa"), "PRIVATE KEY\n");
  EXPECT_EQ(testsupport::readFile(outside + "/bashrc"), "export PATH\n");
  EXPECT_EQ(testsupport::readFile(file("packs/deep.md")), "overwritten");
  // The log says why, with where the link leads.
  EXPECT_TRUE(logText().contains("[persona] the active persona cannot be used: key.md links to " + outside +
                                 "/id_rsa, outside the personas folder; the brain uses the default persona"));
  EXPECT_TRUE(logText().contains("relative.md links to " + outside + "/bashrc, outside the personas folder"));
  EXPECT_TRUE(logText().contains("dangling.md links to " + outside + "/missing, which does not exist"));
}

// A persona the brain cannot use (not UTF-8 text, here) is not silently left out: the store says
// so once, in the log and through its problem, and again when it can be used.
TEST_F(PersonaStoreTest, AnActivePersonaThatCannotBeUsedIsReportedOnceWhileItLasts) {
  writeBytes(file("latin.md"), "caf\xe9");
  writeBytes(file("plain.md"), "plain");
  Preferences::setValue(QStringLiteral("activePersona"), QStringLiteral("latin"));
  PersonaStore store(dir(), noStarters());
  EXPECT_EQ(store.activeProblem(), "latin.md is not UTF-8 text");
  const QString said = "[persona] the active persona cannot be used: latin.md is not UTF-8 text; the brain uses the "
                       "default persona";
  EXPECT_TRUE(logText().contains(said));
  // The brain's reads on its own thread say nothing new.
  QSignalSpy changed(&store, &PersonaStore::changed);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::async(std::launch::async, [&] { return store.activeText(); }).get(),
              PersonaStore::defaultPersonaText());
  // Delivers whatever the reads may have queued for this thread, so a late notice would still be
  // counted as zero or more here.
  QCoreApplication::processEvents();
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(logText().count(said), 1);

  // Mended outside the program: the brain's next read finds it, and observers hear of it.
  writeBytes(file("latin.md"), "caf\xc3\xa9");
  EXPECT_EQ(std::async(std::launch::async, [&] { return store.activeText(); }).get(), QStringLiteral("caf\u00e9"));
  // The read happened on another thread, and its notice may reach this one only after the read has
  // returned, so the test waits for it.
  EXPECT_TRUE(testsupport::waitUntil([&] { return changed.count() == 1; }));
  EXPECT_TRUE(store.activeProblem().isEmpty());
  EXPECT_TRUE(logText().contains("[persona] the active persona can be used again"));
  store.setActive("plain");
  EXPECT_TRUE(store.activeProblem().isEmpty());
}

// Edits that could not be saved at quit go to a file of the user's alone, which the next start
// names once.
TEST_F(PersonaStoreTest, EditsKeptAtQuitAreNamedByTheNextStart) {
  writeBytes(file("coach.md"), "Coach.");
  QString kept;
  {
    PersonaStore store(dir(), noStarters());
    EXPECT_TRUE(store.recoveredAtLastQuit().isEmpty());
    QString error;
    // Returns the path it wrote to, or nothing with the reason in error.
    const std::optional<QString> path = store.keepForRecovery("coach", "Coach, edited \u2014 unsaved.", &error);
    ASSERT_TRUE(path) << error.toStdString();
    kept = *path;
  }
  EXPECT_TRUE(kept.startsWith(tmp.path() + "/recovered-personas/coach ")) << kept.toStdString();
  EXPECT_EQ(QString::fromUtf8(testsupport::readFile(kept)), QStringLiteral("Coach, edited \u2014 unsaved."));
  // In Qt's flags 0x0070 stands for the group and 0x0007 for others, so the mask must find
  // nothing. A file of mode 0644 would give 0x44 and fail.
  EXPECT_EQ(QFileInfo(kept).permissions() & 0x0077, 0) << "the user's alone";
  EXPECT_EQ(QFileInfo(tmp.path() + "/recovered-personas").permissions() & 0x0077, 0);
  {
    PersonaStore next(dir(), noStarters());
    EXPECT_EQ(next.recoveredAtLastQuit(), QStringList{kept});
    EXPECT_TRUE(logText().contains("[persona] persona edits that could not be saved at the last quit were kept in " + kept));
  }
  // The store before this one has already named the file, so this one must stay silent although
  // the file is still there.
  PersonaStore later(dir(), noStarters());
  EXPECT_TRUE(later.recoveredAtLastQuit().isEmpty()) << "named once";
  EXPECT_TRUE(QFileInfo::exists(kept)) << "the file itself stays";
}
