#pragma once
// The product's version document, read by the hourly poll (Updater) and by the on-demand check
// (UpdateController): a small JSON object {"version": "1.2", "url": "https://…"} served as
// "<website>/version.json" (or from the build's own feed URL). One reader, one comparison and one
// address for both. Pure functions of their arguments and the preferences: any thread.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include "core/Result.h"

namespace VersionDocument {

// The product website's version document: the "hosts.website" preference (else the build's
// website) followed by "/version.json". Read anew on each call.
QUrl websiteURL();

// True for a version text in the build's dotted form: a number first, then parts separated by
// single dots, each of ASCII letters, digits, "-" or "+" ("2.3", "1.2-beta"), at most
// maxVersionLength characters. A document whose "version" is anything else names no version:
// such text is never announced or shown.
inline constexpr int maxVersionLength = 64;
bool isVersionText(const QString& text);

// True when version text `a` is newer than `b`: dotted parts compared as numbers, a missing
// part counts as 0, a part that is not a number counts as 0.
bool isNewer(const QString& a, const QString& b);

struct Contents {
  QString version;  // a version text
  QString url;      // the member "url" as it stands; empty when absent (not yet checked in any way)
};

// Reads a version document. A body that is not a JSON object, or whose "version" is not a
// version text, is the error "the update feed could not be read".
Result<Contents, QString> read(const QByteArray& body);

}  // namespace VersionDocument
