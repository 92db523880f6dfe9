// The system prompt and the user message, byte for byte.
#include <gtest/gtest.h>

#include "brain/Prompt.h"

namespace {

// The sizes count UTF-8 bytes, not QString's UTF-16 units, so an em dash in the closing piece
// counts as three. Any change to the wording of a piece, even a single space, has to come with a
// new number here.
TEST(Prompt, FixedPiecesHaveTheirExactSizes) {
  EXPECT_EQ(Prompt::openingPiece().toUtf8().size(), 206);
  EXPECT_EQ(Prompt::closingPiece().toUtf8().size(), 1624);
  EXPECT_EQ(Prompt::quietNote().toUtf8().size(), 269);

  // The trailing space matters because systemPrompt() puts the persona directly after this piece,
  // with no separator of its own.
  EXPECT_TRUE(Prompt::openingPiece().endsWith(QStringLiteral("(the other party). ")));
  EXPECT_FALSE(Prompt::openingPiece().contains(QLatin1Char('\n')));
  EXPECT_FALSE(Prompt::quietNote().contains(QLatin1Char('\n')));

  const QString closing = Prompt::closingPiece();
  ASSERT_TRUE(closing.startsWith(QStringLiteral("\n\n")));
  // mid(2) drops the two leading newlines, so that index 0 is the first line with text. The count
  // is asserted because the checks below index up to lines[14].
  const QStringList lines = closing.mid(2).split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 15);
  EXPECT_EQ(lines[2], QStringLiteral("- HIGHLIGHTS: what needs the user's attention RIGHT NOW \u2014 a question aimed at   "
                                     "them, a decision, an action item, something to correct."));
  EXPECT_TRUE(lines[4].isEmpty() && lines[6].isEmpty() && lines[8].isEmpty() && lines[10].isEmpty() &&
              lines[12].isEmpty());
  EXPECT_EQ(lines[14], QStringLiteral(R"({"summary": "...", "highlights": ["...", "..."], "advice": ["...", "..."]})"));
  EXPECT_TRUE(lines[7].contains(QStringLiteral("(```lang \u2026 ```)")));
  EXPECT_TRUE(lines[7].contains(QStringLiteral("(\u2264 ~15 lines)")));
}

TEST(Prompt, SystemPromptKeepsThePersonaUnchanged) {
  // Leading spaces, a blank line and trailing whitespace are all there so that trimming or
  // reformatting the persona would break the equality.
  const QString persona = QStringLiteral("  # Interviewer\n\nBe brief.\n  \n");
  EXPECT_EQ(Prompt::systemPrompt(persona), Prompt::openingPiece() + persona + Prompt::closingPiece());
  // An empty persona adds nothing: the total is just the two fixed pieces, without a placeholder
  // or the default persona.
  EXPECT_EQ(Prompt::systemPrompt(QString()).size(), Prompt::openingPiece().size() + Prompt::closingPiece().size());
  EXPECT_EQ(Prompt::defaultPersona(), QStringLiteral("The user is in a live conversation and wants real-time help."));
}

TEST(Prompt, EmptyConversationSaysSoInEveryPlace) {
  // The three newlines after "(no speech yet)" are one that ends the transcript and two that open
  // the closing request.
  EXPECT_EQ(Prompt::userMessage(QString(), {}, {}, false),
            QStringLiteral("CURRENT PANELS (evolve these):\nSUMMARY:\n(empty)\nHIGHLIGHTS:\n(empty)\nADVICE:\n(empty)\n\n"
                           "LIVE TRANSCRIPT (most recent last):\n(no speech yet)\n\n\n"
                           "Update the three panels for this moment."));
}

TEST(Prompt, FullMessageWithSteeringAndQuietNote) {
  const Prompt::CurrentPanels current{QStringLiteral("We met."), QStringLiteral("\u2022 a\n\u2022 b"),
                                      QStringLiteral("\u2022 say hi")};
  const QString transcript = QStringLiteral("You: hello\nThem: hi there");
  const QStringList steering{QStringLiteral("be formal"), QStringLiteral("ask about salary")};
  const QString head = QStringLiteral(
      "CURRENT PANELS (evolve these):\nSUMMARY:\nWe met.\nHIGHLIGHTS:\n\u2022 a\n\u2022 b\nADVICE:\n\u2022 say hi\n\n"
      "LIVE TRANSCRIPT (most recent last):\nYou: hello\nThem: hi there\n");
  // The block starts with its own newline and ends without one. That leaves a blank line after the
  // transcript, and the next part brings its own "\n\n".
  const QString steer = QStringLiteral("\nUSER STEERING (highest priority):\n- be formal\n- ask about salary");
  const QString tail = QStringLiteral("\n\nUpdate the three panels for this moment.");

  EXPECT_EQ(Prompt::userMessage(transcript, steering, current, false), head + steer + tail);
  EXPECT_EQ(Prompt::userMessage(transcript, steering, current, true),
            head + steer + QStringLiteral("\n\n") + Prompt::quietNote() + tail);
  // Without steering the quiet note follows the transcript directly.
  EXPECT_EQ(Prompt::userMessage(transcript, {}, current, true),
            head + QStringLiteral("\n\n") + Prompt::quietNote() + tail);
}

// With seven notes only the oldest is dropped. The expected text runs unbroken from the heading to
// "Update", so it also fixes the order and rules out anything in between.
TEST(Prompt, OnlyTheLastSixSteeringNotesAreSent) {
  QStringList notes;
  for (int i = 1; i <= 7; ++i) notes << QStringLiteral("note %1").arg(i);
  const QString message = Prompt::userMessage(QStringLiteral("Them: hi"), notes, {}, false);
  EXPECT_TRUE(message.contains(QStringLiteral(
      "USER STEERING (highest priority):\n- note 2\n- note 3\n- note 4\n- note 5\n- note 6\n- note 7\n\nUpdate")));
  // Stopping at seven notes keeps this search exact: a "note 10" would contain "note 1" as well.
  EXPECT_FALSE(message.contains(QStringLiteral("note 1")));

  // Without notes the heading is left out too, unlike the panels, which show "(empty)".
  EXPECT_FALSE(Prompt::userMessage(QStringLiteral("Them: hi"), {}, {}, false).contains(QStringLiteral("USER STEERING")));
}

}  // namespace
