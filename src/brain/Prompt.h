#pragma once
// The texts sent to a provider: the system prompt around the persona, and the user message
// carrying the current panels, the live transcript, the steering notes and the quiet note.
#include <QString>
#include <QStringList>

namespace Prompt {

// The persona text used when no persona is active (or its file is empty or unreadable).
QString defaultPersona();

// The system prompt's fixed opening and closing pieces; the persona text goes between them.
QString openingPiece();
QString closingPiece();
// Added to the user message of a quiet refinement.
QString quietNote();

// The opening piece, the persona text unchanged, the closing piece.
QString systemPrompt(const QString& persona);

// The texts the panels show now, as the brain applied them (lists as "• " lines).
struct CurrentPanels {
  QString summary;
  QString highlights;
  QString advice;
};

// How many of the newest steering notes the user message carries.
inline constexpr int maxSteeringNotes = 6;

QString userMessage(const QString& transcript, const QStringList& steering, const CurrentPanels& current, bool quiet);

}  // namespace Prompt
