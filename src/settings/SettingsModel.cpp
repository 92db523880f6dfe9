/*
 * Holds the state shown by the settings window and turns user choices into stored preferences or
 * callbacks. Data comes in through the setters, which keep it and emit a signal only when it
 * differs from what is held, so repeated reports cause no repainting. A model state is also turned
 * into a status sentence, which a countdown can rewrite without touching the state itself.
 */
#include "settings/SettingsModel.h"

#include "core/Log.h"
#include "core/BuildSettings.h"
#include "speech/Transcriber.h"

#include <algorithm>

namespace {
const QString& kTag = SettingsModel::logTag;
QString onOff(bool on) { return on ? QStringLiteral("enabled") : QStringLiteral("disabled"); }
}  // namespace

SettingsModel::SettingsModel(QObject* parent) : QObject(parent) {}

// The list is made on the first call and lives until the program ends, so the returned reference
// stays valid. The value is what gets stored and compared; a title can be reworded freely.
const QList<SettingsModel::ModelChoice>& SettingsModel::modelChoices() {
  static const QList<ModelChoice> choices{
      {QStringLiteral("base.en"), QStringLiteral("base.en \u2014 fastest")},
      {QStringLiteral("small.en"), QStringLiteral("small.en \u2014 balanced (recommended)")},
      {QStringLiteral("distil-large-v3"), QStringLiteral("distil-large-v3 \u2014 most accurate, ~1.5 GB")},
  };
  return choices;
}

QString SettingsModel::storedWhisperModel() {
  return Transcriber::modelPreference.value();
}

bool SettingsModel::storedDebugLogging() { return Log::debugPreference.value(); }

bool SettingsModel::storedUsageReporting() {
  return BuildSettings::usageReportingPreference.value();
}

// The whole struct is compared, so a change in any one field, even only the checking flag, is
// announced.
void SettingsModel::setAudioAccess(const AudioAccess& access) {
  if (audioAccess_ == access) return;
  audioAccess_ = access;
  emit audioAccessChanged();
}

void SettingsModel::chooseWhisperModel(const QString& model) {
  // A model that cannot be had must not become the one every later start asks for: the owner of
  // the callback stores the choice once the model has loaded.
  if (onModelChanged)
    onModelChanged(model);
  else
    Transcriber::modelPreference.set(model);
}

void SettingsModel::setUsageReporting(bool on) {
  BuildSettings::usageReportingPreference.set(on);
  Log::shared().write(kTag, QStringLiteral("usage reporting ") + onOff(on));
}

void SettingsModel::setDebugLogging(bool on) {
  Log::debugPreference.set(on);
  Log::shared().write(kTag, QStringLiteral("debug logging ") + onOff(on));
}

void SettingsModel::setModelStatus(const QString& text) {
  if (modelStatus_ == text) return;
  modelStatus_ = text;
  emit modelStatusChanged();
}

// The state and the deadline are set before the text, because listeners to modelStatusChanged read
// modelState() while the signal is being delivered. The signal depends on the text alone:
// 45,010,000 and then 45,020,000 bytes of 100,000,000 both read "45% (45.0 of 100.0 MB)", so the
// second report is silent.
void SettingsModel::setModelState(const ModelState& state) {
  modelState_ = state;
  retryAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(state.retryInSeconds);
  setModelStatus(modelStateText(state));
}

void SettingsModel::refreshModelStatus() {
  if (modelState_.phase != ModelState::Phase::failed || modelState_.retryInSeconds <= 0) return;
  // The countdown works on a copy, so modelState_ keeps the wait it was given and the time left is
  // always measured from retryAt_, with no drift from late ticks.
  ModelState now = modelState_;
  const auto left = std::chrono::ceil<std::chrono::seconds>(retryAt_ - std::chrono::steady_clock::now());
  // Rounded up, 18.3 s left reads 19. The floor of 1 holds the text at "1 s." once the deadline
  // has passed, until a new state arrives; 0 would make modelStateText drop the sentence.
  now.retryInSeconds = std::max(1, int(left.count()));
  setModelStatus(modelStateText(now));
}

QString SettingsModel::modelStateText(const ModelState& state) {
  auto mb = [](std::uint64_t bytes) { return QString::number(double(bytes) / 1e6, 'f', 1); };
  // Names the model still at work while another one is loading or downloading; it stays empty when
  // both are the same or none is in use.
  const QString meanwhile = !state.inUse.isEmpty() && state.inUse != state.model
                                ? QStringLiteral(" \u2014 still using ") + state.inUse
                                : QString();
  switch (state.phase) {
    case ModelState::Phase::none: return {};
    case ModelState::Phase::loading: return QStringLiteral("loading ") + state.model + QStringLiteral("\u2026") + meanwhile;
    case ModelState::Phase::downloading: {
      QString text = QStringLiteral("downloading ") + state.model + QStringLiteral(" \u2014 ");
      // A total of 0 means the size is not known, and dividing by it must be avoided, so only the
      // megabytes received are shown. Otherwise 750,000,000 of 1,500,000,000 bytes gives "50%
      // (750.0 of 1500.0 MB)"; the percentage is cut to a whole number and capped at 100.
      if (state.total == 0)
        text += mb(state.received) + QStringLiteral(" MB");
      else
        text += QString::number(std::min<std::uint64_t>(100, state.received * 100 / state.total)) +
                QStringLiteral("% (") + mb(state.received) + QStringLiteral(" of ") + mb(state.total) +
                QStringLiteral(" MB)");
      return text + meanwhile;
    }
    case ModelState::Phase::ready: return QStringLiteral("\u2713 ") + state.model + QStringLiteral(" ready");
    case ModelState::Phase::failed: {
      QString text = QStringLiteral("\u2717 ") + state.model + QStringLiteral(" failed: ") + state.reason;
      // The sentences added here start with a space and a capital, so the reason has to bring its
      // own full stop.
      if (!state.inUse.isEmpty()) text += QStringLiteral(" Still using ") + state.inUse + QStringLiteral(".");
      if (state.retryInSeconds > 0)
        text += QStringLiteral(" Trying again in ") + QString::number(state.retryInSeconds) + QStringLiteral(" s.");
      return text;
    }
  }
  // Reached only by a phase without a case above.
  return {};
}

#include "moc_SettingsModel.cpp"
