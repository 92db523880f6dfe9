#pragma once
// The first start after the rename from Tessivane: copies what the former name left behind —
// the personas and sessions folders, the provider key in the keyring and the preferences declared
// to be carried over (core/Setting.h: the microphone, the model, the sensitivity, debug logging
// and the active persona) — into Quillmere's places. It only copies: nothing is deleted, moved or overwritten, and it runs
// once per user (the preference "migratedFromTessivane" remembers it; when the preferences cannot
// be written, a marker file in the data folder does).
#include <QString>

namespace Migration {

// Runs the three steps unless they have run before. Synchronous; never fails to its caller.
// Called by the entry point before anything else.
void runIfNeeded();

// The former name's places on this system.
QString formerDataDir();          // <XDG_DATA_HOME>/Tessivane
QString formerPreferencesFile();  // <XDG_CONFIG_HOME>/Tessivane/Tessivane.conf
// Remembers the finished migration when the preferences cannot: <XDG_DATA_HOME>/Quillmere/.migratedFromTessivane
QString doneMarkerFile();
inline constexpr const char* formerKeychainService = "com.oakhollow.tessivane";

}  // namespace Migration
