/*
 * Keeps the conversation's lines, interim text, three panels, input levels and status text, and
 * emits Qt signals when they change. Finals and steers go into lines_ first and raise the
 * transcript version afterwards, so a listener to that signal finds the new text in place. Panel
 * texts enter through setPanels as reveal targets, and repeated morphTick calls bring them into
 * view until they become the stable text. Routine status and problems are stored apart and joined
 * in showStatus. Nothing here locks, so the calls belong on one thread.
 */
#include "core/AppState.h"

#include <QElapsedTimer>
#include <algorithm>

#include "core/Text.h"

QString channelLabel(Channel channel) {
  return channel == 0 ? QStringLiteral("You") : QStringLiteral("Them");
}

// ---- PanelBuffer ----

void PanelBuffer::setTarget(const QString& text) {
  // An equal text leaves a running reveal alone; without this check a repeated answer would start
  // again from nothing. An empty text drops the running reveal, and target() falls back to stable.
  if (Text::canonicallyEqual(text, target())) return;
  incomingFull = text;
  incomingShown.clear();
}

void PanelBuffer::revealTick() {
  if (incomingFull.isEmpty()) return;
  // cursor_.full shares incomingFull's data, so equal size and address mean the same text without
  // comparing characters. Because the cursor holds that data, a later answer cannot turn up at the
  // same address.
  if (cursor_.full.size() != incomingFull.size() || cursor_.full.constData() != incomingFull.constData()) {
    cursor_ = RevealCursor{};
    cursor_.full = incomingFull;
    // Room for all of it at once: grown by doubling, a long answer would be copied whole now and
    // then, each copy a long tick.
    if (incomingShown.isEmpty()) incomingShown.reserve(incomingFull.size());
  }
  if (cursor_.countedTo < incomingFull.size()) {
    // Counted at once up to a length far beyond any ordinary answer, and from there a few
    // milliseconds a tick: a long text of common scripts is still counted at once, a long one of
    // a script that goes through the Unicode tables starts its reveal a few ticks later.
    constexpr qsizetype countedAtOnce = 64 * 1024;  // code units
    QElapsedTimer clock;
    clock.start();
    // The clock is read only after a chunk, so a tick counts at least one chunk however slow the
    // text is.
    do {
      qsizetype passed = 0;
      cursor_.countedTo = Text::advanceCharacters(incomingFull, cursor_.countedTo, 8192, &passed);
      cursor_.fullCount += passed;
    } while (cursor_.countedTo < incomingFull.size() &&
             (cursor_.countedTo < countedAtOnce || clock.nsecsElapsed() < 4'000'000));
    // Nothing is revealed before the count is complete: the step and the end test below both need
    // the total.
    if (cursor_.countedTo < incomingFull.size()) return;
  }
  // A fresh cursor has shownSize -1, so its first reveal comes through here, as does a change to
  // the public incomingShown from outside. The shown characters are counted and as many are walked
  // in incomingFull to find where to go on.
  if (cursor_.shownData != incomingShown.constData() || cursor_.shownSize != incomingShown.size()) {
    cursor_.shownCount = Text::characterCount(incomingShown);
    cursor_.shownEnd = Text::advanceCharacters(incomingFull, 0, cursor_.shownCount);
  }
  const qsizetype remaining = cursor_.fullCount - cursor_.shownCount;
  // A thirtieth of what is left, but at least 4 characters: with 600 left the step is 20, then 580
  // / 30 gives 19, and below 150 it stays at 4, so the reveal slows down yet still ends.
  const qsizetype step = std::max<qsizetype>(remaining / 30, 4);
  qsizetype passed = 0;
  const qsizetype end = Text::advanceCharacters(incomingFull, cursor_.shownEnd, step, &passed);
  // The last step hands the whole text to stable instead of appending. Emptying incomingFull is
  // what makes morphTick leave the panel alone afterwards.
  if (cursor_.shownCount + passed >= cursor_.fullCount) {
    stable = incomingFull;
    incomingFull.clear();
    incomingShown.clear();
    stableOnLeft = !stableOnLeft;
    cursor_ = RevealCursor{};
    return;
  }
  // Grown in place when nothing else holds the text (the overlay keeps a copy of its own), so
  // that a tick costs what it adds, not the length of the answer.
  if (incomingShown.size() == cursor_.shownEnd)
    incomingShown.append(QStringView(incomingFull).sliced(cursor_.shownEnd, end - cursor_.shownEnd));
  else
    incomingShown = incomingFull.left(end);
  // Taken after the append, which may have moved the data; the next tick compares both to see
  // whether its counts still hold.
  cursor_.shownData = incomingShown.constData();
  cursor_.shownSize = incomingShown.size();
  cursor_.shownCount += passed;
  cursor_.shownEnd = end;
}

// ---- AppState ----

AppState::AppState(QObject* parent)
    : QObject(parent), clock_([] { return QDateTime::currentDateTime(); }) {}

void AppState::bumpVersion() {
  ++transcriptVersion_;
  emit transcriptVersionChanged();
}

void AppState::appendFinal(Channel channel, const QString& text) {
  const QDateTime now = clock_();
  bool merged = false;
  if (!lines_.isEmpty()) {
    TranscriptLine& last = lines_.last();
    const qint64 gapMs = last.time.msecsTo(now);
    // The length is tested before joining, so a block of 599 characters still takes a whole new
    // text and may end well above 600. A gap of exactly 20000 ms starts a new line.
    if (last.channel == channel && !last.isSteer && gapMs < qint64(mergeGapSec * 1000) &&
        Text::characterCount(last.text) < maxBlockChars) {
      last.text = last.text + QLatin1Char(' ') + text;
      // The gap runs from the latest merge: finals at 0, 15 and 30 seconds share one line.
      last.time = now;
      merged = true;
    }
  }
  if (!merged) lines_.append(TranscriptLine{QUuid::createUuid(), channel, text, now, false});
  emit linesChanged();
  // The final replaces the interim text of its own channel only; the other speaker's stays.
  if (interimChannel_ == channel && !interim_.isEmpty()) {
    interim_.clear();
    emit interimChanged();
  }
  bumpVersion();
}

void AppState::appendSteer(const QString& text) {
  // Steers carry channel 0 like microphone speech, so only the isSteer flag keeps the next final
  // from merging into them.
  lines_.append(TranscriptLine{QUuid::createUuid(), 0, text, clock_(), true});
  emit linesChanged();
  bumpVersion();
}

void AppState::resetSession() {
  lines_.clear();
  emit linesChanged();
  interim_.clear();
  emit interimChanged();
  // Versions start over, so the same number can occur in two sessions.
  transcriptVersion_ = 0;
  emit transcriptVersionChanged();
  summaryPanel_ = PanelBuffer{};
  emit summaryPanelChanged();
  highlightsPanel_ = PanelBuffer{};
  emit highlightsPanelChanged();
  advicePanel_ = PanelBuffer{};
  emit advicePanelChanged();
  // Only the routine line changes here; raised problems outlive the session.
  setStatus(QStringLiteral("new session \u2014 listening"));
}

void AppState::setPanels(const QString& summary, const QString& highlights, const QString& advice) {
  auto apply = [this](PanelBuffer& panel, const QString& text, void (AppState::*changed)()) {
    // The comparison ignores the reveal cursor, so the signal goes out only if setTarget changed a
    // text.
    const PanelBuffer before = panel;
    panel.setTarget(text);
    if (!(panel == before)) emit(this->*changed)();
  };
  apply(summaryPanel_, summary, &AppState::summaryPanelChanged);
  apply(highlightsPanel_, highlights, &AppState::highlightsPanelChanged);
  apply(advicePanel_, advice, &AppState::advicePanelChanged);
}

QString AppState::transcriptText(int maxLines) const {
  if (maxLines <= 0) return {};
  // With 50 lines and maxLines 20 this starts at index 30; with 5 lines the difference is -15 and
  // becomes 0.
  const qsizetype first = std::max<qsizetype>(0, lines_.size() - maxLines);
  QStringList rendered;
  rendered.reserve(lines_.size() - first);
  for (qsizetype i = first; i < lines_.size(); ++i) {
    const TranscriptLine& line = lines_[i];
    if (line.isSteer)
      rendered << QStringLiteral("[PRIVATE STEER from the user to you \u2014 not spoken aloud]: ") + line.text;
    else
      rendered << channelLabel(line.channel) + QStringLiteral(": ") + line.text;
  }
  return rendered.join(QLatin1Char('\n'));
}

void AppState::morphTick() {
  // An idle panel sends no signal. The test comes before the tick because the finishing tick
  // empties incomingFull and must still be announced.
  if (!summaryPanel_.incomingFull.isEmpty()) {
    summaryPanel_.revealTick();
    emit summaryPanelChanged();
  }
  if (!highlightsPanel_.incomingFull.isEmpty()) {
    highlightsPanel_.revealTick();
    emit highlightsPanelChanged();
  }
  if (!advicePanel_.incomingFull.isEmpty()) {
    advicePanel_.revealTick();
    emit advicePanelChanged();
  }
}

void AppState::decayLevels(double factor) {
  for (double& level : rms_) level *= factor;
  emit rmsChanged();
}

// ---- writers ----

#define QM_SETTER(method, field, signal, type) \
  void AppState::method(type value) {         \
    if (field == value) return;                \
    field = value;                             \
    emit signal();                             \
  }

// Writing the value already held emits nothing.
QM_SETTER(setInterim, interim_, interimChanged, const QString&)
QM_SETTER(setInterimChannel, interimChannel_, interimChannelChanged, Channel)
QM_SETTER(setMics, mics_, micsChanged, const QList<AudioInputDevice>&)
QM_SETTER(setSelectedMicID, selectedMicID_, selectedMicIDChanged, const std::optional<QString>&)
QM_SETTER(setPersonas, personas_, personasChanged, const QStringList&)
QM_SETTER(setActivePersona, activePersona_, activePersonaChanged, const QString&)
QM_SETTER(setBrainBusy, brainBusy_, brainBusyChanged, bool)
QM_SETTER(setClickThrough, clickThrough_, clickThroughChanged, bool)
QM_SETTER(setUpdateAvailable, updateAvailable_, updateAvailableChanged, const std::optional<QString>&)
#undef QM_SETTER

void AppState::setRms(Channel channel, double level) {
  // rms_ has two entries, so a higher channel would index past its end.
  if (channel > 1 || rms_[channel] == level) return;
  rms_[channel] = level;
  emit rmsChanged();
}

void AppState::setVadGates(double mic, double system) {
  const QList<double> next{mic, system};
  if (next == vadGates_) return;
  vadGates_ = next;
  emit vadGatesChanged();
}

void AppState::setStatus(const QString& text) {
  if (status_ == text) return;
  status_ = text;
  showStatus();
}

void AppState::setProblem(const QString& key, const QString& text) {
  // Replacing a text keeps the problem's place, while one cleared and raised again goes to the
  // end.
  const auto it = std::find_if(problems_.begin(), problems_.end(), [&](const auto& p) { return p.first == key; });
  if (text.isEmpty()) {
    if (it == problems_.end()) return;
    problems_.erase(it);
  } else if (it != problems_.end()) {
    if (it->second == text) return;
    it->second = text;
  } else {
    problems_.append({key, text});
  }
  emit problemsChanged();
  showStatus();
}

QStringList AppState::problems() const {
  QStringList texts;
  for (const auto& p : problems_) texts.append(p.second);
  return texts;
}

bool AppState::hasProblem(const QString& key) const {
  return std::any_of(problems_.begin(), problems_.end(), [&](const auto& p) { return p.first == key; });
}

void AppState::showStatus() {
  // The newest routine line first, then every problem on a line of its own; a routine line that
  // repeats a problem is not shown twice.
  QStringList shown = problems();
  if (!status_.isEmpty() && !shown.contains(status_)) shown.prepend(status_);
  const QString text = shown.join(QLatin1Char('\n'));
  // Different states can give the same text: with problem P raised, a routine line P and an empty
  // one both show just P.
  if (text == shownStatus_) return;
  shownStatus_ = text;
  emit statusChanged();
}

#include "moc_AppState.cpp"
