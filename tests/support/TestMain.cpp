// Test entry point: every test process runs with HOME and the XDG folders inside a fresh
// temporary folder, so nothing reads or writes the user's real files, in one fixed locale, and
// with a Qt application object so that queued calls to the main thread can be delivered.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "TestSupport.h"

namespace {
std::string g_sandbox;

void makeSandbox() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    perror("mkdtemp");
    std::exit(2);
  }
  g_sandbox = tmpl;
  auto sub = [](const char* name) {
    std::string p = g_sandbox + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  };
  setenv("HOME", g_sandbox.c_str(), 1);
  setenv("XDG_DATA_HOME", sub("share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sub("config").c_str(), 1);
  setenv("XDG_STATE_HOME", sub("state").c_str(), 1);
  setenv("XDG_CACHE_HOME", sub("cache").c_str(), 1);
  unsetenv("QUILLMERE_DEBUG");
}

// One language and number format for every test and every program a test starts (the
// quillmere binary, git, pactl...), whatever the machine's locale: system error texts, git's
// answers and pactl's listings are translated otherwise. LANGUAGE goes too: gettext follows it
// even under C.UTF-8.
void pinLocale() {
  setenv("LC_ALL", "C.UTF-8", 1);
  unsetenv("LANGUAGE");
}

// Suites that would otherwise take turns on the shared test services get their own for each test
// process: QM_TEST_PRIVATE_SERVICES names them ("pulse keyring x11"; qm_add_test's PRIVATE). They
// start before anything connects to them, and end with this process (scripts/services.sh). False,
// having said why, when one does not come up.
bool startPrivateServices() {
  const char* wanted = std::getenv("QM_TEST_PRIVATE_SERVICES");
  if (!wanted || !*wanted) return true;
  std::string dir = (std::filesystem::temp_directory_path() / "quillmere-services-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    perror("mkdtemp");
    return false;
  }
  const std::string command = "bash -c 'source \"$0\" && private_services \"$1\" \"$2\" $3' " QM_SOURCE_DIR
                              "/scripts/services.sh '" + dir + "' " + std::to_string(getpid()) + " '" + wanted + "'";
  FILE* out = popen(command.c_str(), "r");
  if (!out) {
    perror("popen");
    return false;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    std::string assignment(line);
    while (!assignment.empty() && (assignment.back() == '\n' || assignment.back() == '\r')) assignment.pop_back();
    const auto eq = assignment.find('=');
    if (eq != std::string::npos) setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
  }
  if (pclose(out) != 0) {
    std::fprintf(stderr, "the test's own services (%s) did not come up\n", wanted);
    return false;
  }
  return true;
}

bool listingOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  }
  return false;
}
}  // namespace

namespace testsupport {
QString sandboxDir() { return QString::fromStdString(g_sandbox); }
}  // namespace testsupport

int main(int argc, char** argv) {
  makeSandbox();
  pinLocale();  // before the application object, which sets the process's locale from it
  if (!listingOnly(argc, argv) && !startPrivateServices()) return 1;
  // Widget suites need a GUI application; without a display they render offscreen.
#ifdef QM_TEST_GUI
  const bool gui = true;
#else
  const bool gui = false;
#endif
  if (gui && !std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::unique_ptr<QCoreApplication> app;
  if (gui)
    app = std::make_unique<QApplication>(argc, argv);
  else
    app = std::make_unique<QCoreApplication>(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (!std::getenv("QM_KEEP_SANDBOX")) {
    // A service a test started may still be removing its socket here: never fail on that.
    std::error_code ignored;
    std::filesystem::remove_all(g_sandbox, ignored);
  }
  return rc;
}
