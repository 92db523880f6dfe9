#pragma once
// The overlay's left column: the newest 60 transcript lines as speech bubbles (the user's own
// lines and steering notes on the right, the other side's on the left), the interim text below
// them, and a scroll to the newest line whenever the transcript changes. Bubbles are kept by the
// line's identity and only the changed ones are updated.
#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>
#include <QWidget>

#include "core/AppState.h"
#include "overlay/OverlayWidgets.h"

class QLabel;
class QScrollArea;
class QTimer;
class QVBoxLayout;
class TextBlock;

class BubbleView : public RoundedFrame {
  Q_OBJECT
 public:
  enum class Kind { steer, you, them, interim };
  static Kind kindOf(const TranscriptLine& line);
  static QColor colorOf(Kind kind);
  static bool onRight(Kind kind) { return kind == Kind::steer || kind == Kind::you; }

  explicit BubbleView(QWidget* parent = nullptr);
  void setLine(const TranscriptLine& line);
  void setInterim(Channel channel, const QString& text);

  Kind kind() const { return kind_; }
  QString headerText() const;
  QString bodyText() const;
  QWidget* row() const { return parentWidget(); }

 private:
  void applyKind(Kind kind);

  Kind kind_ = Kind::them;
  QLabel* header_;
  TextBlock* body_;
};

class TranscriptPane : public QWidget {
  Q_OBJECT
 public:
  static constexpr int maxLines = 60;
  static constexpr int farSideSpace = 40;

  // The lines the pane shows: the last 60.
  static QList<TranscriptLine> visibleLines(const QList<TranscriptLine>& lines);
  // "YOU (STEER) · 14:03:07", "YOU · …", "THEM · …" (24-hour local time).
  static QString headerText(const TranscriptLine& line);

  explicit TranscriptPane(AppState& state, QWidget* parent = nullptr);

  QScrollArea* scrollArea() const { return scroll_; }
  // The bubbles in display order, without the interim one.
  QList<BubbleView*> bubbles() const;
  // The interim bubble, when shown.
  BubbleView* interimBubble() const;
  // Whether the list still follows its last line: for a moment after a new line, while the list
  // settles, every change of its height scrolls to the end again.
  bool followsLastLine() const { return scrollPending_; }

 private:
  void syncLines();
  void syncInterim();
  void scrollToLast();
  QWidget* makeRow(BubbleView* bubble, bool right);

  AppState& state_;
  QScrollArea* scroll_;
  QWidget* content_;
  QVBoxLayout* list_;
  QList<QUuid> order_;
  QHash<QUuid, BubbleView*> bubbles_;
  QWidget* interimRow_ = nullptr;
  BubbleView* interim_ = nullptr;
  bool interimRight_ = false;
  bool scrollPending_ = false;
  QTimer* settle_;
};
