#include "core/Text.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <limits>

namespace Text {

namespace {
// No rule of the grapheme segmentation joins two "plain" units except CR LF, so there is always a
// boundary between two of them: most text of the common scripts is walked without the Unicode
// tables. Plain are the units below U+0300 and the assigned characters of blocks (or parts of
// them) whose every character is a letter, digit, symbol or punctuation of its own (grapheme break
// property Other, canonical combining class 0): Greek, Cyrillic, Hebrew and Arabic letters, Latin
// Extended Additional, general punctuation, CJK punctuation, kana and ideographs, the halfwidth
// and fullwidth forms; and Hangul syllables, which join only a jamo after them. Marks, joiners,
// jamo, surrogates and the scripts whose clusters the toolkit tailors (Thai, the Indic scripts)
// are not. A decomposition starts with none of these either, so neither reordering nor
// decomposition reaches across one.
bool plain(char16_t u) {
  if (u < 0x300) return true;
  if (u >= 0x3400) {
    return u <= 0x9FFC || (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xF900 && u <= 0xFA6D) ||
           (u >= 0xFA70 && u <= 0xFAD9) || (u >= 0xFF01 && u <= 0xFF9D);
  }
  if (u < 0x2000) {
    return (u >= 0x370 && u <= 0x377) || (u >= 0x37A && u <= 0x37F) || (u >= 0x384 && u <= 0x38A) || u == 0x38C ||
           (u >= 0x38E && u <= 0x3A1) || (u >= 0x3A3 && u <= 0x482) || (u >= 0x48A && u <= 0x52F) ||
           (u >= 0x5D0 && u <= 0x5EA) || (u >= 0x620 && u <= 0x64A) || (u >= 0x1E00 && u <= 0x1EFF);
  }
  return (u >= 0x2010 && u <= 0x2027) || (u >= 0x2030 && u <= 0x205F) || (u >= 0x3000 && u <= 0x3029) ||
         (u >= 0x3030 && u <= 0x303F) || (u >= 0x3041 && u <= 0x3096) || (u >= 0x309B && u <= 0x30FF);
}
bool plain(QChar c) { return plain(c.unicode()); }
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
    while (run < cap && plain(u[run]) && u[run] != u'\r') ++run;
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
  // Before a plain unit no combining mark is reordered and no decomposition reaches, so the
  // decomposed forms are compared from there: back from where the texts first differ to such a
  // place in both, and then a window at a time, stopping at the first window that differs. Two
  // long answers cost what their first difference needs, not two whole decompositions.
  const qsizetype shorter = std::min(a.size(), b.size());
  qsizetype from = std::mismatch(a.cbegin(), a.cbegin() + shorter, b.cbegin()).first - a.cbegin();
  const auto safe = [](const QString& s, qsizetype i) { return i == s.size() || plain(s[i]); };
  while (from > 0 && !(safe(a, from) && safe(b, from))) --from;
  qsizetype ia = from, ib = from;
  QString da, db;  // decomposed, not yet compared
  const auto extend = [](const QString& s, qsizetype& i, QString& out) {
    qsizetype end = std::min(s.size(), i + 256);
    while (end < s.size() && !plain(s[end])) ++end;
    out += s.sliced(i, end - i).normalized(QString::NormalizationForm_D);
    i = end;
  };
  while (true) {
    const bool aDone = ia == a.size(), bDone = ib == b.size();
    if (aDone && bDone) return da == db;
    // One has ended while the other goes on (a text never decomposes to nothing).
    if ((aDone && da.isEmpty()) || (bDone && db.isEmpty())) return false;
    if (!aDone && (bDone || da.size() <= db.size()))
      extend(a, ia, da);
    else
      extend(b, ib, db);
    const qsizetype both = std::min(da.size(), db.size());
    if (QStringView(da).first(both) != QStringView(db).first(both)) return false;
    da.remove(0, both);
    db.remove(0, both);
  }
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
