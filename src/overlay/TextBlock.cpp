#include "overlay/TextBlock.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolTip>

#include "overlay/OverlayStyle.h"

namespace {
// The one block that holds a selection: starting a new one clears the old.
QPointer<TextBlock> g_selected;

QTextCharFormat formatOf(const TextRun& run, const QFont& base) {
  QTextCharFormat f;
  if (run.strong) f.setFontWeight(QFont::Bold);
  if (run.emphasis) f.setFontItalic(true);
  if (run.strikethrough) f.setFontStrikeOut(true);
  if (run.code) {
    QFont mono = OverlayStyle::monoFont(base.pixelSize() > 0 ? base.pixelSize() - 1 : 11);
    f.setFontFamilies(mono.families());
    f.setFontFixedPitch(true);
    f.setBackground(QColor(255, 255, 255, 28));
  }
  if (!run.link.isEmpty()) {
    f.setForeground(OverlayStyle::blue.lighter(125));
    f.setFontUnderline(true);
    f.setToolTip(run.link);
  }
  return f;
}
}  // namespace

TextBlock::TextBlock(QWidget* parent) : QWidget(parent), doc_(new QTextDocument(this)) {
  doc_->setDocumentMargin(0);
  doc_->setUndoRedoEnabled(false);
  QTextOption option = doc_->defaultTextOption();
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  doc_->setDefaultTextOption(option);
  font_ = font();
  doc_->setDefaultFont(font_);
  color_ = OverlayStyle::primary();
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

TextBlock::~TextBlock() = default;

void TextBlock::contentChanged() {
  selection_ = QTextCursor();
  naturalWidth_ = -1;
  heights_.clear();
  updateGeometry();
  update();
}

namespace {
// Laying out one paragraph costs time that grows with the square of its length, so a paragraph
// longer than this is continued in a new one, preferably at a blank. Ordinary paragraphs are far
// shorter; a pathological answer (200 KB without a line break) then lays out in linear time.
constexpr qsizetype kMaxParagraph = 4000;

// Inserts `text` (line feeds start new paragraphs) at the cursor; `paragraph` is the length of
// the paragraph the cursor is in.
void insertText(QTextCursor& cursor, const QString& text, const QTextCharFormat& format, qsizetype& paragraph) {
  qsizetype start = 0;
  while (start < text.size()) {
    const qsizetype lineFeed = text.indexOf(QLatin1Char('\n'), start);
    const qsizetype end = lineFeed < 0 ? text.size() : lineFeed;
    while (paragraph + (end - start) > kMaxParagraph) {
      qsizetype cut = start + std::max<qsizetype>(1, kMaxParagraph - paragraph);
      for (qsizetype k = cut; k > start && cut - k < 200; --k) {
        if (text[k - 1] == QLatin1Char(' ')) {
          cut = k;
          break;
        }
      }
      if (cut < end && text[cut - 1].isHighSurrogate()) --cut;
      if (cut <= start) cut = start + 1;
      cursor.insertText(text.mid(start, cut - start), format);
      cursor.insertBlock();
      paragraph = 0;
      start = cut;
    }
    cursor.insertText(text.mid(start, end - start), format);
    paragraph += end - start;
    if (lineFeed < 0) break;
    cursor.insertBlock();
    paragraph = 0;
    start = lineFeed + 1;
  }
}
}  // namespace

void TextBlock::setPlainText(const QString& text) {
  doc_->clear();
  QTextCursor cursor(doc_);
  cursor.beginEditBlock();  // laid out once, not after every piece
  qsizetype paragraph = 0;
  insertText(cursor, text, QTextCharFormat(), paragraph);
  cursor.endEditBlock();
  contentChanged();
}

void TextBlock::setRuns(const AttributedText& runs) {
  doc_->clear();
  QTextCursor cursor(doc_);
  cursor.beginEditBlock();  // laid out once, not after every run
  qsizetype paragraph = 0;
  for (const TextRun& run : runs) insertText(cursor, run.text, formatOf(run, font_), paragraph);
  cursor.endEditBlock();
  contentChanged();
}

QString TextBlock::text() const { return doc_->toPlainText(); }

void TextBlock::setTextFont(const QFont& font) {
  font_ = font;
  doc_->setDefaultFont(font);
  contentChanged();
}

void TextBlock::setTextColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

void TextBlock::setOpacity(double opacity) {
  if (opacity_ == opacity) return;
  opacity_ = opacity;
  update();
}

void TextBlock::setSelectable(bool on) {
  selectable_ = on;
  // A block that cannot be selected lets the mouse through to what is behind it (the overlay
  // is dragged by its background).
  setAttribute(Qt::WA_TransparentForMouseEvents, !on);
  setCursor(on ? Qt::IBeamCursor : Qt::ArrowCursor);
  setFocusPolicy(on ? Qt::ClickFocus : Qt::NoFocus);
  if (!on) clearSelection();
}

void TextBlock::layoutFor(int width) const {
  if (doc_->textWidth() == width) return;
  doc_->setTextWidth(width);
}

int TextBlock::heightForWidth(int width) const {
  width = qMax(1, width);
  const auto cached = heights_.constFind(width);
  if (cached != heights_.constEnd()) return *cached;
  layoutFor(width);
  const int height = qCeil(doc_->documentLayout()->documentSize().height());
  if (heights_.size() > 8) heights_.clear();
  heights_.insert(width, height);
  return height;
}

void TextBlock::setNaturalWidth(bool on) {
  useNaturalWidth_ = on;
  updateGeometry();
}

QSize TextBlock::sizeHint() const {
  if (useNaturalWidth_) {
    if (naturalWidth_ < 0) {
      doc_->setTextWidth(-1);
      naturalWidth_ = qCeil(doc_->idealWidth()) + 1;
    }
    return QSize(naturalWidth_, heightForWidth(naturalWidth_));
  }
  const int w = width() > 1 ? width() : 200;
  return QSize(w, heightForWidth(w));
}

QSize TextBlock::minimumSizeHint() const { return QSize(10, QFontMetrics(font_).height()); }

void TextBlock::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.setOpacity(opacity_);
  layoutFor(width());
  QAbstractTextDocumentLayout::PaintContext ctx;
  ctx.palette.setColor(QPalette::Text, color_);
  ctx.clip = QRectF(event->rect());
  if (selection_.hasSelection()) {
    QAbstractTextDocumentLayout::Selection sel;
    sel.cursor = selection_;
    sel.format.setBackground(OverlayStyle::withOpacity(OverlayStyle::blue, 0.55));
    sel.format.setForeground(Qt::white);
    ctx.selections << sel;
  }
  doc_->documentLayout()->draw(&p, ctx);
}

int TextBlock::positionAt(const QPoint& point) const {
  layoutFor(width());
  return doc_->documentLayout()->hitTest(point, Qt::FuzzyHit);
}

bool TextBlock::event(QEvent* event) {
  // A link shows where it points; it is never opened.
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const int pos = positionAt(help->pos());
    QString link;
    if (pos >= 0) {
      QTextCursor cursor(doc_);
      cursor.setPosition(pos);
      if (!cursor.atBlockEnd()) cursor.movePosition(QTextCursor::NextCharacter);
      link = cursor.charFormat().toolTip();
    }
    if (link.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(link), this);
    return true;
  }
  return QWidget::event(event);
}

void TextBlock::mousePressEvent(QMouseEvent* event) {
  if (!selectable_ || event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  if (g_selected && g_selected != this) g_selected->clearSelection();
  g_selected = this;
  selection_ = QTextCursor(doc_);
  selection_.setPosition(qMax(0, positionAt(event->position().toPoint())));
  update();
}

void TextBlock::mouseMoveEvent(QMouseEvent* event) {
  if (!selectable_ || selection_.isNull() || !(event->buttons() & Qt::LeftButton)) return;
  const int pos = positionAt(event->position().toPoint());
  if (pos < 0) return;
  selection_.setPosition(pos, QTextCursor::KeepAnchor);
  update();
  if (QGuiApplication::clipboard()->supportsSelection() && selection_.hasSelection()) {
    QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
  }
}

void TextBlock::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!selectable_) {
    event->ignore();
    return;
  }
  selection_ = QTextCursor(doc_);
  selection_.setPosition(qMax(0, positionAt(event->position().toPoint())));
  selection_.select(QTextCursor::WordUnderCursor);
  update();
}

void TextBlock::keyPressEvent(QKeyEvent* event) {
  if (selectable_ && event->matches(QKeySequence::Copy)) {
    copySelection();
    return;
  }
  if (selectable_ && event->matches(QKeySequence::SelectAll)) {
    selection_ = QTextCursor(doc_);
    selection_.select(QTextCursor::Document);
    update();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TextBlock::contextMenuEvent(QContextMenuEvent* event) {
  if (!selectable_) {
    event->ignore();
    return;
  }
  QMenu menu(this);
  QAction* copy = menu.addAction(tr("Copy"));
  copy->setEnabled(selection_.hasSelection());
  QAction* all = menu.addAction(tr("Select All"));
  QAction* chosen = menu.exec(event->globalPos());
  if (chosen == copy) {
    copySelection();
  } else if (chosen == all) {
    selection_ = QTextCursor(doc_);
    selection_.select(QTextCursor::Document);
    update();
  }
}

QString TextBlock::selectedText() const {
  if (!selection_.hasSelection()) return {};
  QString text = selection_.selectedText();
  text.replace(QChar::ParagraphSeparator, QLatin1Char('\n')).replace(QChar::LineSeparator, QLatin1Char('\n'));
  return text;
}

void TextBlock::copySelection() const {
  if (selection_.hasSelection()) QGuiApplication::clipboard()->setText(selectedText());
}

void TextBlock::clearSelection() {
  if (selection_.isNull()) return;
  selection_ = QTextCursor();
  update();
}
