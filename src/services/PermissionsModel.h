#pragma once
// What the settings window shows as the two audio permissions, and the audio self-check.
// Linux grants no per-application audio permission: the microphone counts as granted when the
// sound server answers and has a microphone, the system audio ("screen recording" elsewhere)
// when it answers and the default output can be recorded. Asking for a permission looks again
// and restarts the capture when the answer is yes; the settings panes are the desktop's sound
// settings.
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

struct SoundServerStatus;

class PermissionsModel : public QObject {
  Q_OBJECT
 public:
  enum class State { granted, denied, notDetermined, unknown };
  Q_ENUM(State)

  explicit PermissionsModel(QObject* parent = nullptr);

  State mic() const { return mic_; }
  State screen() const { return screen_; }
  const QString& micFlow() const { return micFlow_; }
  const QString& sysFlow() const { return sysFlow_; }
  bool checking() const { return checking_; }
  // Why the last request to open the sound settings opened nothing (no program for it is
  // installed, or it would not start); empty once one opened, and before the first request.
  const QString& soundSettingsProblem() const { return soundSettingsProblem_; }

  // The capture's running buffer counts (microphone, system audio); installed by the application.
  std::function<std::pair<std::int64_t, std::int64_t>()> bufferCounts;
  // Restarts the capture; installed by the application.
  std::function<void()> restartCapture;

  // Reads both states from the sound server in the background; the fields change shortly after.
  void refresh();
  void requestMic();
  void requestScreen();
  // Counts the buffers that arrive in 2.0 s on each channel.
  void runFlowCheck();
  // Opens the desktop's sound settings: "Privacy_Microphone" at its input devices,
  // "Privacy_ScreenCapture" at its output devices. What kept them from opening is logged and
  // kept in soundSettingsProblem().
  void openPane(const QString& anchor);

  // The program and arguments that open the sound settings at `anchor`, picked from the
  // programs found on the PATH; absent when none is installed.
  static std::optional<QStringList> soundSettingsCommand(const QString& anchor);

  static constexpr int flowCheckMs = 2000;

 signals:
  void micChanged();
  void screenChanged();
  void micFlowChanged();
  void sysFlowChanged();
  void checkingChanged();
  void soundSettingsProblemChanged();

 private:
  void apply(State mic, State screen, std::uint64_t generation);
  void request(bool (*granted)(const SoundServerStatus&), QString (*logLine)(bool));
  void setMicFlow(const QString& text);
  void setSysFlow(const QString& text);
  void setChecking(bool on);
  void setSoundSettingsProblem(const QString& text);

  State mic_ = State::unknown;
  State screen_ = State::unknown;
  QString micFlow_;
  QString sysFlow_;
  bool checking_ = false;
  QString soundSettingsProblem_;
  std::uint64_t refreshGeneration_ = 0;
  std::uint64_t appliedGeneration_ = 0;
};
