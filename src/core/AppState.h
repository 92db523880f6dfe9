#pragma once
// The observable record of the live conversation: transcript, interim text, the three panels
// with their gradual reveal, the input meters, the microphone and persona lists and the status
// line. It lives on the main thread; every field has a change signal.
//
// The status line shows two things: the newest routine line, and below it the problems that stop
// the product from working (no usable AI key, no speech model, no microphone or sound server,
// recording to disk failing, every key failing) or that must not pass unseen, each kept until
// whoever raised it clears it. A routine line never hides a problem.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "core/AudioInputDevice.h"

// 0 is the microphone ("You"), 1 the system audio ("Them").
using Channel = std::uint8_t;

// "You" for channel 0, "Them" for every other channel.
QString channelLabel(Channel channel);

struct TranscriptLine {
  QUuid id;
  Channel channel = 0;
  QString text;
  QDateTime time;  // creation, renewed by every merge
  bool isSteer = false;

  bool operator==(const TranscriptLine&) const = default;
};

struct PanelBuffer {
  QString stable;
  QString incomingFull;
  QString incomingShown;
  bool stableOnLeft = true;

  // The newest text the panel holds or is revealing.
  QString target() const { return incomingFull.isEmpty() ? stable : incomingFull; }
  void setTarget(const QString& text);
  void revealTick();

  bool operator==(const PanelBuffer&) const = default;

 private:
  // How far the reveal has walked, so that a tick walks only the characters it adds, however
  // long the answer: the answer it counted (sharing its data, which tells whether it is still
  // the same) and how far it has counted it, where the shown text's data was and how long it was
  // (not held, so that it can grow in place), and their lengths in characters and code units.
  // Not part of the value.
  struct RevealCursor {
    QString full;
    qsizetype countedTo = 0;
    const QChar* shownData = nullptr;
    qsizetype shownSize = -1;
    qsizetype fullCount = 0, shownCount = 0, shownEnd = 0;
    bool operator==(const RevealCursor&) const { return true; }
  };
  RevealCursor cursor_;
};

class AppState : public QObject {
  Q_OBJECT
 public:
  explicit AppState(QObject* parent = nullptr);

  // Operations (main thread only).
  void appendFinal(Channel channel, const QString& text);
  void appendSteer(const QString& text);
  void resetSession();
  void setPanels(const QString& summary, const QString& highlights, const QString& advice);
  QString summaryTarget() const { return summaryPanel_.target(); }
  QString highlightsTarget() const { return highlightsPanel_.target(); }
  QString adviceTarget() const { return advicePanel_.target(); }
  QString transcriptText(int maxLines) const;
  void morphTick();
  void decayLevels(double factor);

  // Fields.
  const QList<TranscriptLine>& lines() const { return lines_; }
  const QString& interim() const { return interim_; }
  Channel interimChannel() const { return interimChannel_; }
  std::int64_t transcriptVersion() const { return transcriptVersion_; }
  const PanelBuffer& summaryPanel() const { return summaryPanel_; }
  const PanelBuffer& highlightsPanel() const { return highlightsPanel_; }
  const PanelBuffer& advicePanel() const { return advicePanel_; }
  const QList<double>& rms() const { return rms_; }
  const QList<double>& vadGates() const { return vadGates_; }
  const QList<AudioInputDevice>& mics() const { return mics_; }
  const std::optional<QString>& selectedMicID() const { return selectedMicID_; }
  const QStringList& personas() const { return personas_; }
  const QString& activePersona() const { return activePersona_; }
  // What the status line shows: the newest routine line, then the current problems, one a line.
  const QString& status() const { return shownStatus_; }
  // The newest routine line alone.
  const QString& routineStatus() const { return status_; }
  // A problem that stops the product, under a key of its owner's choosing ("keys", "model",
  // "microphone" …); setting it again replaces its text in place, an empty text clears it.
  void setProblem(const QString& key, const QString& text);
  void clearProblem(const QString& key) { setProblem(key, QString()); }
  // The current problems' texts, in the order they were first raised.
  QStringList problems() const;
  bool hasProblem(const QString& key) const;
  bool brainBusy() const { return brainBusy_; }
  bool clickThrough() const { return clickThrough_; }
  const std::optional<QString>& updateAvailable() const { return updateAvailable_; }

  // Writers for the fields that the live pipeline, the brain and the updater own.
  void setInterim(const QString& text);
  void setInterimChannel(Channel channel);
  void setRms(Channel channel, double level);  // one entry; the list keeps two entries
  void setVadGates(double mic, double system);
  void setMics(const QList<AudioInputDevice>& mics);
  void setSelectedMicID(const std::optional<QString>& id);
  void setPersonas(const QStringList& names);
  void setActivePersona(const QString& name);
  void setStatus(const QString& text);
  void setBrainBusy(bool busy);
  void setClickThrough(bool on);
  void setUpdateAvailable(const std::optional<QString>& version);

  // The clock that stamps transcript lines; tests replace it.
  void setClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }

  static constexpr double mergeGapSec = 20.0;
  static constexpr int maxBlockChars = 600;

 signals:
  void linesChanged();
  void interimChanged();
  void interimChannelChanged();
  void transcriptVersionChanged();
  void summaryPanelChanged();
  void highlightsPanelChanged();
  void advicePanelChanged();
  void rmsChanged();
  void vadGatesChanged();
  void micsChanged();
  void selectedMicIDChanged();
  void personasChanged();
  void activePersonaChanged();
  void statusChanged();
  void problemsChanged();
  void brainBusyChanged();
  void clickThroughChanged();
  void updateAvailableChanged();

 private:
  void bumpVersion();

  QList<TranscriptLine> lines_;
  QString interim_;
  Channel interimChannel_ = 1;
  std::int64_t transcriptVersion_ = 0;
  PanelBuffer summaryPanel_;
  PanelBuffer highlightsPanel_;
  PanelBuffer advicePanel_;
  QList<double> rms_{0.0, 0.0};
  QList<double> vadGates_{0.003, 0.003};
  QList<AudioInputDevice> mics_;
  std::optional<QString> selectedMicID_;
  QStringList personas_;
  QString activePersona_;
  QString status_ = QStringLiteral("starting\u2026");
  QList<std::pair<QString, QString>> problems_;  // (key, text), oldest first
  QString shownStatus_ = status_;
  void showStatus();
  bool brainBusy_ = false;
  bool clickThrough_ = false;
  std::optional<QString> updateAvailable_;
  std::function<QDateTime()> clock_;
};
