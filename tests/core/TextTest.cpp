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
  // One character longer than any first window: a base letter with 300 combining marks.
  const QString longCluster = QStringLiteral("b") + QString(300, QChar(0x0301)) + QStringLiteral("c");
  for (const QString& text : {mixed, cjk, marks, mixed + cjk + mixed + marks, longCluster, QString(9000, QLatin1Char('z'))}) {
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
