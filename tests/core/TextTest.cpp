#include <gtest/gtest.h>

#include <QTextBoundaryFinder>
#include <vector>

#include "core/Text.h"

namespace {
const QString kFlagDE = QString::fromUtf8("\U0001F1E9\U0001F1EA");
const QString kFamily = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");  // ZWJ sequence
const QString kThumbDark = QString::fromUtf8("\U0001F44D\U0001F3FF");                   // with a skin tone
const QString kEAcuteDecomposed = QString::fromUtf8("e\u0301");
const QString kEAcuteComposed = QString::fromUtf8("\u00E9");
}  // namespace

TEST(Text, CountsUserVisibleCharacters) {
  struct Case {
    QString text;
    qsizetype count;
  } cases[] = {
      {QString(), 0},
      {QStringLiteral("abc"), 3},
      {kFlagDE, 1},
      {kFlagDE + kFlagDE + kFlagDE, 3},
      {kFamily, 1},
      {kThumbDark, 1},
      {kEAcuteDecomposed, 1},
      {QString::fromUtf8("a\u0301\u0327b"), 2},  // two combining marks on one letter
      {QStringLiteral("\r\n"), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Text::characterCount(c.text), c.count) << c.text.toStdString();
}

TEST(Text, PrefixNeverSplitsACharacter) {
  const QString text = kFlagDE + kEAcuteDecomposed + QStringLiteral("x") + kFamily;
  EXPECT_EQ(Text::characterPrefix(text, 0), QString());
  EXPECT_EQ(Text::characterPrefix(text, 1), kFlagDE);
  EXPECT_EQ(Text::characterPrefix(text, 2), kFlagDE + kEAcuteDecomposed);
  EXPECT_EQ(Text::characterPrefix(text, 4), text);
  EXPECT_EQ(Text::characterPrefix(text, 99), text);
}

TEST(Text, ComparesByCanonicalEquivalence) {
  EXPECT_TRUE(Text::canonicallyEqual(kEAcuteDecomposed, kEAcuteComposed));
  EXPECT_TRUE(Text::canonicallyEqual(QString(), QString()));
  EXPECT_FALSE(Text::canonicallyEqual(QStringLiteral("e"), kEAcuteComposed));
  // Compatibility forms are not canonical equivalents.
  EXPECT_FALSE(Text::canonicallyEqual(QString::fromUtf8("\uFB01"), QStringLiteral("fi")));
  // Long texts are compared a window at a time from where they first differ: equivalence found
  // past a long common beginning, through many windows, and a difference at the very end.
  const QString head(5000, QLatin1Char('x')), tail = QStringLiteral("y\u00E9 z").repeated(900);
  const QString dotBelowAbove = QStringLiteral("a\u0323\u0307"), dotAboveBelow = QStringLiteral("a\u0307\u0323");
  const struct {
    QString a, b;
    bool equal;
  } cases[] = {
      {head + kEAcuteComposed + tail, head + kEAcuteDecomposed + tail, true},
      {head + tail + kEAcuteComposed, head + tail + kEAcuteDecomposed, true},
      {head + tail + kEAcuteComposed, head + tail + QStringLiteral("e"), false},
      {head + dotBelowAbove + tail, head + dotAboveBelow + tail, true},  // marks in canonical order
      {head + QStringLiteral("\uAC00") + tail, head + QStringLiteral("\u1100\u1161") + tail, true},  // Hangul
      {head + kEAcuteComposed + tail, head + kEAcuteDecomposed + tail + QStringLiteral("!"), false},
      {head + tail, head, false},
      {head + QStringLiteral("\u0301"), head + QStringLiteral("\u0300"), false},
      // Long texts of another script, against a different one and against nothing.
      {QString(3000, QChar(0x4E2D)) + kEAcuteComposed, QString(3000, QChar(0x4E2D)) + kEAcuteDecomposed, true},
      {QString(3000, QChar(0x4E2D)) + QStringLiteral("x"), QString(3000, QChar(0x4E2D)) + QStringLiteral("y"), false},
      {QString(3000, QChar(0x00E9)), QString(), false},
      {QString(3000, QChar(0x0415)) + QStringLiteral("\u0308"), QString(3000, QChar(0x0415)) + QStringLiteral("\u0401"), false},
      {QString(2999, QChar(0x0415)) + QStringLiteral("\u0401"), QString(2999, QChar(0x0415)) + QStringLiteral("\u0415\u0308"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text::canonicallyEqual(c.a, c.b), c.equal) << c.a.right(20).toStdString() << " / " << c.b.right(20).toStdString();
    EXPECT_EQ(Text::canonicallyEqual(c.b, c.a), c.equal);
  }
}

TEST(Text, DirectionControlsAreDroppedAndNothingElse) {
  // The embeddings, overrides and isolates go; the implicit marks and everything else stay.
  const QString controls = QStringLiteral("\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069");
  EXPECT_EQ(Text::withoutDirectionControls(QStringLiteral("pay ") + controls + QStringLiteral("100 USD")),
            QStringLiteral("pay 100 USD"));
  const QString kept = QStringLiteral("\u200E\u200F\u061C \u05E9\u05DC\u05D5\u05DD \u2029 e\u0301");
  EXPECT_EQ(Text::withoutDirectionControls(kept), kept);
  EXPECT_EQ(Text::withoutDirectionControls(QString()), QString());
}

TEST(Text, WalkingInStepsFindsTheSameCharactersAsTheUnicodeTables) {
  // Latin text takes a shortcut past the tables; other scripts, marks, emoji and flags go through
  // them in windows. Every step must land where the tables put the boundaries.
  QString cjk;
  for (int i = 0; i < 3000; ++i) cjk += QChar(0x4E00 + i % 500);
  QString marks;
  for (int i = 0; i < 500; ++i) marks += QString::fromUtf8("a\u0301\u0327");
  const QString mixed = QStringLiteral("Hello\r\nworld ") + kFlagDE + kFlagDE + QString::fromUtf8("\u00A9\uFE0F x ") +
                        kFamily + kEAcuteDecomposed + QStringLiteral("\r\n\r") + kThumbDark + QStringLiteral("end");
  // Every assigned character of the blocks walked without the tables, now and then followed by
  // what joins it to its neighbours (a mark of its script or of any, a joiner, a variation
  // selector, CR LF), and words of the scripts whose clusters the toolkit tailors.
  QString scripts;
  const char16_t anyScript[] = {0x0301, 0x200D, 0xFE0F, 0x000D, 0x000A};
  const struct {
    char16_t first, last, mark;
  } blocks[] = {{0x0370, 0x052F, 0x0483}, {0x05D0, 0x05EA, 0x05B8}, {0x0620, 0x064A, 0x064B}, {0x1E00, 0x1FFF, 0x0323},
                {0x2010, 0x205F, 0x20DD}, {0x3000, 0x30FF, 0x3099}, {0x3400, 0x3420, 0x302A}, {0x4E00, 0x4E40, 0x302A},
                {0x9FE0, 0x9FFF, 0x302A}, {0xF900, 0xFAFF, 0x0301}, {0xFF01, 0xFF9F, 0xFF9E}, {0xAC00, 0xAC40, 0x11A8},
                {0xD790, 0xD7A3, 0x1161}, {0x1100, 0x1110, 0x1161}};
  for (const auto& block : blocks) {
    for (char16_t c = block.first; c <= block.last; ++c) {
      if (QChar(c).category() == QChar::Other_NotAssigned) continue;
      scripts += QChar(c);
      if (c % 7 == 0) scripts += QChar(anyScript[(c / 7) % std::size(anyScript)]);
      if (c % 11 == 0) scripts += QChar(block.mark);
    }
  }
  scripts += QString::fromUtf8(" \u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22 \u0E19\u0E49\u0E33 "
                               "\u0939\u093F\u0928\u094D\u0926\u0940 \u0915\u094D\u0937 end");
  // One character longer than any first window: a base letter with 300 combining marks.
  const QString longCluster = QStringLiteral("b") + QString(300, QChar(0x0301)) + QStringLiteral("c");
  for (const QString& text :
       {mixed, cjk, marks, mixed + cjk + mixed + marks, longCluster, QString(9000, QLatin1Char('z')), scripts}) {
    std::vector<qsizetype> boundaries;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype b = finder.toNextBoundary(); b > 0; b = finder.toNextBoundary()) boundaries.push_back(b);
    EXPECT_EQ(Text::characterCount(text), qsizetype(boundaries.size()));
    for (const qsizetype step : {1, 3, 64, 1000}) {
      qsizetype at = 0, walked = 0;
      while (at < text.size()) {
        qsizetype passed = 0;
        const qsizetype next = Text::advanceCharacters(text, at, step, &passed);
        ASSERT_GT(passed, 0);
        walked += passed;
        ASSERT_LE(walked, qsizetype(boundaries.size()));
        ASSERT_EQ(next, boundaries[std::size_t(walked - 1)]) << "step " << step << " in a text of " << text.size();
        at = next;
      }
      EXPECT_EQ(walked, qsizetype(boundaries.size()));
    }
  }
}
