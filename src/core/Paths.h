#pragma once
// The application's folders, following the XDG base directory rules. Each call reads the
// environment anew, so a test can point them elsewhere.
#include <QString>

namespace Paths {

QString home();
QString dataHome();    // $XDG_DATA_HOME or ~/.local/share
QString configHome();  // $XDG_CONFIG_HOME or ~/.config
QString stateHome();   // $XDG_STATE_HOME or ~/.local/state
QString cacheHome();   // $XDG_CACHE_HOME or ~/.cache

QString dataDir();       // <dataHome>/Quillmere: sessions, personas
QString configDir();     // <configHome>/Quillmere: the preferences file
QString logDir();        // <stateHome>/Quillmere: quillmere.log
QString cacheDir();      // <cacheHome>/Quillmere: downloaded models
QString sessionsDir();   // <dataDir>/sessions
QString personasDir();   // <dataDir>/personas
QString preferencesFile();  // <configDir>/Quillmere.conf

}  // namespace Paths
