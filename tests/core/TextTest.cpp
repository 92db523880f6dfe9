#include <gtest/gtest.h>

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
