#include "brain/ProviderCall.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUtf8StringView>
#include <algorithm>

#include "core/BuildSettings.h"
#include "core/Log.h"
#include "core/Text.h"

namespace ProviderCall {

namespace {

const QString kTag = QStringLiteral("brain");

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Characters a URL path segment may hold without escaping, ":" and "@" included.
bool isPathSegmentChar(QChar c) {
  const char16_t u = c.unicode();
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
  return QStringView(u"-._~!$&'()*+,;=:@").contains(c);
}

// At most this many bytes of an error body are decoded for its excerpt: far more than the
// excerpt's characters take, however the text is written.
constexpr qsizetype excerptSourceBytes = 64 * 1024;

// The first `chars` characters of an error body with `secret` redacted; empty when the body is
// not valid UTF-8. Only the head of the body is decoded and searched, so a large body costs no
// more than a small one.
QString errorExcerpt(const QByteArray& body, const QString& secret, int chars) {
  if (!QUtf8StringView(body).isValidUtf8()) return QString();
  qsizetype end = std::min(body.size(), excerptSourceBytes);
  while (end < body.size() && end > 0 && (uchar(body[end]) & 0xC0) == 0x80) --end;  // whole sequences only
  QString head = ProviderCall::redacted(QString::fromUtf8(body.constData(), end), secret);
  // A key cut off at the end of the head was not found whole: drop what could be its start.
  if (end < body.size() && !secret.isEmpty()) head.chop(std::min(head.size(), secret.size() - 1));
  return Text::characterPrefix(head, chars);
}

// Follows `path` (object keys; an integer step takes the first element of an array).
std::optional<QString> stringAt(const QJsonValue& root, std::initializer_list<const char*> path) {
  QJsonValue at = root;
  for (const char* step : path) {
    if (step == nullptr) {
      if (!at.isArray() || at.toArray().isEmpty()) return std::nullopt;
      at = at.toArray().first();
    } else {
      if (!at.isObject()) return std::nullopt;
      const QJsonObject object = at.toObject();
      const auto it = object.constFind(QLatin1String(step));
      if (it == object.constEnd()) return std::nullopt;
      at = it.value();
    }
  }
  if (!at.isString()) return std::nullopt;
  return at.toString();
}

void addHeader(HttpRequest& request, const QByteArray& name, const QByteArray& value) {
  request.headers.append(qMakePair(name, value));
}

}  // namespace

std::optional<QString> geminiEndpoint(const QString& host, const QString& model) {
  if (model.isEmpty() || model == QLatin1String(".") || model == QLatin1String("..")) return std::nullopt;
  for (QChar c : model)
    if (!isPathSegmentChar(c)) return std::nullopt;
  return host + QStringLiteral("/v1beta/models/") + model + QStringLiteral(":generateContent");
}

std::optional<HttpRequest> buildRequest(const ApiKeyEntry& entry, const QString& secret, const QString& systemPrompt,
                                        const QString& userMessage, int timeoutMs) {
  HttpRequest request;
  request.method = "POST";
  request.timeoutMs = timeoutMs;
  const QByteArray key = secret.toUtf8();
  QJsonObject body;
  switch (entry.provider) {
    case LLMProvider::anthropic: {
      request.url = BuildSettings::host(QStringLiteral("anthropic")) + QStringLiteral("/v1/messages");
      addHeader(request, "x-api-key", key);
      addHeader(request, "anthropic-version", "2023-06-01");
      body.insert(QStringLiteral("model"), entry.model);
      body.insert(QStringLiteral("max_tokens"), maxOutputTokens);
      body.insert(QStringLiteral("system"),
                  QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                         {QStringLiteral("text"), systemPrompt},
                                         {QStringLiteral("cache_control"),
                                          QJsonObject{{QStringLiteral("type"), QStringLiteral("ephemeral")}}}}});
      body.insert(QStringLiteral("messages"), QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                                     {QStringLiteral("content"), userMessage}}});
      break;
    }
    case LLMProvider::openai: {
      request.url = BuildSettings::host(QStringLiteral("openai")) + QStringLiteral("/v1/chat/completions");
      addHeader(request, "Authorization", "Bearer " + key);
      body.insert(QStringLiteral("model"), entry.model);
      body.insert(QStringLiteral("max_completion_tokens"), maxOutputTokens);
      body.insert(QStringLiteral("response_format"), QJsonObject{{QStringLiteral("type"), QStringLiteral("json_object")}});
      body.insert(QStringLiteral("messages"),
                  QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                         {QStringLiteral("content"), systemPrompt}},
                             QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                         {QStringLiteral("content"), userMessage}}});
      break;
    }
    case LLMProvider::gemini: {
      const auto url = geminiEndpoint(BuildSettings::host(QStringLiteral("gemini")), entry.model);
      if (!url) return std::nullopt;
      request.url = *url;
      addHeader(request, "x-goog-api-key", key);
      body.insert(QStringLiteral("system_instruction"),
                  QJsonObject{{QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), systemPrompt}}}}});
      body.insert(QStringLiteral("contents"),
                  QJsonArray{QJsonObject{
                      {QStringLiteral("role"), QStringLiteral("user")},
                      {QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), userMessage}}}}}});
      body.insert(QStringLiteral("generationConfig"),
                  QJsonObject{{QStringLiteral("responseMimeType"), QStringLiteral("application/json")},
                              {QStringLiteral("maxOutputTokens"), maxOutputTokens}});
      break;
    }
  }
  addHeader(request, "Content-Type", "application/json");
  request.body = compact(body);
  return request;
}

std::optional<QString> extractText(LLMProvider provider, const QByteArray& body) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonValue root(document.object());
  switch (provider) {
    case LLMProvider::anthropic:
      return stringAt(root, {"content", nullptr, "text"});
    case LLMProvider::openai:
      return stringAt(root, {"choices", nullptr, "message", "content"});
    case LLMProvider::gemini:
      return stringAt(root, {"candidates", nullptr, "content", "parts", nullptr, "text"});
  }
  return std::nullopt;
}

QString cleanReply(const QString& reply) {
  QString text = reply;
  text.remove(QStringLiteral("```json"));
  text.remove(QStringLiteral("```"));  // left to right: a run of four leaves one
  text = Text::trimmed(text);
  const qsizetype first = text.indexOf(QLatin1Char('{'));
  const qsizetype last = text.lastIndexOf(QLatin1Char('}'));
  if (first >= 0 && last > first) text = text.mid(first, last - first + 1);
  return text;
}

QString redacted(const QString& text, const QString& secret) {
  if (secret.isEmpty()) return text;
  QString result = text;
  result.replace(secret, QStringLiteral("[redacted]"));
  return result;
}

std::optional<Panels> call(const ApiKeyEntry& entry, const QString& secret, const QString& transcript,
                           const QStringList& steering, const Prompt::CurrentPanels& current, bool quiet,
                           const Hooks& hooks) {
  auto report = [&](const QString& text) {
    if (hooks.report) hooks.report(text);
  };
  const QString raw = entry.provider.rawValue();
  const QString message = Prompt::userMessage(transcript, steering, current, quiet);
  const QString persona = hooks.persona ? hooks.persona() : Prompt::defaultPersona();
  const auto request = buildRequest(entry, secret, Prompt::systemPrompt(persona), message, hooks.timeoutMs);
  if (!request) return std::nullopt;

  const HttpResponse response = HttpClient::send(*request);
  if (!response.transportOk()) {
    report(QStringLiteral("brain error: ") + redacted(response.error, secret));
    return std::nullopt;
  }
  const int status = response.status > 0 ? response.status : -1;
  Log::shared().write(kTag, QStringLiteral("%1 HTTP %2 (%3 bytes)").arg(raw).arg(status).arg(response.body.size()),
                      Log::Level::debug);
  if (status != 200) {
    const QString excerpt = errorExcerpt(response.body, secret, errorBodyChars);
    Log::shared().write(kTag, raw + QStringLiteral(" error body: ") + excerpt, Log::Level::info);
    report(QStringLiteral("brain HTTP %1 (%2)").arg(status).arg(entry.label));
    return std::nullopt;
  }
  const auto reply = extractText(entry.provider, response.body);
  if (!reply) {
    report(QStringLiteral("brain: unexpected ") + raw + QStringLiteral(" response shape"));
    return std::nullopt;
  }
  QString why;
  auto panels = Panels::decode(cleanReply(*reply).toUtf8(), &why);
  if (!panels) {
    Log::shared().write(kTag,
                        QStringLiteral("JSON parse failed: ") + why + QStringLiteral(". raw: ") +
                            Text::characterPrefix(redacted(*reply, secret), rawReplyChars),
                        Log::Level::info);
    return std::nullopt;
  }
  return panels;
}

}  // namespace ProviderCall
