#include "core/Text.h"

#include <QTextBoundaryFinder>

namespace Text {

namespace {
// Walks the grapheme boundaries of `text`, stopping after `limit` characters (or the end).
// Returns the number of characters passed and sets `endPos` to the code-unit offset reached.
qsizetype walk(const QString& text, qsizetype limit, qsizetype* endPos) {
  if (text.isEmpty() || limit <= 0) {
    if (endPos) *endPos = 0;
    return 0;
  }
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype count = 0;
  qsizetype pos = 0;
  while (count < limit) {
    qsizetype next = finder.toNextBoundary();
    if (next < 0) break;
    pos = next;
    ++count;
  }
  if (endPos) *endPos = pos;
  return count;
}
}  // namespace

qsizetype characterCount(const QString& text) {
  return walk(text, std::numeric_limits<qsizetype>::max(), nullptr);
}

QString characterPrefix(const QString& text, qsizetype count) {
  qsizetype end = 0;
  walk(text, count, &end);
  return text.left(end);
}

bool canonicallyEqual(const QString& a, const QString& b) {
  if (a == b) return true;
  return a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
}

QString trimmed(const QString& text) {
  // QString::trimmed() uses QChar::isSpace, which covers Unicode white space and line breaks.
  return text.trimmed();
}

}  // namespace Text
