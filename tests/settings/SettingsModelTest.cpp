// The settings window's model without widgets: the picker's entries and the three preference
// changes, each stored before its callback or log line.
#include <gtest/gtest.h>

#include "BrainSupport.h"
#include "core/BuildSettings.h"
#include "core/Log.h"
#include "core/Preferences.h"
#include "settings/SettingsModel.h"
#include "speech/Transcriber.h"

namespace {
struct SettingsModelTest : ::testing::Test {
  void SetUp() override {
    for (const DeclaredSetting* setting : std::initializer_list<const DeclaredSetting*>{
             &Transcriber::modelPreference, &BuildSettings::usageReportingPreference, &Log::debugPreference})
      setting->remove();
  }
};
}  // namespace

TEST_F(SettingsModelTest, PickerEntriesAndStoredValues) {
  QStringList values, titles;
  for (const SettingsModel::ModelChoice& c : SettingsModel::modelChoices()) {
    values << c.value;
    titles << c.title;
  }
  EXPECT_EQ(values, (QStringList{"base.en", "small.en", "distil-large-v3"}));
  EXPECT_EQ(titles, (QStringList{QStringLiteral("base.en \u2014 fastest"),
                                 QStringLiteral("small.en \u2014 balanced (recommended)"),
                                 QStringLiteral("distil-large-v3 \u2014 most accurate, ~1.5 GB")}));
  EXPECT_EQ(SettingsModel::storedWhisperModel(), QStringLiteral("small.en"));
  EXPECT_FALSE(SettingsModel::storedDebugLogging());
  Preferences::setValue(QStringLiteral("whisperModel"), QStringLiteral("tiny.en"));
  Preferences::setValue(QStringLiteral("debugLogging"), true);
  EXPECT_EQ(SettingsModel::storedWhisperModel(), QStringLiteral("tiny.en"));
  EXPECT_TRUE(SettingsModel::storedDebugLogging());
}

TEST_F(SettingsModelTest, AChosenModelGoesToTheCallbackWhichStoresItOnceLoaded) {
  SettingsModel model;
  model.chooseWhisperModel(QStringLiteral("base.en"));  // no callback installed: only stored
  EXPECT_EQ(Preferences::string(QStringLiteral("whisperModel")), std::optional<QString>(QStringLiteral("base.en")));

  QStringList heard;
  model.onModelChanged = [&](const QString& name) {
    heard << name + QStringLiteral(" stored=") + Preferences::string(QStringLiteral("whisperModel"), QString());
  };
  brainsupport::LogTail log;
  model.chooseWhisperModel(QStringLiteral("distil-large-v3"));
  // A model that may never load is not stored here: the callback's owner stores it once loaded.
  EXPECT_EQ(heard, QStringList{QStringLiteral("distil-large-v3 stored=base.en")});
  EXPECT_TRUE(log.messages(QStringLiteral("settings")).isEmpty()) << "nothing is logged for a model change";
}

TEST_F(SettingsModelTest, SwitchesStoreTheirValueThenLogIt) {
  SettingsModel model;
  brainsupport::LogTail log;
  model.setUsageReporting(true);
  EXPECT_EQ(Preferences::value(QStringLiteral("usageReportingEnabled")).toString(), QStringLiteral("true"));
  model.setUsageReporting(false);
  EXPECT_FALSE(Preferences::boolean(QStringLiteral("usageReportingEnabled"), true));
  model.setDebugLogging(true);
  EXPECT_TRUE(Log::shared().debugEnabled()) << "the logger reads the switch on its next line";
  model.setDebugLogging(false);
  EXPECT_FALSE(Log::shared().debugEnabled());
  EXPECT_EQ(log.messages(QStringLiteral("settings")),
            (QStringList{"usage reporting enabled", "usage reporting disabled", "debug logging enabled",
                         "debug logging disabled"}));
}

TEST_F(SettingsModelTest, TheModelStateReadsAsOneLine) {
  ModelState s;
  s.model = QStringLiteral("distil-large-v3");
  struct Case {
    ModelState::Phase phase;
    QString inUse;
    QString text;
  } cases[] = {
      {ModelState::Phase::loading, QStringLiteral("base.en"), QStringLiteral("loading distil-large-v3\u2026 \u2014 still using base.en")},
      {ModelState::Phase::downloading, QString(), QStringLiteral("downloading distil-large-v3 \u2014 42% (638.0 of 1519.0 MB)")},
      {ModelState::Phase::ready, QStringLiteral("distil-large-v3"), QStringLiteral("\u2713 distil-large-v3 ready")},
      {ModelState::Phase::failed, QStringLiteral("base.en"),
       QStringLiteral("\u2717 distil-large-v3 failed: The model hub does not have this model (HTTP 404). Still using "
                      "base.en. Trying again in 20 s.")},
  };
  for (const Case& c : cases) {
    s.phase = c.phase;
    s.inUse = c.inUse;
    s.received = 638'000'000;
    s.total = 1'519'000'000;
    s.reason = QStringLiteral("The model hub does not have this model (HTTP 404).");
    s.retryInSeconds = 20;
    EXPECT_EQ(SettingsModel::modelStateText(s), c.text);
  }
}
