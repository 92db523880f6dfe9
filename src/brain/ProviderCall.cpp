#include "brain/ProviderCall.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUtf8StringView>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/BuildSettings.h"
#include "core/Log.h"
#include "core/Text.h"

namespace ProviderCall {

namespace {

const QString& kTag = ProviderCall::logTag;

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Characters a URL path segment may hold without escaping, ":" and "@" included.
bool isPathSegmentChar(QChar c) {
  const char16_t u = c.unicode();
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
  return QStringView(u"-._~!$&'()*+,;=:@").contains(c);
}

// At most this many bytes of an error body (or code units of a reply) are searched for the key
// and cut for an excerpt: far more than the excerpt's characters take, however the text is
// written.
constexpr qsizetype excerptSourceBytes = 64 * 1024;

// How many rounds of escapes are taken off when looking for the key: a key escaped once, or
// escaped again inside another escaped text (a URL in a JSON string, a JSON text in a JSON
// string).
constexpr int decodeRounds = 3;
// The most code units one character of a key can take in such a text (each round multiplies).
constexpr qsizetype maxEncodedUnits = 6 * 6 * 6;

// A text with, for each code unit, the span of the original text it stands for.
struct Decoded {
  QString text;
  std::vector<std::pair<qsizetype, qsizetype>> spans;  // [begin, end) in the original text
};

int hexDigit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// The value of the `count` hexadecimal digits at `at`, or -1.
int hexValue(const QString& text, qsizetype at, int count) {
  if (at + count > text.size()) return -1;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    const int d = hexDigit(text[at + i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// One round of taking off the escapes a response body can carry a text in: JSON string escapes
// ("\u0073", "\/", "\\" ...), URL encoding of ASCII ("%2D") and numeric character references
// ("&#115;", "&#x73;"). Anything else stays as it is.
Decoded decodeOnce(const Decoded& in) {
  const QString& t = in.text;
  Decoded out;
  out.text.reserve(t.size());
  out.spans.reserve(size_t(t.size()));
  auto put = [&](QChar c, qsizetype from, qsizetype to) {
    out.text.append(c);
    out.spans.emplace_back(in.spans[size_t(from)].first, in.spans[size_t(to - 1)].second);
  };
  for (qsizetype i = 0; i < t.size();) {
    const QChar c = t[i];
    if (c == QLatin1Char('\\') && i + 1 < t.size()) {
      const char16_t e = t[i + 1].unicode();
      if (e == 'u') {
        if (const int v = hexValue(t, i + 2, 4); v >= 0) {
          put(QChar(char16_t(v)), i, i + 6);
          i += 6;
          continue;
        }
      }
      const QStringView from(u"\"\\/bfnrt");
      const QStringView to(u"\"\\/\b\f\n\r\t");
      if (const qsizetype k = from.indexOf(QChar(e)); k >= 0) {
        put(to[k], i, i + 2);
        i += 2;
        continue;
      }
    } else if (c == QLatin1Char('%')) {
      if (const int v = hexValue(t, i + 1, 2); v >= 0 && v < 0x80) {
        put(QChar(char16_t(v)), i, i + 3);
        i += 3;
        continue;
      }
    } else if (c == QLatin1Char('&') && i + 2 < t.size() && t[i + 1] == QLatin1Char('#')) {
      const bool hex = t[i + 2] == QLatin1Char('x') || t[i + 2] == QLatin1Char('X');
      qsizetype j = i + (hex ? 3 : 2);
      int v = 0;
      const qsizetype digits = j;
      for (; j < t.size() && j - digits < 6; ++j) {
        const int d = hex ? hexDigit(t[j]) : (t[j].isDigit() && t[j].unicode() < 0x80 ? t[j].unicode() - '0' : -1);
        if (d < 0) break;
        v = v * (hex ? 16 : 10) + d;
      }
      if (j > digits && j < t.size() && t[j] == QLatin1Char(';') && v > 0 && v < 0x10000) {
        put(QChar(char16_t(v)), i, j + 1);
        i = j + 1;
        continue;
      }
    }
    put(c, i, i + 1);
    ++i;
  }
  return out;
}

// The text from the last cut on, checked for `secret`: when the head was cut from a longer text,
// the end of the head may hold the start of a key (escaped or not) that the search could not
// find whole; that much is dropped.
QString excerptOf(const QString& head, bool cut, const QString& secret, int chars) {
  QString text = ProviderCall::redacted(head, secret);
  if (cut && !secret.isEmpty()) text.chop(std::min(text.size(), secret.size() * maxEncodedUnits));
  return Text::characterPrefix(text, chars);
}

// The first `chars` characters of an error body with `secret` redacted; empty when the body is
// not valid UTF-8. Only the head of the body is decoded and searched, so a large body costs no
// more than a small one.
QString errorExcerpt(const QByteArray& body, const QString& secret, int chars) {
  if (!QUtf8StringView(body).isValidUtf8()) return QString();
  qsizetype end = std::min(body.size(), excerptSourceBytes);
  while (end < body.size() && end > 0 && (uchar(body[end]) & 0xC0) == 0x80) --end;  // whole sequences only
  return excerptOf(QString::fromUtf8(body.constData(), end), end < body.size(), secret, chars);
}

// The first `chars` characters of a reply with `secret` redacted.
QString replyExcerpt(const QString& reply, const QString& secret, int chars) {
  qsizetype end = std::min(reply.size(), excerptSourceBytes);
  if (end < reply.size() && end > 0 && reply[end - 1].isHighSurrogate()) --end;
  return excerptOf(reply.left(end), end < reply.size(), secret, chars);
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

QString tooLargeText(const QString& label, qint64 bytes, qint64 cap) {
  const auto mib = [](qint64 n) {
    const double value = double(n) / (1024.0 * 1024.0);
    return QString::number(value, 'f', value == std::floor(value) ? 0 : 1) + QStringLiteral(" MiB");
  };
  return QStringLiteral("the reply for '") + label + QStringLiteral("' was too large (") +
         (bytes > 0 ? mib(bytes) + QStringLiteral("; the limit is ") + mib(cap)
                    : QStringLiteral("more than the ") + mib(cap) + QStringLiteral(" limit")) +
         QStringLiteral(")");
}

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
  // Only what lies outside the object goes: a fence that wraps the whole reply, or prose around
  // it. Fences inside the object are the panels' own code blocks and stay.
  QString text = Text::trimmed(reply);
  const qsizetype first = text.indexOf(QLatin1Char('{'));
  const qsizetype last = text.lastIndexOf(QLatin1Char('}'));
  if (first >= 0 && last > first) return text.mid(first, last - first + 1);
  // No object: a wrapping fence still goes (its opening line with its language, and its close).
  if (text.startsWith(QStringLiteral("```"))) {
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    text = lineEnd < 0 ? QString() : text.mid(lineEnd + 1);
    if (text.endsWith(QStringLiteral("```"))) text.chop(3);
    text = Text::trimmed(text);
  }
  return text;
}

QString redacted(const QString& text, const QString& secret) {
  if (secret.isEmpty() || text.isEmpty()) return text;
  Decoded layer;
  layer.text = text;
  layer.spans.reserve(size_t(text.size()));
  for (qsizetype i = 0; i < text.size(); ++i) layer.spans.emplace_back(i, i + 1);
  // The key as it stands, and after each round of escapes taken off; every place found is a
  // span of the original text.
  std::vector<std::pair<qsizetype, qsizetype>> found;
  for (int round = 0;; ++round) {
    for (qsizetype at = layer.text.indexOf(secret); at >= 0; at = layer.text.indexOf(secret, at + 1))
      found.emplace_back(layer.spans[size_t(at)].first, layer.spans[size_t(at + secret.size() - 1)].second);
    if (round == decodeRounds) break;
    Decoded next = decodeOnce(layer);
    if (next.text.size() == layer.text.size()) break;  // nothing was escaped
    layer = std::move(next);
  }
  if (found.empty()) return text;
  std::sort(found.begin(), found.end());
  QString result;
  qsizetype copied = 0;
  for (qsizetype i = 0; i < qsizetype(found.size());) {
    qsizetype begin = found[size_t(i)].first, end = found[size_t(i)].second;
    for (++i; i < qsizetype(found.size()) && found[size_t(i)].first <= end; ++i) end = std::max(end, found[size_t(i)].second);
    result += QStringView(text).mid(copied, begin - copied);
    result += QStringLiteral("[redacted]");
    copied = end;
  }
  result += QStringView(text).mid(copied);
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
  if (response.tooLarge) {
    // Nothing of it is read: the user hears that, and how large it was; the next key is tried.
    const QString text = tooLargeText(entry.label, response.tooLargeBytes, request->maxBodyBytes);
    Log::shared().write(kTag, raw + QStringLiteral(" reply too large: ") + text, Log::Level::info);
    report(QStringLiteral("brain: ") + text);
    return std::nullopt;
  }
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
                            replyExcerpt(*reply, secret, rawReplyChars),
                        Log::Level::info);
    return std::nullopt;
  }
  return panels;
}

}  // namespace ProviderCall
