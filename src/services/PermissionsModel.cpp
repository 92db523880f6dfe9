/*
 * Asks the sound server about audio access on a background thread and turns the answer into
 * granted or denied states. Each look takes a number from refreshGeneration_ before it starts; its
 * result comes back to the main thread, where apply() stores it and signals what changed. The flow
 * check samples bufferCounts twice, reports the difference, then ends with a new look at the
 * server. Opening the sound settings is independent of both: it picks an installed program and
 * keeps the reason when nothing opens.
 */
#include "services/PermissionsModel.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include "audio/SoundServerProbe.h"
#include "core/Background.h"
#include "core/Log.h"
#include "core/MainThread.h"

namespace {

using State = PermissionsModel::State;

const QString kTag = QStringLiteral("perms");

// A finished look gives granted or denied; State::unknown is what the fields hold until the first
// result is applied.
State micState(const SoundServerStatus& s) { return s.microphoneGranted() ? State::granted : State::denied; }
State screenState(const SoundServerStatus& s) { return s.systemAudioGranted() ? State::granted : State::denied; }

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// delta is the number of buffers counted over flowCheckMs (2000 ms), so halving it gives a rate:
// 94 buffers read as 47/s. Zero or a negative difference reads as no audio. A change of
// flowCheckMs needs the divisor here and the "in 2s" log text changed with it.
QString flowText(std::int64_t delta) {
  if (delta < 1) return QStringLiteral("\u2717 no audio arriving");
  return QStringLiteral("\u2713 flowing (") + QString::number(delta / 2) + QStringLiteral("/s)");
}

}  // namespace

PermissionsModel::PermissionsModel(QObject* parent) : QObject(parent) {}

void PermissionsModel::apply(State mic, State screen, std::uint64_t generation) {
  // An older look at the server never replaces a newer one.
  if (generation < appliedGeneration_) return;
  // Background looks can finish out of order: once number 4 is applied, a late number 3 returns
  // above without touching either field.
  appliedGeneration_ = generation;
  if (mic_ != mic) {
    mic_ = mic;
    emit micChanged();
  }
  if (screen_ != screen) {
    screen_ = screen;
    emit screenChanged();
  }
}

void PermissionsModel::refresh() {
  // Numbered when the look starts, not when it ends, so apply() can order results by request.
  // request() draws from the same counter, which lets the two kinds of look supersede each other.
  const std::uint64_t generation = ++refreshGeneration_;
  QPointer<PermissionsModel> self(this);
  // Without a thread the states stay as they are (the refusal is logged).
  (void)runInBackground(kTag, QStringLiteral("the sound server check"), [self, generation] {
    const SoundServerStatus status = SoundServerProbe::query();
    // The fields and signals belong to the main thread, so the result is carried back there. The
    // QPointer is tested there too, because the model may be destroyed while the query runs.
    runOnMain([self, generation, status] {
      if (self) self->apply(micState(status), screenState(status), generation);
    });
  });
}

void PermissionsModel::requestMic() {
  request([](const SoundServerStatus& status) { return status.microphoneGranted(); },
          [](bool granted) { return QStringLiteral("mic prompt: granted=") + boolText(granted); });
}

void PermissionsModel::requestScreen() {
  request([](const SoundServerStatus& status) { return status.systemAudioGranted(); },
          [](bool granted) { return QStringLiteral("screen capture request returned ") + boolText(granted); });
}

// Both parameters are plain function pointers, so callers can pass only lambdas that capture
// nothing. granted picks the permission that decides the restart; the look itself still updates
// both states.
void PermissionsModel::request(bool (*granted)(const SoundServerStatus&), QString (*logLine)(bool)) {
  // There is no prompt to show: look again, and restart the capture when the answer is yes.
  const std::uint64_t generation = ++refreshGeneration_;
  QPointer<PermissionsModel> self(this);
  (void)runInBackground(kTag, QStringLiteral("the sound server check"), [self, generation, granted, logLine] {
    const SoundServerStatus status = SoundServerProbe::query();
    runOnMain([self, generation, status, granted, logLine] {
      // With the model gone, the answer is dropped whole: no log line, no state, no restart.
      if (!self) return;
      const bool yes = granted(status);
      Log::shared().write(kTag, logLine(yes));
      self->apply(micState(status), screenState(status), generation);
      // Runs after apply(), so a restart that reads mic() or screen() sees the new states. A
      // denied answer leaves the capture alone, and an empty restartCapture is skipped.
      if (yes && self->restartCapture) self->restartCapture();
    });
  });
}

// Takes a first sample of the counters, waits flowCheckMs without blocking, then takes a second
// and shows the differences. Without bufferCounts nothing changes, not even the checking flag.
void PermissionsModel::runFlowCheck() {
  if (!bufferCounts) return;
  setChecking(true);
  setMicFlow(QStringLiteral("\u2026"));
  setSysFlow(QStringLiteral("\u2026"));
  const auto [m0, s0] = bufferCounts();
  // Passing this as the context cancels the callback if the model is destroyed during the wait.
  // The first sample is copied into the lambda because the function has returned by the time it
  // runs.
  QTimer::singleShot(flowCheckMs, this, [this, m0 = m0, s0 = s0] {
    if (!bufferCounts) return;
    const auto [m1, s1] = bufferCounts();
    const std::int64_t dm = m1 - m0;
    const std::int64_t ds = s1 - s0;
    setMicFlow(flowText(dm));
    setSysFlow(flowText(ds));
    setChecking(false);
    refresh();
    Log::shared().write(kTag, QStringLiteral("flow check: mic +") + QString::number(dm) +
                                                     QStringLiteral(", system +") + QString::number(ds) +
                                                     QStringLiteral(" in 2s"));
  });
}

// Programs are tried in a fixed order and the first one found wins. The list starts with the full
// path from findExecutable, which is empty when the program is missing; the arguments follow.
std::optional<QStringList> PermissionsModel::soundSettingsCommand(const QString& anchor) {
  const bool input = anchor == QLatin1String("Privacy_Microphone");
  const bool output = anchor == QLatin1String("Privacy_ScreenCapture");
  auto found = [](const char* name) { return QStandardPaths::findExecutable(QString::fromLatin1(name)); };

  // pavucontrol opens at a chosen tab: 3 is the output devices, 4 the input devices.
  if (const QString p = found("pavucontrol"); !p.isEmpty()) {
    QStringList cmd{p};
    // Any other anchor adds no tab argument, so pavucontrol opens without a chosen tab.
    if (input) cmd << QStringLiteral("--tab=4");
    else if (output) cmd << QStringLiteral("--tab=3");
    return cmd;
  }
  if (const QString p = found("gnome-control-center"); !p.isEmpty()) return QStringList{p, QStringLiteral("sound")};
  for (const char* name : {"systemsettings", "systemsettings5"}) {
    if (const QString p = found(name); !p.isEmpty()) return QStringList{p, QStringLiteral("kcm_pulseaudio")};
  }
  if (const QString p = found("pavucontrol-qt"); !p.isEmpty()) return QStringList{p};
  return std::nullopt;
}

void PermissionsModel::openPane(const QString& anchor) {
  const std::optional<QStringList> cmd = soundSettingsCommand(anchor);
  if (!cmd) {
    Log::shared().write(kTag, QStringLiteral("no sound settings program found"));
    setSoundSettingsProblem(
        QStringLiteral("No sound settings program is installed \u2014 install pavucontrol to choose the devices."));
    return;
  }
  // The first entry is the program and the rest are its arguments, as soundSettingsCommand()
  // builds them. The list is copied because takeFirst() removes that entry.
  QStringList args = *cmd;
  const QString program = args.takeFirst();
  if (!QProcess::startDetached(program, args)) {
    Log::shared().write(kTag, QStringLiteral("could not start ") + program);
    setSoundSettingsProblem(QStringLiteral("The sound settings (") + QFileInfo(program).fileName() +
                            QStringLiteral(") could not be started."));
    return;
  }
  // Success clears the message of an earlier failed attempt.
  setSoundSettingsProblem(QString());
}

// Like the setters below, signals only a real change, so setting the same text twice notifies
// listeners once.
void PermissionsModel::setSoundSettingsProblem(const QString& text) {
  if (soundSettingsProblem_ == text) return;
  soundSettingsProblem_ = text;
  emit soundSettingsProblemChanged();
}

void PermissionsModel::setMicFlow(const QString& text) {
  if (micFlow_ == text) return;
  micFlow_ = text;
  emit micFlowChanged();
}

void PermissionsModel::setSysFlow(const QString& text) {
  if (sysFlow_ == text) return;
  sysFlow_ = text;
  emit sysFlowChanged();
}

void PermissionsModel::setChecking(bool on) {
  if (checking_ == on) return;
  checking_ = on;
  emit checkingChanged();
}

#include "moc_PermissionsModel.cpp"
