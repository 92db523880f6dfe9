// The model picker's choice, through the application's own wiring, reaches the live status: the
// switch, the download's progress, the load; a failed download says why and keeps the model.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "SlowHub.h"
#include "TestSupport.h"
#include "app/AppDelegate.h"
#include "core/AppState.h"
#include "core/Preferences.h"
#include "settings/SettingsModel.h"
#include "speech/Transcriber.h"

using modelswitch::SlowHub;
using testsupport::waitUntil;

TEST(ModelSwitchStatus, TheStatusFollowsTheSwitchFromThePickerToTheLoadedModel) {
  SlowHub hub(SlowHub::Distil::fails);
  Preferences::setValue(QStringLiteral("hosts.modelHub"), QString::fromStdString(hub.base()));
  Preferences::setValue(QStringLiteral("whisperModel"), QStringLiteral("base.en"));
  AppDelegate delegate;
  QStringList statuses;
  QObject::connect(&delegate.live().state(), &AppState::statusChanged, [&] { statuses << delegate.live().state().routineStatus(); });
  delegate.setupTranscriber();
  delegate.setupBrain();  // installs the settings model's callback
  ASSERT_TRUE(
      waitUntil([&] { return statuses.contains(QStringLiteral("whisper ready (base.en)")); }, std::chrono::seconds(60)))
      << statuses.join('\n').toStdString();
  const auto first = delegate.live().transcriber().whisper();

  statuses.clear();
  delegate.settingsModel().chooseWhisperModel(QStringLiteral("small.en"));
  ASSERT_TRUE(waitUntil([&] { return statuses.contains(QStringLiteral("whisper ready (small.en)")); },
                        std::chrono::seconds(60)))
      << statuses.join('\n').toStdString();
  EXPECT_EQ(Preferences::string(QStringLiteral("whisperModel")), std::optional<QString>(QStringLiteral("small.en")));
  EXPECT_EQ(statuses.first(), QStringLiteral("switching transcription model to small.en\u2026"));
  const QRegularExpression progress(
      QStringLiteral("^downloading whisper 'small\\.en' \u2014 \\d+% \\(\\d+\\.\\d of 8\\.2 MB\\)$"));
  EXPECT_GE(statuses.filter(progress).size(), 2) << statuses.join('\n').toStdString();
  EXPECT_TRUE(statuses.contains(QStringLiteral("loading whisper 'small.en' (CPU)\u2026")));
  EXPECT_NE(delegate.live().transcriber().whisper(), first);
  // The settings window hears the same story.
  ASSERT_TRUE(
      waitUntil([&] { return delegate.settingsModel().modelStatus() == QStringLiteral("\u2713 small.en ready"); }));

  statuses.clear();
  const auto second = delegate.live().transcriber().whisper();
  delegate.settingsModel().chooseWhisperModel(QStringLiteral("distil-large-v3"));
  ASSERT_TRUE(waitUntil([&] { return !statuses.filter(QStringLiteral("whisper failed to load")).isEmpty(); },
                        std::chrono::seconds(60)))
      << statuses.join('\n').toStdString();
  const QString failed = statuses.filter(QStringLiteral("whisper failed to load")).first();
  EXPECT_EQ(failed, QStringLiteral("whisper failed to load: The model hub answered with an error (HTTP 500). "
                                    "\u2014 still using small.en"));
  EXPECT_EQ(delegate.live().transcriber().whisper(), second);
  EXPECT_EQ(delegate.live().transcriber().currentModel(), QStringLiteral("small.en"));
  // The settings window says what failed and why; the model that failed never becomes the one
  // the next start asks for.
  ASSERT_TRUE(waitUntil([&] { return delegate.settingsModel().modelState().phase == ModelState::Phase::failed; }));
  const ModelState state = delegate.settingsModel().modelState();
  EXPECT_EQ(state.model, QStringLiteral("distil-large-v3"));
  EXPECT_EQ(state.inUse, QStringLiteral("small.en"));
  EXPECT_EQ(state.reason, QStringLiteral("The model hub answered with an error (HTTP 500)."));
  EXPECT_GT(state.retryInSeconds, 0);
  EXPECT_EQ(Preferences::string(QStringLiteral("whisperModel")), std::optional<QString>(QStringLiteral("small.en")));
  EXPECT_FALSE(delegate.live().state().hasProblem(QStringLiteral("model"))) << "a model is still in use";
}
