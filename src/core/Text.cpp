#include "core/Text.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <limits>

namespace Text {

namespace {
// No rule of the grapheme segmentation joins two code units below U+0300 except CR LF, so there
// is always a boundary between two such units: most text of a Latin script is walked without
// the Unicode tables.
bool plain(QChar c) { return c.unicode() < 0x300; }
bool certainBoundary(const QChar* s, qsizetype i) {  // between s[i - 1] and s[i]
  return plain(s[i - 1]) && plain(s[i]) && !(s[i - 1] == QLatin1Char('\r') && s[i] == QLatin1Char('\n'));
}

// Walks the grapheme boundaries of `text` from the code-unit offset `from` (a boundary), stopping
// after `limit` characters (or at the end). Returns the number of characters passed and sets
// `endPos` to the code-unit offset reached. The work grows with what is walked, not with the
// length of the text.
qsizetype walk(const QString& text, qsizetype from, qsizetype limit, qsizetype* endPos) {
  const qsizetype n = text.size();
  const QChar* s = text.constData();
  qsizetype pos = std::clamp<qsizetype>(from, 0, n);
  qsizetype count = 0;
  while (count < limit && pos < n) {
    // A run of plain units without carriage returns is one character per unit, but for its last
    // unit, which goes with what follows it; the run is found sixteen units at a time, as far as
    // the characters still wanted reach.
    const qsizetype cap = std::min(n, pos + std::min(limit - count, n) + 1);
    qsizetype run = pos;
    const char16_t* u = reinterpret_cast<const char16_t*>(s);
    while (run + 16 <= cap) {
      unsigned odd = 0;
      for (int k = 0; k < 16; ++k) odd |= unsigned(u[run + k] >= 0x300) | unsigned(u[run + k] == u'\r');
      if (odd) break;
      run += 16;
    }
    while (run < cap && u[run] < 0x300 && u[run] != u'\r') ++run;
    if (run - pos > 1) {
      const qsizetype take = std::min(run - 1 - pos, limit - count);
      pos += take;
      count += take;
      continue;
    }
    if (plain(s[pos]) && (pos + 1 == n || plain(s[pos + 1]))) {
      pos += (pos + 1 < n && s[pos] == QLatin1Char('\r') && s[pos + 1] == QLatin1Char('\n')) ? 2 : 1;
      ++count;
      continue;
    }
    // Up to the next certain boundary through the tables, in a window as long as the characters
    // still wanted need (a long stretch of another script is not read whole for a few of them).
    qsizetype window = 2 * std::min(limit - count, n - pos) + 64;
    while (true) {
      const qsizetype cap = std::min(n, pos + window);
      qsizetype end = pos + 1;
      while (end < cap && !certainBoundary(s, end)) ++end;
      const bool endIsBoundary = end < cap || cap == n;
      QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s + pos, end - pos);
      qsizetype reached = 0;
      while (count < limit) {
        const qsizetype next = finder.toNextBoundary();
        if (next <= 0 || (next == end - pos && !endIsBoundary)) break;
        reached = next;
        ++count;
      }
      if (reached > 0) {
        pos += reached;
        break;
      }
      window *= 2;  // one character longer than the window
    }
  }
  if (endPos) *endPos = pos;
  return count;
}
}  // namespace

qsizetype characterCount(const QString& text) {
  return walk(text, 0, std::numeric_limits<qsizetype>::max(), nullptr);
}

QString characterPrefix(const QString& text, qsizetype count) {
  qsizetype end = 0;
  walk(text, 0, count, &end);
  return text.left(end);
}

qsizetype advanceCharacters(const QString& text, qsizetype from, qsizetype count, qsizetype* passed) {
  qsizetype end = from;
  const qsizetype n = walk(text, from, count, &end);
  if (passed) *passed = n;
  return end;
}

bool canonicallyEqual(const QString& a, const QString& b) {
  if (a == b) return true;
  return a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
}

QString trimmed(const QString& text) {
  // QString::trimmed() uses QChar::isSpace, which covers Unicode white space and line breaks.
  return text.trimmed();
}

bool isDirectionControl(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

QString withoutDirectionControls(const QString& text) {
  const auto first = std::find_if(text.cbegin(), text.cend(), isDirectionControl);
  if (first == text.cend()) return text;  // shared, not copied
  QString out = text;
  out.removeIf(isDirectionControl);
  return out;
}

}  // namespace Text
