#pragma once
// One request to one AI provider with one key: the request of each provider, where the reply text
// lies in each provider's answer, the clean-up of that text and its decoding into panels.
// Blocking; runs off the main thread.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "brain/ApiKeyStore.h"
#include "net/HttpClient.h"
#include "brain/Panels.h"
#include "brain/Prompt.h"

namespace ProviderCall {

// The tag of the brain's log lines, which the calls share.
inline const QString logTag = QStringLiteral("brain");

inline constexpr int maxOutputTokens = 1024;
inline constexpr int defaultTimeoutMs = 60'000;
// How much of a provider's error body, and of an undecodable reply, goes into the log.
inline constexpr int errorBodyChars = 300;
inline constexpr int rawReplyChars = 200;

// What one call reads besides its inputs.
struct Hooks {
  std::function<QString()> persona;               // the persona text; the default persona when unset
  std::function<void(const QString&)> report;      // user-visible failure texts; may be unset
  int timeoutMs = defaultTimeoutMs;
};

// The Gemini endpoint for a model: <host>/v1beta/models/<model>:generateContent. Absent when the
// model text is empty, a dot segment, or holds a character that is not allowed in a URL path
// segment as it stands (a blank, "/", "?", "#", "%", non-ASCII ...), so the text can never
// reach another path, query or host.
std::optional<QString> geminiEndpoint(const QString& host, const QString& model);

// The whole request for a key; absent when the endpoint cannot be formed.
std::optional<HttpRequest> buildRequest(const ApiKeyEntry& entry, const QString& secret, const QString& systemPrompt,
                                        const QString& userMessage, int timeoutMs = defaultTimeoutMs);

// The reply text inside a provider's response body; absent when the body has another shape.
std::optional<QString> extractText(LLMProvider provider, const QByteArray& body);

// Keeps the span from the first "{" to the last "}" (dropping a fence that wraps the reply and any
// prose around it); code fences inside that span stay. Without such a span, a fence that wraps the
// whole reply is taken off.
QString cleanReply(const QString& reply);

// `text` with every occurrence of `secret` replaced by "[redacted]", so that no log line can carry
// a key: as it stands and in the escaped forms a response body can carry it in (JSON escapes such
// as "\u0073" or "\/", URL encoding such as "%2D", numeric character references such as
// "&#115;", and such escapes nested up to three deep). The rest of the text stays as it is.
QString redacted(const QString& text, const QString& secret);

// "the reply for '<label>' was too large (5.3 MiB; the limit is 4 MiB)", or "(more than the
// 4 MiB limit)" when its size (`bytes`) is unknown (-1).
QString tooLargeText(const QString& label, qint64 bytes, qint64 cap);

// Makes the call and decodes the answer. Every failure is logged or reported as its kind requires
// and gives absent.
std::optional<Panels> call(const ApiKeyEntry& entry, const QString& secret, const QString& transcript,
                           const QStringList& steering, const Prompt::CurrentPanels& current, bool quiet,
                           const Hooks& hooks);

}  // namespace ProviderCall
