#pragma once
// The application's folders, following the XDG base directory rules. Each call reads the
// environment anew, so a test can point them elsewhere. The folders that hold what was said (the
// data and state folders) are the user's alone: made 0700, their files 0600.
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
// $XDG_RUNTIME_DIR when it is safe to keep the user's files there: an absolute path to a folder
// (not a link to one) that belongs to this user and that neither the group nor others may write
// to. Empty otherwise (unset, shared like a 1777 folder, or someone else's): each user of it then
// takes its own private fallback, since another account could plant or hold files in it.
QString userRuntimeDir();
// <userRuntimeDir()>/Quillmere; empty when there is no safe runtime folder (there is no shared
// stand-in for it).
QString runtimeDir();

// Makes the folder `path` and every missing folder above it, each 0700, and takes the group's
// and others' rights away from `path` when it exists already. True when `path` is a folder now.
bool makePrivateDir(const QString& path);
// Takes the group's and others' rights away from the file or folder at `path`. A link is not
// followed, and anything else (a FIFO, a device) is left alone; errors are ignored.
void makePrivate(const QString& path);

}  // namespace Paths
