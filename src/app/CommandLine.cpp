#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>

#include "core/BuildSettings.h"

namespace CommandLine {

namespace {

void describe(QCommandLineParser& parser) {
  // Qt's options are written with one dash ("-platform xcb"), like the toolkit reads them.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  parser.setApplicationDescription(QStringLiteral(
      "Quillmere, a real-time copilot for live conversations: it transcribes your microphone and\n"
      "what the computer plays on this machine and keeps a summary, highlights and advice up to\n"
      "date in an always-on-top overlay. Alt+Space shows or hides the overlay. Started again\n"
      "while it runs, it brings the running overlay forward."));
  parser.addHelpOption();
  parser.addVersionOption();
  // The toolkit's own options, read by it when the application starts.
  for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                           "qwindowicon", "qwindowtitle", "session", "display", "geometry", "style", "stylesheet"}) {
    QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
    QCommandLineOption option(QString::fromLatin1(name));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
}

}  // namespace

QString versionText() {
  return BuildSettings::isDevelopmentBuild() ? BuildSettings::version() + QStringLiteral(" (development build)")
                                             : BuildSettings::version();
}

Outcome handle(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  describe(parser);
  const bool parsed = parser.parse(arguments);
  const QStringList extra = parsed ? parser.positionalArguments() : QStringList();
  const bool answers = parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all")) ||
                       parser.isSet(QStringLiteral("version"));
  if (parsed && extra.isEmpty() && !answers) return {};

  // From here on the program only prints. A core application needs no display and touches no
  // file; it gives the usage the name the program was started by.
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Quillmere"));
  QCoreApplication::setApplicationVersion(versionText());
  if (!parsed || !extra.isEmpty()) {
    const QString error = parsed ? QStringLiteral("Unexpected argument '%1'.").arg(extra.first()) : parser.errorText();
    const QString program = arguments.isEmpty() ? QStringLiteral("quillmere") : QFileInfo(arguments.first()).fileName();
    std::fprintf(stderr, "%s: %s\n\n%s", qPrintable(program), qPrintable(error), qPrintable(parser.helpText()));
    return {false, 2};
  }
  // Prints the help or the version and ends the program with exit code 0.
  parser.process(app);
  return {false, 0};
}

}  // namespace CommandLine
