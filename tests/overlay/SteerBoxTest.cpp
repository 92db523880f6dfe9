// The steer box: sending, and walking the history with Up and Down.
#include <gtest/gtest.h>

#include <QTest>

#include "overlay/SteerBox.h"

TEST(SteerHistory, WalksLikeAShell) {
  SteerHistory h;
  EXPECT_FALSE(h.up().has_value()) << "empty history: Up is the field's";
  EXPECT_FALSE(h.submit("  \n ").has_value()) << "a blank note sends nothing";
  EXPECT_TRUE(h.entries().isEmpty());
  for (const char* note : {"A", "B", "C"}) EXPECT_EQ(h.submit(note), std::optional<QString>(note));

  // Each step: the key and what the field shows (absent: the key is left to the field).
  struct Step {
    char key;
    std::optional<QString> shown;
    // -1 means no entry is being recalled; otherwise it is a position in entries(), with 0 the
    // oldest.
    int index;
  };
  // With A, B, C stored, Up goes 2, 1, 0 and then stays at 0. Down past 2 gives an empty string,
  // which clears the field, while one more Down gives no value at all.
  const QList<Step> walk{{'U', "C", 2}, {'U', "B", 1}, {'U', "A", 0}, {'U', "A", 0}, {'D', "B", 1},
                         {'D', "C", 2}, {'D', "", -1}, {'D', std::nullopt, -1}, {'U', "C", 2}};
  // The steps share one history, so each row depends on the position the row before it left.
  for (const Step& s : walk) {
    EXPECT_EQ(s.key == 'U' ? h.up() : h.down(), s.shown);
    EXPECT_EQ(h.index(), s.index);
  }
  // The walk ended on index 2, so this also checks that sending leaves the recall position.
  EXPECT_EQ(h.submit("  C  "), std::optional<QString>("C"));
  EXPECT_EQ(h.entries(), (QStringList{"A", "B", "C", "C"})) << "duplicates are kept";
  EXPECT_EQ(h.index(), -1);
}

TEST(SteerBox, ReturnSendsTheTrimmedNoteAndArrowsRecall) {
  QStringList sent;
  // The callback holds a reference to sent, which is therefore declared before the box and
  // outlives it.
  SteerBox box([&](const QString& note) { sent << note; });
  SteerField* field = box.field();
  EXPECT_EQ(field->placeholderText(), QStringLiteral("Steer me \u2014 ask for help, set context\u2026 (\u2191 recalls)"));

  QTest::keyClick(field, Qt::Key_Up);
  field->setText("draft");
  QTest::keyClick(field, Qt::Key_Up);
  EXPECT_EQ(field->text(), "draft") << "Up with no history leaves the typed text";

  field->setText("  hello  ");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(sent, QStringList{"hello"});
  EXPECT_TRUE(field->text().isEmpty());
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(sent.size(), 1) << "an empty field sends nothing";

  field->setText("B");
  QTest::keyClick(field, Qt::Key_Return);
  field->setText("unsent");
  QTest::keyClick(field, Qt::Key_Up);
  EXPECT_EQ(field->text(), "B") << "the unsent text is replaced";
  // Setting the text does not move the recall position: Up goes from entry 1 to entry 0.
  field->setText("B2");  // edited, then Up: the edit is lost
  QTest::keyClick(field, Qt::Key_Up);
  EXPECT_EQ(field->text(), "hello");
  // Down brings back the stored "B", not "B2"; End puts the cursor after it, so the typing
  // appends.
  QTest::keyClick(field, Qt::Key_Down);
  QTest::keyClick(field, Qt::Key_End);
  QTest::keyClicks(field, " edited");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(sent.last(), "B edited");
  EXPECT_EQ(box.history().entries().last(), "B edited");
  EXPECT_EQ(box.history().index(), -1);
}
