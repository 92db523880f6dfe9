/*
 * Builds the two texts of a provider request. The system prompt holds the standing instructions
 * around a persona, while the user message holds what changes from one update to the next: panels,
 * transcript, steering and the quiet note. The model keeps no memory between calls here, so the
 * current panels are sent back each time for it to evolve.
 */
#include "brain/Prompt.h"

#include <algorithm>

namespace Prompt {

QString defaultPersona() { return QStringLiteral("The user is in a live conversation and wants real-time help."); }

// The trailing space matters, because the persona follows on the same line.
QString openingPiece() {
  return QStringLiteral(
      "You are Quillmere, a real-time copilot for the user during a LIVE conversation (interview, meeting, "
      "call). You see a running transcript labelled \"You\" (the user, on their mic) and \"Them\" (the other "
      "party). ");
}

// Starts with a blank line to part it from the persona. The JSON shape at the end must match what
// Panels::decode requires: rename a key in one place only and replies that follow the prompt are
// rejected. The word and item limits are requests to the model; decode does not enforce them.
QString closingPiece() {
  return QStringLiteral(
      "\n\n"
      "You maintain THREE panels that are displayed continuously and updated every few seconds:\n"
      "- SUMMARY: a rolling synopsis of what has been discussed so far.\n"
      "- HIGHLIGHTS: what needs the user's attention RIGHT NOW \u2014 a question aimed at   them, a decision, "
      "an action item, something to correct.\n"
      "- ADVICE: concrete things the user could say next, phrased so they can speak them.\n"
      "\n"
      "CRITICAL \u2014 these panels EVOLVE, they do not reset. You are given the CURRENT text of each panel. "
      "Keep what's still true, refine and extend it; change it incrementally so it reads as a "
      "slowly-evolving document, not a rewrite. Most important item first. Be terse and specific.\n"
      "\n"
      "ADVICE may include CODE. When the conversation is technical (coding interview, system design, "
      "debugging), give a complete, ready-to-type snippet in the language being discussed \u2014 inside a "
      "fenced block (```lang \u2026 ```), correct and runnable, not pseudocode. Keep snippets small "
      "(\u2264 ~15 lines) and idiomatic.\n"
      "\n"
      "Limits: SUMMARY < 120 words. HIGHLIGHTS \u2264 4 items, ADVICE \u2264 4 items \u2014 each item a short "
      "line, optionally followed by ONE fenced code block. If a steering note from the user is present, it "
      "is the top priority.\n"
      "\n"
      "FORMATTING \u2014 the panels render exactly this markdown subset, nothing more: **bold**, *italic*, "
      "`inline code`, and ``` fenced blocks for multi-line code. Lines starting with \"- \" render as plain "
      "bullet lines. Do NOT use headers (#), tables, links, images, or nested lists \u2014 they would show "
      "as raw text.\n"
      "\n"
      "Respond with ONLY a JSON object, no prose, no code fences:\n"
      "{\"summary\": \"...\", \"highlights\": [\"...\", \"...\"], \"advice\": [\"...\", \"...\"]}");
}

QString quietNote() {
  return QStringLiteral(
      "NOTE: the conversation has gone QUIET \u2014 the other party is most likely waiting on the user (a "
      "question or request is pending). Deepen and complete the ADVICE so the user can respond fully "
      "(include code if the topic is technical); tighten HIGHLIGHTS to what's pending.");
}

// The Anthropic request marks this text for caching, which needs an identical prefix, so text that
// changes with each update belongs in userMessage.
QString systemPrompt(const QString& persona) { return openingPiece() + persona + closingPiece(); }

QString userMessage(const QString& transcript, const QStringList& steering, const CurrentPanels& current, bool quiet) {
  // Marks an empty panel explicitly, so that its heading is not followed by nothing. Text of white
  // space alone counts as filled.
  auto orEmpty = [](const QString& text) { return text.isEmpty() ? QStringLiteral("(empty)") : text; };
  QString message;
  message += QStringLiteral("CURRENT PANELS (evolve these):\nSUMMARY:\n");
  message += orEmpty(current.summary) + QLatin1Char('\n');
  message += QStringLiteral("HIGHLIGHTS:\n") + orEmpty(current.highlights) + QLatin1Char('\n');
  message += QStringLiteral("ADVICE:\n") + orEmpty(current.advice) + QStringLiteral("\n\n");
  message += QStringLiteral("LIVE TRANSCRIPT (most recent last):\n");
  message += (transcript.isEmpty() ? QStringLiteral("(no speech yet)") : transcript) + QLatin1Char('\n');
  if (!steering.isEmpty()) {
    message += QStringLiteral("\nUSER STEERING (highest priority):\n");
    // Keeps the newest notes, which are at the end of the list, in their order: with 9 notes the
    // start is 9 - 6 = 3, leaving the last six; with 4 it is clamped from -2 to 0 and all four go.
    const QStringList recent = steering.mid(std::max<qsizetype>(0, steering.size() - maxSteeringNotes));
    QStringList lines;
    for (const QString& note : recent) lines << QStringLiteral("- ") + note;
    message += lines.join(QLatin1Char('\n'));
  }
  // Comes after the steering notes and before the closing request, with blank lines keeping it
  // apart from both.
  if (quiet) message += QStringLiteral("\n\n") + quietNote();
  message += QStringLiteral("\n\nUpdate the three panels for this moment.");
  return message;
}

}  // namespace Prompt
