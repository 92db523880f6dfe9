#include "settings/AddKeyModel.h"

#include <QPointer>

#include "net/HttpClient.h"
#include "core/BuildSettings.h"
#include "core/Log.h"
#include "core/Text.h"
#include "settings/SettingsModel.h"

AddKeyModel::AddKeyModel(QObject* parent) : QObject(parent) {}

void AddKeyModel::setProvider(LLMProvider provider) {
  if (provider_ != provider) {
    provider_ = provider;
    emit providerChanged();
  }
  setModel(provider.defaultModel());
}

void AddKeyModel::setLabel(const QString& label) {
  if (label_ == label) return;
  label_ = label;
  emit labelChanged();
}

void AddKeyModel::setKey(const QString& key) {
  if (key_ == key) return;
  key_ = key;
  emit keyChanged();
}

void AddKeyModel::setModel(const QString& model) {
  if (model_ == model) return;
  model_ = model;
  emit modelChanged();
}

void AddKeyModel::setStatus(const QString& text, StatusColor color) {
  if (status_ == text && statusColor_ == color) return;
  status_ = text;
  statusColor_ = color;
  emit statusChanged();
}

void AddKeyModel::setValidating(bool on) {
  if (validating_ == on) return;
  validating_ = on;
  emit validatingChanged();
}

QString AddKeyModel::keyPlaceholder(LLMProvider provider) {
  switch (provider) {
    case LLMProvider::anthropic:
      return QStringLiteral("sk-ant-\u2026");
    case LLMProvider::openai:
      return QStringLiteral("sk-\u2026");
    case LLMProvider::gemini:
      return QStringLiteral("AIza\u2026");
  }
  return {};
}

HttpRequest AddKeyModel::validationRequest(LLMProvider provider, const QString& key, int timeoutMs) {
  HttpRequest request;
  request.method = "GET";
  request.timeoutMs = timeoutMs;
  request.statusOnly = true;  // the answer is its status code
  const QByteArray secret = key.toUtf8();
  switch (provider) {
    case LLMProvider::anthropic:
      request.url = BuildSettings::host(QStringLiteral("anthropic")) + QStringLiteral("/v1/models");
      request.headers = {{"x-api-key", secret}, {"anthropic-version", "2023-06-01"}};
      break;
    case LLMProvider::openai:
      request.url = BuildSettings::host(QStringLiteral("openai")) + QStringLiteral("/v1/models");
      request.headers = {{"Authorization", "Bearer " + secret}};
      break;
    case LLMProvider::gemini:
      request.url = BuildSettings::host(QStringLiteral("gemini")) + QStringLiteral("/v1beta/models");
      request.headers = {{"x-goog-api-key", secret}};
      break;
  }
  return request;
}

void AddKeyModel::validateAndAdd(ApiKeyStore& store, std::function<void()> done) {
  if (validating_) return;  // one validation at a time
  const QString trimmed = Text::trimmed(key_);
  if (trimmed.isEmpty()) {
    setStatus(QStringLiteral("paste a key first"), StatusColor::red);
    return;
  }
  const Pressed pressed{provider_, label_, trimmed, model_};
  setValidating(true);
  setStatus(QStringLiteral("validating against ") + pressed.provider.displayName() + QStringLiteral("\u2026"),
            StatusColor::secondary);

  // The answer is handled even when the window was closed meanwhile; only the end of the model
  // or of the store drops it.
  QPointer<ApiKeyStore> target(&store);
  HttpClient::sendAsync(validationRequest(pressed.provider, pressed.key, timeoutMs), this,
                        [this, pressed, target, done = std::move(done)](const HttpResponse& response) {
                          // Only the status code counts; no code when no response arrived.
                          const int code = response.transportOk() && response.status > 0 ? response.status : -1;
                          finish(pressed, code, response.error, target.data(), done);
                        });
}

void AddKeyModel::finish(const Pressed& pressed, int code, const QString& error, ApiKeyStore* store,
                         const std::function<void()>& done) {
  const QString name = pressed.provider.displayName();
  const auto logCode = [pressed, code] {
    Log::shared().write(SettingsModel::logTag,
                        pressed.provider.rawValue() + QStringLiteral(" key validation HTTP ") + QString::number(code));
  };
  if (code == 200 && store) {
    // The form stays busy until the keyring has taken the key (or refused it): only then is there
    // an outcome to show.
    QPointer<AddKeyModel> self(this);
    store->add(pressed.provider, pressed.label, pressed.key, pressed.model,
               [self, done, logCode](const ApiKeyEntry&, const Keychain::Error& keyringError) {
                 if (self) self->finishAdd(keyringError, done);
                 logCode();
               });
    return;
  }
  setValidating(false);
  if (code == 401 || code == 403) {
    setStatus(QStringLiteral("\u2717 ") + name + QStringLiteral(" rejected the key (HTTP ") + QString::number(code) +
                  QStringLiteral(")"),
              StatusColor::red);
  } else if (code == 200) {
    setStatus(QStringLiteral("\u2717 the key was valid but could not be stored"), StatusColor::red);
  } else {
    QString text = QStringLiteral("validation failed: HTTP ") + QString::number(code) + QLatin1Char(' ');
    if (!error.isEmpty()) text += QLatin1Char('(') + error + QLatin1Char(')');
    setStatus(text, StatusColor::orange);
  }
  logCode();
}

void AddKeyModel::finishAdd(const Keychain::Error& keyringError, const std::function<void()>& done) {
  setValidating(false);
  if (keyringError.isEmpty()) {
    setStatus(QStringLiteral("\u2713 valid \u2014 added to your keys"), StatusColor::green);
    // The form forgets the label and the key it sent.
    setLabel(QString());
    setKey(QString());
    if (done) done();
  } else {
    // The entry is listed, but without its secret it is never used: say so, and keep what was
    // typed so that nothing is lost.
    if (keyringError.fault == Keychain::Fault::unavailable)
      setStatus(QStringLiteral("\u2717 not stored \u2014 the desktop keyring is not available (start your desktop "
                               "keyring, or install one, then add the key again). The entry stays unused."),
                StatusColor::red);
    else
      setStatus(QStringLiteral("\u2717 not stored \u2014 the desktop keyring refused the key: ") + keyringError.text +
                    QStringLiteral(". The entry stays unused; delete it and add the key again once the keyring works."),
                StatusColor::red);
  }
}

#include "moc_AddKeyModel.cpp"
