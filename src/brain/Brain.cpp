/*
 * Turns transcript changes, forced requests and quiet moments into at most one provider call at a
 * time per session. A tick on the main thread decides whether to ask, copies what the call needs
 * and starts a background run, which tries the keys in order until one gives panels. The result is
 * posted back to the main thread, where it is applied if the session's generation still matches,
 * and a force that came in meanwhile starts the next call. The background side reaches the brain
 * through a shared link whose pointer is cleared on destruction.
 */
#include "brain/Brain.h"

#include <mutex>

#include "core/Background.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Text.h"

namespace {
const QString& kTag = Brain::logTag;
QString yesNo(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
}  // namespace

// Shared by the brain and its call threads. The main thread clears `brain` (under the lock) when
// the brain ends; a call thread copies the callbacks under the lock while the brain still lives.
struct Brain::Link {
  std::mutex mutex;
  Brain* brain = nullptr;

  // Returns copies, so the lock is not held during the slow provider request. Gives nothing once
  // the brain is gone.
  std::optional<ProviderCall::Hooks> hooks(int timeoutMs) {
    std::lock_guard lock(mutex);
    if (!brain) return std::nullopt;
    return ProviderCall::Hooks{brain->personaProvider, brain->onLog, timeoutMs};
  }
};

// The initial `lastChangeAt_` calls `clock_`, so `clock_` must stay declared before it in the
// class.
Brain::Brain(AppState* state, ApiKeyStore* keyStore)
    : state_(state), keyStore_(keyStore), lastChangeAt_(clock_()), link_(std::make_shared<Link>()) {
  link_->brain = this;
  Log::shared().write(kTag, QStringLiteral("init: %1 enabled key(s) in the key manager").arg(usableKeyCount()),
                      Log::Level::info);
}

// Waits for a call thread that is copying the callbacks, since the members must outlive that copy.
Brain::~Brain() {
  std::lock_guard lock(link_->mutex);
  link_->brain = nullptr;
}

// The enabled keys, less those whose secret the keyring is known not to give.
int Brain::usableKeyCount() const { return keyStore_ ? keyStore_->usableKeyCount() : 0; }

void Brain::tick(bool force) {
  // Returning before `lastCount_` is updated keeps a transcript change pending until a key is
  // usable.
  if (usableKeyCount() == 0) return;
  if (!state_) return;
  if (busy_) {
    if (force) pendingForce_ = true;
    return;
  }
  const std::int64_t v = state_->transcriptVersion();
  bool quiet = false;
  if (v != lastCount_) {
    lastChangeAt_ = clock_();
    quietRefinements_ = 0;
    if (v <= 0 && !force) return;
  } else if (!force) {
    // Nothing changed, so the model may refine its answer. With version 5 already sent, a tick 6
    // seconds after the change starts refinement 1. `lastChangeAt_` does not move, so refinement 2
    // may follow on the next idle tick, and a third is refused until the version changes.
    const std::chrono::duration<double> sinceChange = clock_() - lastChangeAt_;
    if (v < 1 || sinceChange.count() < quietAfterSec || quietRefinements_ >= maxQuietRefinements) return;
    ++quietRefinements_;
    quiet = true;
  }

  busy_ = true;
  // Recorded at the start, so text arriving during the call still counts as a change afterwards.
  lastCount_ = v;
  state_->setBrainBusy(true);

  Inputs inputs;
  inputs.transcript = state_->transcriptText(60);
  inputs.current = {state_->summaryTarget(), state_->highlightsTarget(), state_->adviceTarget()};
  inputs.steering = steering_;
  inputs.quiet = quiet;
  inputs.generation = generation_;
  inputs.timeoutMs = requestTimeoutMs;

  Log::shared().write(kTag,
                      QStringLiteral("tick fired (force=") + yesNo(force) + QStringLiteral(", quiet=") + yesNo(quiet) +
                          QStringLiteral(" #%1, v=%2, steering=%3)").arg(quietRefinements_).arg(v).arg(steering_.size()),
                      Log::Level::debug);

  // The secrets are read by the call thread: a slow keyring holds up this call, not the main thread.
  QList<ApiKeyEntry> entries = keyStore_->chainEntries();
  std::shared_ptr<Link> link = link_;
  QPointer<AppState> state = state_;
  const std::int64_t generation = generation_;
  const bool started = runInBackground(kTag, QStringLiteral("the provider call"), [link, entries, inputs, state] {
    runCalls(link, entries, inputs, state);
  });
  if (!started) {
    // Ends like a call in which every key failed: the busy flag clears and the next tick tries again.
    runOnMain([link = link_, generation, state] {
      if (Brain* brain = link->brain) brain->apply(generation, state, {}, {});
    });
  }
}

void Brain::runCalls(std::shared_ptr<Link> link, QList<ApiKeyEntry> entries, Inputs inputs, QPointer<AppState> state) {
  QHash<QUuid, SecretState> secrets;
  const QList<FailoverKey> chain = ApiKeyStore::readSecrets(entries, &secrets);
  Outcome result;
  QString lastReport;  // what the last key that failed reported, if anything
  for (qsizetype i = 0; i < chain.size(); ++i) {
    const ApiKeyEntry& entry = chain[i].entry;
    const QString raw = entry.provider.rawValue();
    std::optional<Panels> panels;
    lastReport.clear();
    // Fetched anew for each key, because the brain may end between two requests; without hooks no
    // further request is made.
    if (auto hooks = link->hooks(inputs.timeoutMs)) {
      hooks->report = [&lastReport, forward = std::move(hooks->report)](const QString& text) {
        lastReport = text;
        if (forward) forward(text);
      };
      panels = ProviderCall::call(entry, chain[i].secret, inputs.transcript, inputs.steering, inputs.current,
                                  inputs.quiet, *hooks);
    }
    if (panels) {
      // The index equals the number of keys that failed before this one: `i` = 2 means the third
      // key served after two failures.
      if (i > 0) {
        Log::shared().write(kTag,
                            QStringLiteral("FAILOVER: '") + entry.label + QStringLiteral("' (") + raw +
                                QStringLiteral(") served after %1 failed key(s)").arg(i),
                            Log::Level::info);
        if (const auto hooks = link->hooks(inputs.timeoutMs); hooks && hooks->report)
          hooks->report(QStringLiteral("failover \u2192 ") + entry.label);
      }
      result.panels = std::move(panels);
      break;
    }
    Log::shared().write(kTag,
                        QStringLiteral("key '") + entry.label + QStringLiteral("' (") + raw + QStringLiteral(") failed") +
                            (i + 1 < chain.size() ? QStringLiteral(" \u2014 trying next") : QString()),
                        Log::Level::info);
    // Set by the last key alone, so an empty chain leaves both `panels` and `failure` unset.
    if (i + 1 == chain.size())
      result.failure = QStringLiteral("every AI key failed \u2014 ") +
                       (lastReport.isEmpty() ? QStringLiteral("the last answer could not be read (the log has details)")
                                             : lastReport);
  }
  runOnMain([link = std::move(link), generation = inputs.generation, state = std::move(state),
             result = std::move(result), secrets = std::move(secrets)] {
    // No lock is needed to read the pointer here, as it is written on this same thread.
    if (Brain* brain = link->brain) brain->apply(generation, state, result, secrets);
  });
}

void Brain::apply(std::int64_t generation, const QPointer<AppState>& state, const Outcome& outcome,
                  const QHash<QUuid, SecretState>& secrets) {
  // What the keyring said holds whatever the session: the key list shows it.
  if (keyStore_ && !secrets.isEmpty()) keyStore_->noteSecretStates(secrets);
  // Returns without touching `busy_`: the reset already cleared it, and a call of the new session
  // may have set it again.
  if (generation != generation_) return;  // an answer for a session that has since been reset
  const std::optional<Panels>& panels = outcome.panels;
  if (onKeysFailing && (panels || outcome.failure)) onKeysFailing(panels ? QString() : *outcome.failure);
  if (panels) {
    // Counting a long summary takes a while: only when the line is written.
    if (Log::shared().debugEnabled()) {
      Log::shared().write(kTag,
                          QStringLiteral("panels updated (summary %1 chars, %2 highlights, %3 advice)")
                              .arg(Text::characterCount(panels->summary))
                              .arg(panels->highlights.size())
                              .arg(panels->advice.size()),
                          Log::Level::debug);
    }
    const QString highlights = Panels::bulletText(panels->highlights);
    const QString advice = Panels::bulletText(panels->advice);
    if (state) state->setPanels(panels->summary, highlights, advice);
    if (onPanels) onPanels(panels->summary, highlights, advice);
  }
  // Must be cleared before the tick below, which would otherwise just mark itself pending again.
  busy_ = false;
  if (state_) state_->setBrainBusy(false);
  // Several forces during one call collapse into one follow-up: three notes steered meanwhile go
  // out together, since `tick` copies the whole list.
  if (pendingForce_) {
    pendingForce_ = false;
    tick(true);
  }
}

void Brain::steer(const QString& text) {
  const QString note = Text::trimmed(text);
  if (note.isEmpty()) return;
  steering_.append(note);
  tick(true);
}

void Brain::resetSession() {
  steering_.clear();
  // No version of 0 or more equals -1, so the next tick sees a change and restarts the quiet
  // count.
  lastCount_ = -1;
  // Makes the answer of a running call stale; that call itself is not stopped.
  ++generation_;
  busy_ = false;
  if (state_) state_->setBrainBusy(false);
  Log::shared().write(kTag, QStringLiteral("session reset (generation %1)").arg(generation_), Log::Level::info);
}
