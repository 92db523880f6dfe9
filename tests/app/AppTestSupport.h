#pragma once
// Helpers shared by the suites that run the application wired together: the session record on
// disk, the fake model hub, the test sound server and the faults the suites inject.
#include <QString>
#include <QStringList>

#include "ShellSupport.h"

namespace apptest {

// The newest session record file under the sessions folder ("" when there is none).
QString newestSessionFile();

// The model hub's answer: the small fixture model for any model file.
shellsupport::Reply hubReply(const shellsupport::Request& request);

// Runs one of the test services' functions (scripts/services.sh); true when it succeeded.
bool services(const QString& command);

// A small file system of its own (tmpfs, mounted at `dir` for the life of the object) that a
// test can fill up. Mounting needs root, which the tests have.
class SmallDisk {
 public:
  SmallDisk(const QString& dir, int kib);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const QString& error() const { return error_; }
  // Takes every free byte with a file of its own; false when the disk did not fill up.
  bool fill();
  // Gives the space back.
  void free();

 private:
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
  bool change(bool on);
  QString path_;
};

}  // namespace apptest
