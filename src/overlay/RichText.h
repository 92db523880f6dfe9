#pragma once
// The panels' small rich-text renderer: a text is cut into prose blocks and fenced code blocks;
// prose shows inline Markdown only (emphasis, strong, code spans, strikethrough, links shown but
// never opened), with block syntax (headings, list markers, quotes) and whitespace kept as
// typed; code blocks show their language, a copy button and the code verbatim.
#include <QList>
#include <QString>
#include <QWidget>
#include <vector>

#include "overlay/TextBlock.h"

class QToolButton;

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

}  // namespace RichText

// A fenced code block: its caption, the copy button and the code.
class CodeBlockView : public QWidget {
  Q_OBJECT
 public:
  explicit CodeBlockView(QWidget* parent = nullptr);
  void setFence(const RichText::Fence& fence);
  void setDimmed(bool dimmed);
  QString caption() const { return caption_; }
  TextBlock* code() const { return code_; }
  QToolButton* copyButton() const { return copy_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString caption_;
  QString text_;
  bool dimmed_ = false;
  TextBlock* code_;
  QToolButton* copy_;
};

// A whole text rendered as rows, one per block; rows are kept by position and only the rows
// whose block changed are rendered again (during a reveal that is the last one).
class RichTextView : public QWidget {
  Q_OBJECT
 public:
  explicit RichTextView(QWidget* parent = nullptr);
  void setText(const QString& text);
  const QString& text() const { return text_; }
  void setDimmed(bool dimmed);
  // The rows, for tests: each is a prose row (its TextBlocks) or a CodeBlockView.
  QList<QWidget*> rows() const;

 private:
  struct Row {
    RichText::Fence fence;
    QWidget* widget = nullptr;
    std::vector<QString> chunks;  // prose: the text of each TextBlock
  };
  void updateProse(Row& row);

  QString text_;
  bool dimmed_ = false;
  std::vector<Row> rows_;
};
