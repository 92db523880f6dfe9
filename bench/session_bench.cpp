// Session record bench: what the records waiting for a disk that refuses them cost in resident
// memory. The sessions folder is blocked (a file stands where it should be), so every record
// waits; the bench then hands over, as the application would:
//   1. 200 records of 1 MB, one line record in four and panels records in between;
//   2. 100 panels records with a 3 MB summary each (a provider answering at length while the
//      disk is full);
// and reports, for each, the records and bytes left waiting and the growth of the process's resident memory (VmRSS) from before the first record to after
// the last one, and its peak (VmHWM). Goal: the waiting records stay within the store's byte
// bound (64 MB) and resident memory grows by little more than that (which records are kept,
// line records first, the session tests show). At the end the store finds no fallback folder
// either, so nothing is written anywhere.
//
//   session_bench
//
// Each scenario runs in a process of its own, so that one's freed memory does not hide in the
// other's figures. HOME and the XDG folders point into a temporary folder for the run.
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/SessionStore.h"

namespace {

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double statusMb(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith(field)) continue;
    return line.mid(int(std::strlen(field)) + 1).trimmed().split(' ').value(0).toDouble() / 1024.0;
  }
  return -1;
}

struct Scenario {
  const char* what;
  int records;
  int lineEvery;  // every n-th record is a line record (0: none)
  int megabytes;  // size of each record's text
};

void run(const QString& sandbox, const Scenario& s) {
  const QString root = sandbox + QStringLiteral("/blocked-") + QString::number(s.megabytes);
  QFile blocker(root);
  if (!blocker.open(QIODevice::WriteOnly)) std::exit(1);
  blocker.close();

  const double before = statusMb("VmRSS");
  int lines = 0;
  std::size_t waiting = 0, bytes = 0;
  {
    SessionStore store(root);
    store.setFallbackDirs({root + QStringLiteral("/no-fallback")});
    const QString text(s.megabytes * 1000 * 1000, QLatin1Char('w'));
    for (int i = 0; i < s.records; ++i) {
      if (s.lineEvery > 0 && i % s.lineEvery == 0) {
        store.appendUtterance(1, text);
        ++lines;
      } else {
        store.recordPanels(text, QString(), QString());
      }
    }
    store.flush();
    waiting = store.waitingRecords();
    bytes = store.waitingBytes();
    const double after = statusMb("VmRSS");
    std::printf("%s\n", s.what);
    std::printf("  handed over: %d records of %d MB (%d line records)\n", s.records, s.megabytes, lines);
    std::printf("  waiting:     %zu records, %.1f MB (bound %.1f MB)\n", waiting, double(bytes) / 1e6,
                double(SessionStore::maxWaitingBytes) / 1e6);
    std::printf("  RSS:         %.1f MB before, %.1f MB after: +%.1f MB (peak so far %.1f MB)\n", before, after,
                after - before, statusMb("VmHWM"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir sandbox;
  if (!sandbox.isValid()) return 1;
  const QByteArray home = QFile::encodeName(sandbox.path());
  setenv("HOME", home.constData(), 1);
  for (const char* var : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
    setenv(var, (home + "/" + var).constData(), 1);
  QCoreApplication app(argc, argv);
  std::printf("session_bench: records waiting for a disk that refuses them\n");
  std::fflush(stdout);
  const Scenario scenarios[] = {{"1. line records among 1 MB panels records", 200, 4, 1},
                                {"2. panels records with a 3 MB summary", 100, 0, 3}};
  for (const Scenario& s : scenarios) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      run(sandbox.path(), s);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
