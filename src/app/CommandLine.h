#pragma once
// The program's command line, read before anything else starts. --help and --version print and
// end the program at once, without a display and without touching the user's files or starting
// a session; an unknown option or an argument prints an error and the usage and ends it with
// exit code 2. Qt's own options (-platform, -display, -session …) pass on to the toolkit.
#include <QString>

namespace CommandLine {

struct Outcome {
  bool run = true;   // false: the program ends now with `exitCode`
  int exitCode = 0;
};

// Reads the arguments; prints what it answers (the help and the version on standard output,
// errors on standard error).
Outcome handle(int argc, char** argv);

// "999.0 (development build)" or the release's version text.
QString versionText();

}  // namespace CommandLine
