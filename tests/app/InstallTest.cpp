// Quillmere installed as a desktop application: into a prefix with `cmake --install`, checked
// with the desktop's own validators, and as the Debian package that `cpack -G DEB` makes,
// installed with dpkg into a throwaway root whose package database is a copy of this machine's
// (so its dependencies are checked against a real Debian system), started from its desktop
// entry on the test X server under a window manager, and removed again.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>
#include <csignal>

#include "RealApp.h"
#include "ServiceSupport.h"
#include "TestSupport.h"
#include "core/BuildSettings.h"
#include "core/Paths.h"
#include "core/Preferences.h"

using testsupport::waitUntil;
using namespace realapp;

namespace {

// Runs a program; its exit code (-1 when it did not end in time), with both outputs in `output`.
int runProgram(const QString& program, const QStringList& args, QString* output = nullptr, int timeoutMs = 60000,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished(5000);
    if (output) *output = QString::fromLocal8Bit(p.readAll());
    return -1;
  }
  if (output) *output = QString::fromLocal8Bit(p.readAll());
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The keys of a desktop entry's main group.
QMap<QString, QString> desktopEntry(const QString& path) {
  QMap<QString, QString> keys;
  bool inMain = false;
  for (const QByteArray& raw : testsupport::readFile(path).split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith('[')) inMain = line == "[Desktop Entry]";
    else if (inMain && line.contains('=')) keys[line.section('=', 0, 0)] = line.section('=', 1);
  }
  return keys;
}

struct Metainfo {
  QString id, launchable, binary, release;
};
Metainfo metainfo(const QString& path) {
  Metainfo m;
  QXmlStreamReader xml(testsupport::readFile(path));
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (xml.name() == u"id") m.id = xml.readElementText();
    else if (xml.name() == u"launchable") m.launchable = xml.readElementText();
    else if (xml.name() == u"binary") m.binary = xml.readElementText();
    else if (xml.name() == u"release") m.release = xml.attributes().value("version").toString();
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  return m;
}

// What a freedesktop installation holds under `share` for the application id `id`, checked.
void expectDesktopFiles(const QString& share, const QString& bin, const QString& id) {
  const QString desktop = share + "/applications/" + id + ".desktop";
  ASSERT_TRUE(QFileInfo::exists(desktop)) << desktop.toStdString();
  QString said;
  EXPECT_EQ(runProgram("desktop-file-validate", {desktop}, &said), 0) << said.toStdString();
  EXPECT_EQ(said, "") << "no hint either: " << said.toStdString();
  const QString meta = share + "/metainfo/" + id + ".metainfo.xml";
  ASSERT_TRUE(QFileInfo::exists(meta)) << meta.toStdString();
  EXPECT_EQ(runProgram("appstreamcli", {"validate", "--no-net", meta}, &said), 0) << said.toStdString();

  // One id everywhere: the entry's name, the metainfo's id and launchable, the icon.
  const QMap<QString, QString> entry = desktopEntry(desktop);
  const Metainfo m = metainfo(meta);
  EXPECT_EQ(m.id, id);
  EXPECT_EQ(m.launchable, id + ".desktop");
  EXPECT_EQ(entry.value("Icon"), id);
  EXPECT_EQ(entry.value("Exec"), m.binary);
  EXPECT_TRUE(QFileInfo(bin + "/" + entry.value("Exec")).isExecutable()) << "the entry starts the installed program";

  // The icon the entry names, in the hicolor theme: scalable and drawn at each size.
  EXPECT_TRUE(QFileInfo::exists(share + "/icons/hicolor/scalable/apps/" + id + ".svg"));
  int sizes = 0;
  QDirIterator it(share + "/icons/hicolor", {id + ".png"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString png = it.next();
    const int side = QFileInfo(png).dir().absolutePath().section('/', -2, -2).section('x', 0, 0).toInt();
    EXPECT_EQ(QImage(png).size(), QSize(side, side)) << png.toStdString();
    ++sizes;
  }
  EXPECT_GE(sizes, 6) << "PNG sizes from 16 to 256 at least";

  // The version the program tells is the metainfo's release.
  EXPECT_EQ(runProgram(bin + "/quillmere", {"--version"}, &said), 0);
  EXPECT_TRUE(QRegularExpression("^Quillmere " + QRegularExpression::escape(m.release) + "( |\\n)").match(said).hasMatch())
      << said.toStdString() << " vs " << m.release.toStdString();
}

QStringList filesUnder(const QString& dir) {
  QStringList out;
  QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) out << it.next();
  return out;
}

class InstallTest : public RealAppTest {
 protected:
  void SetUp() override {
    // The installed program is started with the test's home: its model download fails at once.
    Preferences::setValue("hosts.modelHub", "http://127.0.0.1:9");
    Preferences::setValue("migratedFromTessivane", true);
  }
  void TearDown() override {
    if (launchedPid > 0) ::kill(pid_t(launchedPid), SIGKILL);
    RealAppTest::TearDown();
    windowManager.terminate();
    if (!windowManager.waitForFinished(5000)) windowManager.kill();
    windowManager.waitForFinished(2000);
  }

  void startWindowManager() {
    windowManager.start("openbox", {});
    ASSERT_TRUE(windowManager.waitForStarted());
    ASSERT_TRUE(waitUntil([] {
      QString out;
      return runProgram("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, &out) == 0 && out.contains("window id");
    })) << "openbox runs";
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"});
    ASSERT_TRUE(trayer.waitForStarted());
  }

  QTemporaryDir work;
  QProcess windowManager;
  qint64 launchedPid = 0;
};

}  // namespace

TEST_F(InstallTest, InstallsIntoAPrefixAsADesktopApplication) {
  const QString prefix = work.path() + "/a/new/prefix";
  QString said;
  ASSERT_EQ(runProgram("cmake", {"--install", QM_BUILD_DIR, "--prefix", prefix}, &said, 120000), 0) << said.toStdString();
  expectDesktopFiles(prefix + "/share", prefix + "/bin", BuildSettings::applicationId());
}

TEST_F(InstallTest, TheDebianPackageInstallsStartsFromItsDesktopEntryAndIsRemoved) {
  const QString id = BuildSettings::applicationId();
  QString said;
  ASSERT_EQ(runProgram("cpack", {"-G", "DEB", "--config", QM_BUILD_DIR "/CPackConfig.cmake", "-B", work.path() + "/pkg"},
                       &said, 600000),
            0)
      << said.toStdString();
  const QStringList debs = QDir(work.path() + "/pkg").entryList({"*.deb"}, QDir::Files);
  ASSERT_EQ(debs.size(), 1) << said.toStdString();
  const QString deb = work.path() + "/pkg/" + debs.first();
  ASSERT_EQ(runProgram("dpkg-deb", {"-f", deb, "Package", "Depends"}, &said), 0);
  EXPECT_TRUE(said.contains("Package: quillmere")) << said.toStdString();
  // Read from the program: the toolkit, the sound server's and the keyring's client libraries.
  for (const char* library : {"libqt6widgets6", "libqt6svg6", "libpulse0", "libsecret-1-0", "libcurl4"})
    EXPECT_TRUE(said.contains(library)) << library << " in " << said.toStdString();

  // A root of its own whose package database lists what this machine has installed.
  const QString root = work.path() + "/root";
  const QString admin = root + "/var/lib/dpkg";
  ASSERT_TRUE(QDir().mkpath(admin + "/info") && QDir().mkpath(admin + "/updates"));
  ASSERT_TRUE(QFile::copy("/var/lib/dpkg/status", admin + "/status"));
  for (const QString& list : QDir("/var/lib/dpkg/info").entryList({"*.list"}, QDir::Files)) {
    QFile empty(admin + "/info/" + list);
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
  }
  // Under fakeroot the package's files can be owned by root whoever runs the test.
  const QStringList dpkg{"dpkg", "--root=" + root, "--force-not-root", "--log=/dev/null"};
  ASSERT_EQ(runProgram("fakeroot", dpkg + QStringList{"-i", deb}, &said, 120000), 0) << said.toStdString();
  const QString bin = root + "/usr/bin";
  ASSERT_NO_FATAL_FAILURE(expectDesktopFiles(root + "/usr/share", bin, id));
  EXPECT_EQ(runProgram("file", {"-L", bin + "/quillmere"}, &said), 0);
  EXPECT_TRUE(said.contains(", stripped")) << said.toStdString();

  // Started from its desktop entry, as a menu or a launcher does it, under a window manager.
  ASSERT_NO_FATAL_FAILURE(startWindowManager());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("PATH", bin + ":" + env.value("PATH"));
  env.insert("XDG_DATA_DIRS", root + "/usr/share:/usr/share");
  ASSERT_EQ(runProgram("gio", {"launch", root + "/usr/share/applications/" + id + ".desktop"}, &said, 60000, env), 0)
      << said.toStdString();
  ASSERT_TRUE(waitUntil([&] { return !overlay().isEmpty(); }, std::chrono::seconds(30))) << log().toStdString();
  const QString window = overlay();
  launchedPid = xdotool({"getwindowpid", window}).toLongLong();
  ASSERT_GT(launchedPid, 0);
  EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(launchedPid)).symLinkTarget(), bin + "/quillmere")
      << "the installed program runs";
  // The desktop knows the window as the entry's: by its class and its icon.
  ASSERT_EQ(runProgram("xprop", {"-id", window, "WM_CLASS", "_NET_WM_ICON"}, &said), 0);
  EXPECT_TRUE(said.contains("\"" + desktopEntry(root + "/usr/share/applications/" + id + ".desktop").value("StartupWMClass") + "\""))
      << said.left(300).toStdString();
  EXPECT_TRUE(said.contains("Icon (48 x 48)")) << said.left(300).toStdString();
  // Its resources are found where it is installed: the starter personas are seeded.
  const int starters = int(QDir(QM_SOURCE_DIR "/resources/personas").entryList({"*.md"}, QDir::Files).size());
  EXPECT_TRUE(waitUntil([&] {
    return QDir(Paths::personasDir()).entryList({"*.md"}, QDir::Files).size() == starters;
  })) << Paths::personasDir().toStdString();

  // A window of it with the window manager's frame: its title bar shows the application's icon.
  ASSERT_TRUE(chooseFromTrayMenu(QStringLiteral("Settings\u2026")));
  const QString settings = waitForWindow(QStringLiteral("Quillmere \u2014 Settings"));
  ASSERT_FALSE(settings.isEmpty());
  EXPECT_FALSE(drawnAt([] { return screenshot(); }, windowGeometry(settings)).isNull()) << "the window is drawn";
  screenshot("installed-settings-window");

  // Quit as a logout does, then remove the package: nothing of it stays.
  ASSERT_EQ(::kill(pid_t(launchedPid), SIGTERM), 0);
  EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(launchedPid)); },
                        std::chrono::seconds(15)));
  launchedPid = 0;
  ASSERT_EQ(runProgram("fakeroot", dpkg + QStringList{"-r", "quillmere"}, &said, 120000), 0) << said.toStdString();
  EXPECT_EQ(filesUnder(root + "/usr"), QStringList());
}
