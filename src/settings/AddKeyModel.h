#pragma once
// The add-key form of the settings window: provider, label, key and model as typed, and a
// validation that tries the key against the provider's list of models before it is stored.
//
// A validation works on what the form held when it was started (provider, label, trimmed key,
// model): the answer is applied to that, whatever the form shows by then. The secret exists only
// in `key` and, while a request is out, in that request; it is never logged or shown, and the
// form forgets it once it is stored.
//
// Main thread only; the request runs on a background thread of the HTTP client, and the key's
// secret is stored by the keyring's worker: the form stays busy until both have answered.
#include <QObject>
#include <QString>
#include <functional>

#include "brain/ApiKeyStore.h"

struct HttpRequest;

class AddKeyModel : public QObject {
  Q_OBJECT
 public:
  enum class StatusColor { secondary, red, green, orange };

  // The whole request may take this long before it counts as unanswered.
  static constexpr int defaultTimeoutMs = 60'000;

  explicit AddKeyModel(QObject* parent = nullptr);

  LLMProvider provider() const { return provider_; }
  const QString& label() const { return label_; }
  const QString& key() const { return key_; }
  const QString& model() const { return model_; }
  const QString& status() const { return status_; }
  StatusColor statusColor() const { return statusColor_; }
  bool validating() const { return validating_; }

  // Every choice of a provider, the same one again included, puts its default model in `model`.
  void setProvider(LLMProvider provider);
  void setLabel(const QString& label);
  void setKey(const QString& key);
  void setModel(const QString& model);

  // Tries the key (trimmed) against the provider and, on HTTP 200, adds it to `store` and calls
  // `done`. The outcome arrives later in status, statusColor and validating.
  void validateAndAdd(ApiKeyStore& store, std::function<void()> done);

  // What the key field shows while empty: the provider's key prefix and "…".
  static QString keyPlaceholder(LLMProvider provider);
  // The validation request for a provider and a trimmed key: one GET of its list of models.
  static HttpRequest validationRequest(LLMProvider provider, const QString& key, int timeoutMs = defaultTimeoutMs);

  // Shortened by tests; the request's whole time limit.
  int timeoutMs = defaultTimeoutMs;

 signals:
  void providerChanged();
  void labelChanged();
  void keyChanged();
  void modelChanged();
  void statusChanged();  // status or its colour
  void validatingChanged();

 private:
  struct Pressed {  // the form as it was when the button was pressed
    LLMProvider provider;
    QString label;
    QString key;  // trimmed
    QString model;
  };
  void finish(const Pressed& pressed, int code, const QString& error, ApiKeyStore* store,
              const std::function<void()>& done);
  // The keyring's answer for a key that passed: `keyringError` is empty when it was stored.
  void finishAdd(const Keychain::Error& keyringError, const std::function<void()>& done);
  void setStatus(const QString& text, StatusColor color);
  void setValidating(bool on);

  LLMProvider provider_ = LLMProvider::anthropic;
  QString label_;
  QString key_;
  QString model_ = LLMProvider(LLMProvider::anthropic).defaultModel();
  QString status_;
  StatusColor statusColor_ = StatusColor::secondary;
  bool validating_ = false;
};
