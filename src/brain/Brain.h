#pragma once
// The assistant brain: decides when to ask an AI provider for new panels, runs the failover chain
// of the user's keys for one request on a background thread, and applies the answer to the live
// state's SUMMARY, HIGHLIGHTS and ADVICE panels.
//
// Every operation runs on the main thread, which alone changes the brain's fields (no lock); it
// never waits for the keyring: the call thread reads the keys' secrets itself. The call thread
// uses only `personaProvider` and `onLog`, which the application installs once, right after
// creating the brain, and never changes. The call thread holds the brain weakly: the brain may be
// destroyed while a call runs, and its answer is then dropped.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "brain/ApiKeyStore.h"
#include "brain/Panels.h"
#include "brain/Prompt.h"
#include "brain/ProviderCall.h"
#include "core/AppState.h"

class Brain {
 public:
  // The tag of the brain's log lines.
  static inline const QString& logTag = ProviderCall::logTag;

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Brain(AppState* state, ApiKeyStore* keyStore);
  ~Brain();
  Brain(const Brain&) = delete;
  Brain& operator=(const Brain&) = delete;

  // Called from the call thread with the texts meant for the status line; may be unset.
  std::function<void(const QString&)> onLog;
  // Called on the main thread with the summary, highlights and advice texts just applied.
  std::function<void(const QString&, const QString&, const QString&)> onPanels;
  // Called on the main thread when a call of the current session has ended with every key of
  // its chain failing, with what stopped the last key ("every AI key failed — …"); and with empty
  // text when a key served again. A call without any key to try calls neither.
  std::function<void(const QString&)> onKeysFailing;
  // The active persona's text; read from the call thread once for every key tried.
  std::function<QString()> personaProvider = [] { return Prompt::defaultPersona(); };

  // The time-out of one provider request (tests shorten it).
  int requestTimeoutMs = ProviderCall::defaultTimeoutMs;

  static constexpr double quietAfterSec = 6.0;
  static constexpr int maxQuietRefinements = 2;

  // Offers the brain a moment to ask for new panels; `force` asks even when nothing changed.
  void tick(bool force);
  // Keeps a steering note for the prompt and forces a tick; blank notes are ignored.
  void steer(const QString& text);
  // Forgets the session: steering notes, the last version seen; answers still on their way are dropped.
  void resetSession();

  // State, for the application and for tests.
  const QStringList& steering() const { return steering_; }
  std::int64_t lastCount() const { return lastCount_; }
  bool busy() const { return busy_; }
  bool pendingForce() const { return pendingForce_; }
  std::int64_t generation() const { return generation_; }
  std::chrono::steady_clock::time_point lastChangeAt() const { return lastChangeAt_; }
  int quietRefinements() const { return quietRefinements_; }

  // The clock behind `lastChangeAt` and the quiet refinements; tests replace it.
  void setClock(Clock clock) { clock_ = std::move(clock); }

 private:
  struct Link;  // what the call threads hold instead of the brain itself
  struct Inputs {
    QString transcript;
    QStringList steering;
    Prompt::CurrentPanels current;
    bool quiet = false;
    std::int64_t generation = 0;
    int timeoutMs = ProviderCall::defaultTimeoutMs;
  };

  int usableKeyCount() const;
  // What one call came to: the panels of the key that served, or (when every key failed) what
  // stopped the last one; neither for a call without any key to try.
  struct Outcome {
    std::optional<Panels> panels;
    std::optional<QString> failure;
  };
  void apply(std::int64_t generation, const QPointer<AppState>& state, const Outcome& outcome,
             const QHash<QUuid, SecretState>& secrets);
  static void runCalls(std::shared_ptr<Link> link, QList<ApiKeyEntry> entries, Inputs inputs, QPointer<AppState> state);

  QPointer<AppState> state_;
  QPointer<ApiKeyStore> keyStore_;
  QStringList steering_;
  std::int64_t lastCount_ = -1;
  bool busy_ = false;
  bool pendingForce_ = false;
  std::int64_t generation_ = 0;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::time_point lastChangeAt_;
  int quietRefinements_ = 0;
  std::shared_ptr<Link> link_;
};
