// Declared settings: typed values stored as the preferences file always kept them, the registry
// the migration walks, and the switch kept in memory.
#include <gtest/gtest.h>

#include <QSettings>
#include <algorithm>

#include "core/Paths.h"
#include "core/Preferences.h"
#include "core/Setting.h"

namespace {
bool declared(const DeclaredSetting* setting) {
  const auto all = DeclaredSetting::all();
  return std::find(all.begin(), all.end(), setting) != all.end();
}
// The preferences file as another process would change it, bypassing this process.
void storeFromOutside(const QString& key, const QVariant& value) {
  QSettings outside(Paths::preferencesFile(), QSettings::IniFormat);
  outside.setValue(key, value);
  outside.sync();
}
}  // namespace

TEST(SettingTest, TextsAndBooleansReadAndStoreAsThePreferencesDo) {
  const Setting<QString> text{"test.text", QStringLiteral("medium")};
  const Setting<bool> flag{"test.flag", true};
  EXPECT_EQ(text.value(), QStringLiteral("medium"));
  EXPECT_EQ(text.stored(), std::nullopt);
  EXPECT_TRUE(flag.value());
  EXPECT_EQ(flag.stored(), std::nullopt);

  ASSERT_TRUE(text.set(QStringLiteral("high")));
  ASSERT_TRUE(flag.set(false));
  EXPECT_EQ(text.value(), QStringLiteral("high"));
  EXPECT_EQ(text.stored(), std::optional<QString>(QStringLiteral("high")));
  EXPECT_EQ(flag.stored(), std::optional<bool>(false));
  // The file keeps them as it always did: a text as itself, a boolean as its word.
  EXPECT_EQ(Preferences::value(QStringLiteral("test.text")), QVariant(QStringLiteral("high")));
  EXPECT_EQ(Preferences::value(QStringLiteral("test.flag")).toString(), QStringLiteral("false"));
  QSettings file(Paths::preferencesFile(), QSettings::IniFormat);
  EXPECT_EQ(file.value(QStringLiteral("test.flag")), QVariant(QStringLiteral("false")));

  Preferences::setValue(QStringLiteral("test.flag"), QStringLiteral("yes"));  // no boolean: the default
  EXPECT_TRUE(flag.value());
  text.remove();
  flag.remove();
  EXPECT_FALSE(text.isStored());
  EXPECT_FALSE(Preferences::contains(QStringLiteral("test.flag")));
}

TEST(SettingTest, TheRegistryListsEachDeclarationWhileItLives) {
  const DeclaredSetting* gone = nullptr;
  {
    const Setting<QString> carried{"test.carried", QString(), DeclaredSetting::Carry::fromFormerApp};
    const Setting<bool> own{"test.own", false};
    EXPECT_TRUE(declared(&carried));
    EXPECT_TRUE(declared(&own));
    EXPECT_TRUE(carried.carriedFromFormerApp());
    EXPECT_FALSE(own.carriedFromFormerApp());
    EXPECT_EQ(carried.key(), QStringLiteral("test.carried"));
    gone = &carried;
  }
  EXPECT_FALSE(declared(gone));
}

TEST(SettingTest, ACachedSwitchFollowsThisProcessesChangesWithoutReadingTheFile) {
  const CachedSwitch on{"test.switch", false};
  storeFromOutside(QStringLiteral("test.switch"), true);
  EXPECT_TRUE(on.value()) << "the first read takes the file's value";
  storeFromOutside(QStringLiteral("test.switch"), false);
  EXPECT_TRUE(on.value()) << "later reads do not open the file";

  // Every change this process stores, through the setting or through Preferences, is taken over.
  ASSERT_TRUE(on.set(false));
  EXPECT_FALSE(on.value());
  ASSERT_TRUE(Preferences::setValue(QStringLiteral("test.switch"), QStringLiteral("true")));
  EXPECT_TRUE(on.value());
  ASSERT_TRUE(Preferences::setValue(QStringLiteral("test.switch"), QStringLiteral("garbage")));
  EXPECT_FALSE(on.value()) << "not a boolean: the default, as the file would read";
  ASSERT_TRUE(on.set(true));
  on.remove();
  EXPECT_FALSE(on.value());
}
