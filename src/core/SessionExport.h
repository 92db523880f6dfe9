#pragma once
// The Markdown export of a session: the live state (the panels and the transcript) as one
// document, and saving that document to the file the user chose. Main thread: it reads the live
// state.
#include <QString>

class AppState;

namespace SessionExport {

// The document: a title with the local time, the persona, each panel that holds text, and the
// transcript with each line's speaker and local time.
QString markdown(const AppState& state, const QString& persona);

// Saves the document of `state` to `path` whole (RegularFile::save: a failure leaves no
// half-written file; a new file gets 0666 less the umask) and logs "exported markdown to <path>",
// or "export FAILED: <reason>" and returns false.
bool write(const QString& path, const AppState& state, const QString& persona);

}  // namespace SessionExport
