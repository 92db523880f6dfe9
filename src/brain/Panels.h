#pragma once
// The three panels as a provider answers them, and their JSON form:
// {"summary": "...", "highlights": ["..."], "advice": ["..."]}.
#include <QString>
#include <QStringList>
#include <optional>

struct Panels {
  QString summary;
  QStringList highlights;
  QStringList advice;

  bool operator==(const Panels&) const = default;

  // Decodes UTF-8 JSON text. All three keys are required with exactly these types; other keys are
  // ignored. On failure `error` (when given) receives a description of what was wrong.
  static std::optional<Panels> decode(const QByteArray& json, QString* error = nullptr);

  // Each item prefixed with "• " and joined with single line breaks; an empty list gives "".
  static QString bulletText(const QStringList& items);
};
