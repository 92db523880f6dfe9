#pragma once
// Helpers shared by the suites that run the application wired together: the session record on
// disk, the fake model hub, and keys added as the settings window adds them.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "ServiceSupport.h"
#include "brain/ApiKeyStore.h"

namespace apptest {

// Adds a key through `keys` and waits until the keyring has answered and the entry is listed; the
// keyring's reason when it refused the secret (empty when it stored it), or a note that it did not
// answer.
QString addKey(ApiKeyStore& keys, LLMProvider provider, const QString& label, const QString& secret);
// An enabled Anthropic key "test" added through a store of its own, as the settings window adds
// one; the keyring's reason when it refused it.
QString addTestKey();
// A provider's answer to every request: three panels about a transcription test.
servicesupport::Reply transcriptionPanels(const servicesupport::Request& request);

// Leaves `text` as a line of the notice that a run which saved records elsewhere at quit leaves
// for the next start; false when it cannot be written.
bool leaveNotice(const QString& text);

// The newest session record file under the sessions folder ("" when there is none).
QString newestSessionFile();
// The records of the newest session record file whose type ("t") is `type`, each decoded.
QList<QJsonObject> recordsOf(const QString& type);

// The records of type `type` ("line", "steer", "panels" ...) in every session record file under
// the sessions folder.
QList<QJsonObject> sessionRecords(const QString& type);

// An Anthropic answer whose text holds the three panels.
QByteArray panelsReply(const QString& summary, const QStringList& highlights, const QStringList& advice);

// The model hub's answer: the small fixture model for any model file.
servicesupport::Reply hubReply(const servicesupport::Request& request);

// A provider's key check that accepts only keys holding "accepted"; Gemini refuses with 403, the
// others with 401.
servicesupport::Reply checkKey(const servicesupport::Request& request);

// A server on 127.0.0.1 whose address is fixed from the start but that is down (nothing listens
// there, as when the network is away) until up(), and can go down again.
class LateServer {
 public:
  explicit LateServer(std::function<servicesupport::Reply(const servicesupport::Request&)> responder);
  ~LateServer();
  LateServer(const LateServer&) = delete;
  LateServer& operator=(const LateServer&) = delete;

  QString base() const;  // "http://127.0.0.1:<port>"
  bool up();
  void down();
  // The paths asked for so far, in order.
  QStringList paths() const;
  // While on, a body of more than 1 MB is sent up to its middle and then held until this is
  // turned off again (as a slow network would): a download stays half done meanwhile.
  void holdHalfway(bool on);
  // Whether a body is being held at its middle now.
  bool holding() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace apptest
