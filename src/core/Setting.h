#pragma once
// One preference declared once, beside the code that owns it: its key, its type and its default.
// The owner defines it at namespace or class scope in its own .cpp file, for example
//
//   const Setting<QString> Transcriber::modelPreference{"whisperModel", QStringLiteral("small.en"),
//                                                       Setting<QString>::Carry::fromFormerApp};
//
// and every reader and writer uses that object instead of the key. The values live in the
// preferences file (core/Preferences.h) exactly as before: a string as its text, a boolean as
// "true" or "false".
//
// Every declared setting is listed in a registry that the migration from the former application
// walks (those marked `fromFormerApp` are carried over). A setting joins the registry when the
// program starts, so it is listed in every program that links its owner.
//
// Threads: value(), set() and remove() may be called from any thread and open the store anew, as
// Preferences does. A CachedSwitch reads the file once and then only when this process stores or
// removes its key, so reading it costs no file access.
#include <QString>
#include <QVariant>
#include <atomic>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/Preferences.h"

class DeclaredSetting {
 public:
  // Whether the migration copies the value from the former application's preferences.
  enum class Carry { no, fromFormerApp };

  DeclaredSetting(const DeclaredSetting&) = delete;
  DeclaredSetting& operator=(const DeclaredSetting&) = delete;

  QString key() const { return QString::fromLatin1(key_); }
  bool carriedFromFormerApp() const { return carry_ == Carry::fromFormerApp; }
  // Whether a value is stored under the key.
  bool isStored() const { return Preferences::contains(key()); }
  // Forgets the stored value: readers get the default again.
  void remove() const { Preferences::remove(key()); }

  // Every setting declared in this program, in no particular order.
  static std::vector<const DeclaredSetting*> all();
  // Preferences' change listener: called once `key` has been stored (`value`) or removed (nullptr) in this process.
  static void changed(const QString& key, const QVariant* value);

 protected:
  DeclaredSetting(const char* key, Carry carry);
  virtual ~DeclaredSetting();
  // The stored value changed to `value` (nullptr: removed); only cached settings care.
  virtual void update(const QVariant* /*value*/) const {}

 private:
  const char* const key_;
  const Carry carry_;
};

// A setting of type T (QString or bool) with its default.
template <typename T>
class Setting : public DeclaredSetting {
  static_assert(std::is_same_v<T, QString> || std::is_same_v<T, bool>, "a setting holds a text or a boolean");

 public:
  Setting(const char* key, T fallback, Carry carry = Carry::no) : DeclaredSetting(key, carry), fallback_(fallback) {}

  const T& fallback() const { return fallback_; }

  // The stored value; the default when none is stored (or, for a boolean, when the stored text
  // is not "true" or "false").
  T value() const {
    if constexpr (std::is_same_v<T, bool>)
      return Preferences::boolean(key(), fallback_);
    else
      return Preferences::string(key(), fallback_);
  }
  // The stored value as it is, absent when none is stored.
  std::optional<T> stored() const {
    if constexpr (std::is_same_v<T, bool>) {
      // One read: absent, or the stored boolean (anything else reads as the default).
      const QVariant stored = Preferences::value(key());
      if (!stored.isValid()) return std::nullopt;
      return Preferences::asBoolean(stored).value_or(fallback_);
    } else {
      return Preferences::string(key());
    }
  }
  // Stores the value and writes the file at once; false when it could not be written.
  bool set(const T& value) const { return Preferences::setValue(key(), QVariant(value)); }

 private:
  const T fallback_;
};

// A boolean setting that is read often (on every debug log line): the value is kept in memory,
// read from the file on first use and taken over whenever this process stores or removes it.
class CachedSwitch : public Setting<bool> {
 public:
  using Setting<bool>::Setting;

  bool value() const;

 private:
  void update(const QVariant* value) const override;

  enum : int { unknown = -1 };
  mutable std::atomic<int> cached_{unknown};
};
