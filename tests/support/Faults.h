#pragma once
// Faults for the tests, injected into the real things: a small file system that fills up, a
// file that refuses writes (both need root, which the tests have), the test sound server ended
// as a crash would and started again, its microphone taken away and given back. Each is undone
// when its object goes.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <string>
#include <vector>

namespace testsupport {

// A small file system of its own (tmpfs), mounted at `dir` for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const QString& dir, int kib) : dir_(dir) {
    QDir().mkpath(dir);
    const QByteArray options = "size=" + QByteArray::number(kib) + "k";
    if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0)
      mounted_ = true;
    else
      error_ = QStringLiteral("cannot mount a small file system (the tests run as root): ") + qt_error_string(errno);
  }
  ~SmallDisk() {
    free();
    if (mounted_) ::umount2(QFile::encodeName(dir_).constData(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  std::string error() const { return error_.toStdString(); }
  const QString& path() const { return dir_; }

  // Takes every free byte with a file of its own; false when the disk did not fill up.
  bool fill() {
    const int fd = ::open(QFile::encodeName(filler()).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::vector<char> chunk(4096, 'f');
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) > 0) {
      }
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  // Gives the space back.
  void free() { QFile::remove(filler()); }

 private:
  QString filler() const { return dir_ + QStringLiteral("/filler"); }

  QString dir_;
  bool mounted_ = false;
  QString error_;
};

// The immutable attribute of one file: it refuses every write, even root's. Cleared at the end.
class Immutable {
 public:
  explicit Immutable(const QString& path) : path_(path) {}
  ~Immutable() { clear(); }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;

  bool set() { return change(true); }
  bool clear() { return change(false); }

 private:
  bool change(bool on) {
    const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }

  QString path_;
};

// Runs a program to its end; true when it exited with 0 (its output, trimmed, in `output`).
inline bool runTool(const QString& program, const QStringList& args, QString* output = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForStarted(5000) || !p.waitForFinished(60'000)) {
    p.kill();
    p.waitForFinished(2000);
    return false;
  }
  if (output) *output = QString::fromLocal8Bit(p.readAll()).trimmed();
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The test sound server (scripts/services.sh, whose folder scripts/test exports as
// QM_PULSE_DIR), ended as a crash would and started again with the same configuration. Running
// again at the end at the latest.
class SoundServerRestart {
 public:
  SoundServerRestart() = default;
  ~SoundServerRestart() {
    if (!runTool(QStringLiteral("pactl"), {QStringLiteral("info")})) start();
  }
  SoundServerRestart(const SoundServerRestart&) = delete;
  SoundServerRestart& operator=(const SoundServerRestart&) = delete;

  static bool available() { return !qEnvironmentVariable("QM_PULSE_DIR").isEmpty(); }
  bool kill() { return services(QStringLiteral("kill_pulse")); }
  bool start() { return services(QStringLiteral("start_pulse \"$QM_PULSE_DIR\"")); }

 private:
  static bool services(const QString& command) {
    return runTool(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("source \"$0\" && ") + command,
                                            QStringLiteral(QM_SOURCE_DIR "/scripts/services.sh")});
  }
};

// The module that makes the test sound server's microphone ("virtual_mic"), unloaded for a
// while and loaded again with the same arguments, at the end at the latest.
class MicrophoneModule {
 public:
  MicrophoneModule() {
    QString modules;
    runTool(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &modules);
    for (const QString& line : modules.split(QLatin1Char('\n'))) {
      const QStringList f = line.split(QLatin1Char('\t'));
      if (f.size() > 2 && f[2].contains(QStringLiteral("source_name=virtual_mic"))) {
        index_ = f[0];
        name_ = f[1];
        args_ = f[2].split(QLatin1Char(' '), Qt::SkipEmptyParts);
      }
    }
  }
  ~MicrophoneModule() { load(); }
  MicrophoneModule(const MicrophoneModule&) = delete;
  MicrophoneModule& operator=(const MicrophoneModule&) = delete;

  bool found() const { return !name_.isEmpty(); }
  bool unload() {
    if (index_.isEmpty()) return false;
    const bool ok = runTool(QStringLiteral("pactl"), {QStringLiteral("unload-module"), index_});
    index_.clear();
    return ok;
  }
  // Loads it again unless it is loaded.
  bool load() {
    if (!index_.isEmpty()) return true;
    if (name_.isEmpty()) return false;
    QString index;
    if (!runTool(QStringLiteral("pactl"), QStringList{QStringLiteral("load-module"), name_} + args_, &index)) return false;
    index_ = index;
    return true;
  }

 private:
  QString index_, name_;
  QStringList args_;
};

}  // namespace testsupport
