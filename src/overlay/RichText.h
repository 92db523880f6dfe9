#pragma once
// The panels' small rich-text renderer: a text is cut into prose blocks and fenced code blocks;
// prose shows inline Markdown only (emphasis, strong, code spans, strikethrough, links shown but
// never opened), with block syntax (headings, list markers, quotes) and whitespace kept as
// typed; code blocks show their language, a copy button and the code verbatim.
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringView>
#include <QWidget>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "overlay/TextBlock.h"

class Column;
class QAbstractButton;
class QVBoxLayout;

namespace RichText {

// One block of a rendered text.
struct Fence {
  bool isCode = false;
  QString lang;  // the language after the opening fence, trimmed; empty for prose
  QString text;  // the block's lines, trimmed at both ends; never empty

  bool operator==(const Fence&) const = default;
};

// Cuts a text at its fence lines (lines starting with three backticks after blanks or tabs).
QList<Fence> parseFences(const QString& text);

// The inline Markdown of `text` as styled runs; the text unchanged as one plain run when it
// cannot be parsed.
AttributedText inlineMarkdown(const QString& text);

// A block of a text as a range of it: [start, end) is the block's trimmed text.
struct BlockRange {
  bool isCode = false;
  QString lang;
  qsizetype start = 0;
  qsizetype end = 0;
};

// Cuts a text into its blocks as parseFences() does, a piece at a time: given a text that begins
// with the one scanned before, it goes on from the end of that one's last complete line, so that
// a growing answer costs what it adds, however long it has grown.
class FenceScanner {
 public:
  // Scans `text` (which begins with the previous call's text when `extends`), taking at most
  // about `budget` characters of complete lines; true when it reached the end of the text.
  bool scan(QStringView text, bool extends, qsizetype budget = std::numeric_limits<qsizetype>::max());
  // The blocks found so far: first those that the text's growth can no longer change
  // (finalCount() of them), then, once the end is reached, the one still open.
  const std::vector<BlockRange>& blocks() const { return blocks_; }
  qsizetype finalCount() const { return qsizetype(finals_); }

 private:
  void reset();
  // The pending lines [from, to) as a block, when they are not blank.
  void flush(QStringView text, qsizetype from, qsizetype to);

  std::vector<BlockRange> blocks_;
  std::size_t finals_ = 0;
  qsizetype lineStart_ = 0;      // the first line not scanned yet
  qsizetype noLineFeedTo_ = 0;   // no line feed from lineStart_ up to here
  qsizetype pendingStart_ = -1;  // the first line of the open block, if any
  bool inCode_ = false;
  QString lang_;
};

// The pieces a block is shown in, as ranges of the text: a few paragraphs of prose, or some
// lines of code, cut where no inline span continues if it can be, and lines longer than a
// paragraph in pieces of their own. Appended to `out`, from `from` (the block's start or the
// start of one of its pieces) to `end`; the pieces but the last do not change as the text grows.
void appendPieces(QStringView text, qsizetype from, qsizetype end, std::vector<std::pair<qsizetype, qsizetype>>& out);

}  // namespace RichText

// A fenced code block: its caption, the copy button and the code. It is drawn at the opacity
// `*opacity` of the text it belongs to.
class CodeBlockView : public QWidget {
  Q_OBJECT
 public:
  explicit CodeBlockView(const double* opacity, QWidget* parent = nullptr);
  void setCaption(const QString& lang);
  // What the copy button copies: [from, to) of `*source` (a text its view keeps), or the code as
  // shown without one.
  void setSource(const QString* source, qsizetype from, qsizetype to);
  QString caption() const { return caption_; }
  // The code as shown, and the blocks that show it.
  QString codeText() const;
  QVBoxLayout* codeLayout() const { return codeLayout_; }
  QAbstractButton* copyButton() const { return copy_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const double* opacity_;
  QString caption_;
  const QString* source_ = nullptr;
  qsizetype from_ = 0, to_ = 0;
  QVBoxLayout* codeLayout_;
  QAbstractButton* copy_;
};

// A whole text rendered as rows, one per block, each showing its block in pieces. Only what
// changed is rendered again: as a text grows, its last piece. A long text is rendered a slice
// of time at a time, the rest in later turns of the event loop, so that the overlay keeps
// answering while a long answer comes in; the rows shown are always a prefix of the text.
class RichTextView : public QWidget {
  Q_OBJECT
 public:
  explicit RichTextView(QWidget* parent = nullptr);
  ~RichTextView() override;
  // Shows the first `shown` code units of `whole` (all of it when -1). The view holds `whole`
  // itself, shared, so the caller must not change it while it is shown (a reveal gives its
  // growing beginnings of one answer); the same `whole` again is known to begin with what is
  // shown without comparing. False when the text is the one shown.
  bool setText(const QString& whole, qsizetype shown = -1);
  QStringView text() const { return QStringView(text_).first(size_); }
  const QString& whole() const { return text_; }
  void setDimmed(bool dimmed);
  // The view is about to be laid out at another width (its container calls this before resizing
  // it). Laying out a long text again takes as long as rendering it did, so only a beginning of
  // it is kept for the new width and the rest is rendered anew in later turns, like a new text.
  void prepareWidth(int width);
  // Whether all of the text is shown.
  bool isSettled() const { return settled_; }
  // Whether every view is settled.
  static bool allSettled();
  // The rows, for tests: each is a prose row (its TextBlocks) or a CodeBlockView.
  QList<QWidget*> rows() const;

  // A slice of rendering may take this long before the rest waits for a later turn.
  static constexpr int sliceMs = 4;
  // How much of its text, in code units, a view lays out again at once when its width changes.
  static constexpr qsizetype relayoutChars = 3000;

 signals:
  void settledChanged();

 private:
  friend class RenderQueue;
  struct Piece {
    qsizetype from = 0, to = 0;  // in the text the row shows
    TextBlock* block = nullptr;
  };
  struct Row {
    bool isCode = false;
    QString lang;
    qsizetype start = 0, end = 0;  // the block's range in the text it shows
    // Which text it shows: the view's, the one that text replaced, or one no longer at hand.
    enum { Current, Previous, Unknown } shows = Current;
    QWidget* widget = nullptr;
    std::unique_ptr<Column> pieceColumn;
    std::vector<Piece> pieces;
  };
  // Renders until the slice's time is up; true when everything is shown.
  bool renderSlice(qint64 budgetNs);
  // Brings row `i` to block `b`; false when the time ran out first.
  bool renderRow(std::size_t i, const RichText::BlockRange& b, const QElapsedTimer& clock, qint64 budgetNs);
  Row makeRow(const RichText::BlockRange& b);
  // Keeps the first `keep` rows; the others leave the column (between its begin() and end()).
  void dropRows(std::size_t keep);
  void setSettled(bool settled);
  int contentWidth(bool code) const;

  QString text_;       // the caller's text, of which the first size_ code units are shown
  qsizetype size_ = 0;
  QString previous_;  // the text text_ replaced, while rows still show it
  double opacity_ = 1.0;  // of every block shown: lower while the text is dimmed
  bool settled_ = true;
  RichText::FenceScanner scanner_;
  bool scanned_ = true;          // the scanner reached the end of text_
  std::size_t verified_ = 0;     // rows before this one show their blocks of text_
  std::vector<Row> rows_;
  std::unique_ptr<Column> column_;
  std::vector<QPointer<QWidget>> graveyard_;  // what left the view, deleted a little at a time
  std::vector<Row> retired_;                  // the records of rows that left, likewise
  QPointer<QWidget> growingRow_;  // the last row, which paints only what it gains
};
