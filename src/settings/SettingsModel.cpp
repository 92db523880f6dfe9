#include "settings/SettingsModel.h"

#include "core/Log.h"
#include "core/Preferences.h"

namespace {
const QString kTag = QStringLiteral("settings");
QString onOff(bool on) { return on ? QStringLiteral("enabled") : QStringLiteral("disabled"); }
}  // namespace

SettingsModel::SettingsModel(QObject* parent) : QObject(parent) {}

const QList<SettingsModel::ModelChoice>& SettingsModel::modelChoices() {
  static const QList<ModelChoice> choices{
      {QStringLiteral("base.en"), QStringLiteral("base.en \u2014 fastest")},
      {QStringLiteral("small.en"), QStringLiteral("small.en \u2014 balanced (recommended)")},
      {QStringLiteral("distil-large-v3"), QStringLiteral("distil-large-v3 \u2014 most accurate, ~1.5 GB")},
  };
  return choices;
}

QString SettingsModel::storedWhisperModel() {
  return Preferences::string(QLatin1String(whisperModelPreference), QStringLiteral("small.en"));
}

bool SettingsModel::storedDebugLogging() { return Preferences::boolean(QLatin1String(debugLoggingPreference), false); }

void SettingsModel::chooseWhisperModel(const QString& model) {
  Preferences::setValue(QLatin1String(whisperModelPreference), model);
  if (onModelChanged) onModelChanged(model);
}

void SettingsModel::setUsageReporting(bool on) {
  Preferences::setValue(QLatin1String(usageReportingPreference), on);
  Log::shared().write(kTag, QStringLiteral("usage reporting ") + onOff(on));
}

void SettingsModel::setDebugLogging(bool on) {
  Preferences::setValue(QLatin1String(debugLoggingPreference), on);
  Log::shared().write(kTag, QStringLiteral("debug logging ") + onOff(on));
}

void SettingsModel::setModelStatus(const QString& text) {
  if (modelStatus_ == text) return;
  modelStatus_ = text;
  emit modelStatusChanged();
}
