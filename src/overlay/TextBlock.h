#pragma once
// A block of wrapped text that is exactly as tall as its text at the width it gets: the bodies of
// the transcript bubbles, the prose and code of the panels. Text from outside is set as plain text
// or as styled runs, never parsed as HTML. Long words wrap anywhere, so no text widens the
// overlay. When selectable, the user can select with the mouse and copy.
#include <QColor>
#include <QFont>
#include <QHash>
#include <QList>
#include <QString>
#include <QTextCursor>
#include <QWidget>

class QTextDocument;

// One piece of text with its inline style.
struct TextRun {
  QString text;
  bool strong = false;
  bool emphasis = false;
  bool code = false;
  bool strikethrough = false;
  QString link;  // the target of a link (shown, never opened)

  bool sameStyle(const TextRun& o) const {
    return strong == o.strong && emphasis == o.emphasis && code == o.code && strikethrough == o.strikethrough &&
           link == o.link;
  }
  bool operator==(const TextRun&) const = default;
};
using AttributedText = QList<TextRun>;

class TextBlock : public QWidget {
  Q_OBJECT
 public:
  // Laying out one paragraph costs time that grows with the square of its length, so a paragraph
  // longer than this is continued in a new one, preferably at a blank. Ordinary paragraphs are
  // far shorter; a pathological answer (200 KB without a line break) then lays out in linear time.
  static constexpr qsizetype maxParagraph = 4000;
  // Where a paragraph of `text` from `start` with `room` characters left is continued: after a
  // blank among its last 200 characters if there is one, never inside a surrogate pair.
  static qsizetype paragraphCut(QStringView text, qsizetype start, qsizetype room);

  explicit TextBlock(QWidget* parent = nullptr);
  ~TextBlock() override;

  // Text from outside shows without its explicit direction controls (embeddings, overrides,
  // isolates): written order, never a line made to read backwards.
  void setPlainText(const QString& text);
  void setRuns(const AttributedText& runs);
  // The text as the user reads it.
  QString text() const;

  void setTextFont(const QFont& font);
  void setTextColor(const QColor& color);
  void setOpacity(double opacity);
  // Paints at the opacity `*opacity` (owned by whoever shows the block, which repaints it when
  // the value changes) instead of its own.
  void setOpacitySource(const double* opacity) { opacitySource_ = opacity; }
  void setSelectable(bool on);
  // Size hint: the text's unwrapped width (bubbles) instead of the width it has (rows that fill).
  void setNaturalWidth(bool on);
  bool isSelectable() const { return selectable_; }
  QString selectedText() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void newDocument();
  void contentChanged();
  void layoutFor(int width) const;
  int expectedWidth() const;
  int positionAt(const QPoint& point) const;
  void clearSelection();
  void copySelection() const;

  QTextDocument* doc_ = nullptr;
  AttributedText runs_;     // what setRuns() last set; empty after setPlainText()
  bool continued_ = false;  // a long paragraph of runs_ was continued in a new one
  QFont font_;
  QColor color_;
  double opacity_ = 1.0;
  const double* opacitySource_ = nullptr;
  bool selectable_ = false;
  QTextCursor selection_;
  bool useNaturalWidth_ = false;
  mutable int naturalWidth_ = -1;
  mutable QHash<int, int> heights_;  // width → height, for the current content
};
