#pragma once
// Text as the user sees it: lengths and prefixes count extended grapheme clusters (a letter with
// its combining marks, an emoji with its modifiers, a flag), and equality is canonical
// equivalence.
#include <QString>

namespace Text {

// Number of user-visible characters (extended grapheme clusters).
qsizetype characterCount(const QString& text);

// The first `count` user-visible characters of `text` (all of it when it has fewer).
QString characterPrefix(const QString& text, qsizetype count);

// The code-unit offset `count` user-visible characters after `from` (a character boundary of
// `text`), or the end; `passed` receives how many were passed. Costs what it walks.
qsizetype advanceCharacters(const QString& text, qsizetype from, qsizetype count, qsizetype* passed = nullptr);

// True when both texts are canonically equivalent Unicode.
bool canonicallyEqual(const QString& a, const QString& b);

// Trims Unicode white space and line breaks from both ends.
QString trimmed(const QString& text);

// Whether `c` is an explicit direction control: an embedding, an override, an isolate or their
// terminators (U+202A to U+202E, U+2066 to U+2069).
bool isDirectionControl(QChar c);
// `text` without its explicit direction controls, so that text from outside shows in the order it
// was written and cannot make the rest of a line read backwards. The implicit marks (U+200E,
// U+200F, U+061C) stay: they reorder nothing beyond the neutral characters beside them.
QString withoutDirectionControls(const QString& text);

}  // namespace Text
