#pragma once
// The user's preferences: an INI file under $XDG_CONFIG_HOME/Quillmere. Every call opens the
// store anew, so it may be used from any thread and always sees the newest value, including
// one written a moment ago by another thread.
#include <QString>
#include <QVariant>
#include <optional>

namespace Preferences {

QVariant value(const QString& key, const QVariant& fallback = {});
bool contains(const QString& key);
// The text stored under `key`, absent when nothing is stored.
std::optional<QString> string(const QString& key);
QString string(const QString& key, const QString& fallback);
// The boolean stored under `key`: a stored boolean, or the words "true" and "false" that the file
// keeps them as. Anything else ("yes", "1", "garbage") is not a boolean and reads as `fallback`,
// as an absent value does.
bool boolean(const QString& key, bool fallback = false);
// What boolean() makes of a value: absent when it is no boolean.
std::optional<bool> asBoolean(const QVariant& value);
// Stores the value and writes the file at once; false when it could not be written (the value is
// then not kept). The change listener, when one is set, learns of the change.
bool setValue(const QString& key, const QVariant& value);
void remove(const QString& key);

// Makes the preferences the user's alone (they name hosts, providers and key labels): the folder
// 0700 and the file 0600, tightening ones made earlier with wider rights. A missing file is made
// empty and 0600, since every later write keeps the mode of the file it replaces. Called at
// start-up; errors are ignored.
void makePrivate();

// Told of each value stored (`value`) or removed (nullptr) in this process, on the thread that
// changed it. The declared settings (core/Setting.h) set it, so that the ones kept in memory follow.
using ChangeListener = void (*)(const QString& key, const QVariant* value);
void setChangeListener(ChangeListener listener);

}  // namespace Preferences
