// Saving a file whole: the former content stays until the new one is complete, and the file's
// rights are the ones the user expects.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include "Faults.h"
#include "TestSupport.h"
#include "core/RegularFile.h"

namespace {
// A failed stat gives 0, which equals none of the modes expected below, so a missing file fails
// the comparison. The mask drops the file type and keeps the rights with the setuid, setgid and
// sticky bits.
mode_t modeBits(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
QString folder(const char* name) {
  const QString dir = testsupport::sandboxDir() + QStringLiteral("/save-") + QLatin1String(name);
  // Emptied first, because the tests count what lies in the folder and leftovers of an earlier run
  // would be counted too.
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  return dir;
}
}  // namespace

TEST(RegularFileSave, AnExistingFileKeepsItsModeANewOneGetsTheUmasksRights) {
  const QString dir = folder("modes");
  const QString existing = dir + QStringLiteral("/persona.md");
  {
    QFile f(existing);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("former");
  }
  // 0640 is none of the three modes expected of new files below, so a save that gave the file
  // fresh rights under one of those umasks would show.
  ASSERT_EQ(::chmod(QFile::encodeName(existing).constData(), 0640), 0);
  QString error;
  ASSERT_TRUE(RegularFile::save(existing, "new content", &error)) << error.toStdString();
  EXPECT_EQ(testsupport::readFile(existing), "new content");
  EXPECT_EQ(modeBits(existing), mode_t(0640));

  const struct {
    mode_t umask;
    // The mode is 0666 without the umask's bits: 0666 with 022 taken out is 0644.
    mode_t mode;
  } masks[] = {{022, 0644}, {077, 0600}, {002, 0664}};
  for (const auto& m : masks) {
    const QString fresh = dir + QStringLiteral("/new-%1.md").arg(m.umask, 3, 8, QLatin1Char('0'));
    // The umask belongs to the whole process, so it is put back before any check.
    const mode_t before = ::umask(m.umask);
    const bool saved = RegularFile::save(fresh, "text", &error);
    ::umask(before);
    EXPECT_TRUE(saved) << error.toStdString();
    EXPECT_EQ(modeBits(fresh), m.mode) << "umask " << std::oct << m.umask;
  }
  // persona.md and three new files make 4. Hidden files are listed too, so a temporary dot file
  // would be counted.
  EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 4) << "no file left beside them";
}

TEST(RegularFileSave, AFailedSaveKeepsTheFormerContentAndLeavesNothingBeside) {
  testsupport::SmallDisk disk(folder("full"), 64);
  ASSERT_TRUE(disk.mounted()) << disk.error();
  const QString path = disk.path() + QStringLiteral("/export.md");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("former");
  }
  ASSERT_TRUE(disk.fill());
  QString error;
  EXPECT_FALSE(RegularFile::save(path, QByteArray(256 * 1024, 'x'), &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(testsupport::readFile(path), "former");
  // The filler from fill() is expected; a partly written temporary file would be a third entry.
  EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"export.md", "filler"}));

  error.clear();
  EXPECT_FALSE(RegularFile::save(disk.path() + QStringLiteral("/no-such-folder/x.md"), "x", &error));
  EXPECT_FALSE(error.isEmpty());
}
