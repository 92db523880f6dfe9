#include "overlay/TextBlock.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolTip>

#include "core/Text.h"
#include "ui/UiStyle.h"

namespace {
// The one block that holds a selection: starting a new one clears the old.
QPointer<TextBlock> g_selected;

QTextCharFormat formatOf(const TextRun& run, const QFont& base) {
  QTextCharFormat f;
  if (run.strong) f.setFontWeight(QFont::Bold);
  if (run.emphasis) f.setFontItalic(true);
  if (run.strikethrough) f.setFontStrikeOut(true);
  if (run.code) {
    QFont mono = UiStyle::monoFont(base.pixelSize() > 0 ? base.pixelSize() - 1 : 11);
    f.setFontFamilies(mono.families());
    f.setFontFixedPitch(true);
    f.setBackground(QColor(255, 255, 255, 28));
  }
  if (!run.link.isEmpty()) {
    f.setForeground(UiStyle::blue.lighter(125));
    f.setFontUnderline(true);
    f.setToolTip(run.link);
  }
  return f;
}
}  // namespace

TextBlock::TextBlock(QWidget* parent) : QWidget(parent) {
  font_ = font();
  newDocument();
  color_ = UiStyle::overlayPrimary();
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

TextBlock::~TextBlock() = default;

void TextBlock::newDocument() {
  // A fresh document has no layout yet, so filling it costs no layout: the text is laid out
  // once, at the width it is shown at, when its height is first asked for.
  selection_ = QTextCursor();
  delete doc_;
  doc_ = new QTextDocument(this);
  doc_->setDocumentMargin(0);
  doc_->setUndoRedoEnabled(false);
  QTextOption option = doc_->defaultTextOption();
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  doc_->setDefaultTextOption(option);
  doc_->setDefaultFont(font_);
}

void TextBlock::contentChanged() {
  selection_ = QTextCursor();
  naturalWidth_ = -1;
  heights_.clear();
  updateGeometry();
  update();
}

qsizetype TextBlock::paragraphCut(QStringView text, qsizetype start, qsizetype room) {
  qsizetype cut = start + std::max<qsizetype>(1, room);
  for (qsizetype k = cut; k > start && cut - k < 200; --k) {
    if (text[k - 1] == QLatin1Char(' ')) {
      cut = k;
      break;
    }
  }
  if (cut < text.size() && text[cut - 1].isHighSurrogate()) --cut;
  if (cut <= start) cut = start + 1;
  return cut;
}

namespace {
constexpr qsizetype kMaxParagraph = TextBlock::maxParagraph;

// Inserts `text` (line feeds start new paragraphs) at the cursor; `paragraph` is the length of
// the paragraph the cursor is in. True when a paragraph was continued in a new one.
bool insertText(QTextCursor& cursor, const QString& text, const QTextCharFormat& format, qsizetype& paragraph) {
  bool continued = false;
  qsizetype start = 0;
  while (start < text.size()) {
    const qsizetype lineFeed = text.indexOf(QLatin1Char('\n'), start);
    const qsizetype end = lineFeed < 0 ? text.size() : lineFeed;
    while (paragraph + (end - start) > kMaxParagraph) {
      const qsizetype cut = TextBlock::paragraphCut(text, start, kMaxParagraph - paragraph);
      cursor.insertText(text.mid(start, cut - start), format);
      cursor.insertBlock();
      paragraph = 0;
      start = cut;
      continued = true;
    }
    cursor.insertText(text.mid(start, end - start), format);
    paragraph += end - start;
    if (lineFeed < 0) break;
    cursor.insertBlock();
    paragraph = 0;
    start = lineFeed + 1;
  }
  return continued;
}

// Whether insertText() would continue a paragraph in a new one somewhere in `text`; `paragraph`
// is then the length of the paragraph at its end.
bool needsCut(const QString& text, qsizetype& paragraph) {
  qsizetype start = 0;
  while (true) {
    const qsizetype lineFeed = text.indexOf(QLatin1Char('\n'), start);
    const qsizetype end = lineFeed < 0 ? text.size() : lineFeed;
    if (paragraph + (end - start) > kMaxParagraph) return true;
    if (lineFeed < 0) {
      paragraph += end - start;
      return false;
    }
    paragraph = 0;
    start = lineFeed + 1;
  }
}
}  // namespace

void TextBlock::setPlainText(const QString& text) {
  newDocument();
  runs_.clear();
  QTextCursor cursor(doc_);
  cursor.beginEditBlock();
  qsizetype paragraph = 0;
  insertText(cursor, Text::withoutDirectionControls(text), QTextCharFormat(), paragraph);
  cursor.endEditBlock();
  contentChanged();
}

void TextBlock::setRuns(const AttributedText& given) {
  // Shown without direction controls (also those a Markdown entity such as "&#x202E;" made).
  AttributedText runs = given;
  for (TextRun& run : runs) run.text = Text::withoutDirectionControls(run.text);
  if (runs == runs_) return;
  // Where the new runs first differ from those shown (a run and an offset in it, and the
  // position in the document): a text that changed only at its end, as an answer being revealed
  // does, is edited from there, and the document lays out again only its last paragraphs.
  qsizetype run = 0, offset = 0, position = 0;
  while (run < runs.size() && run < runs_.size() && runs[run] == runs_[run]) position += runs[run++].text.size();
  if (run < runs.size() && run < runs_.size() && runs[run].sameStyle(runs_[run])) {
    const QString& now = runs[run].text;
    const QString& before = runs_[run].text;
    while (offset < now.size() && offset < before.size() && now[offset] == before[offset]) ++offset;
    if (offset > 0 && now[offset - 1].isHighSurrogate()) --offset;
    position += offset;
  }
  // The document holds the runs' text as it is unless a long paragraph was continued in a new
  // one; the edit must not need that either.
  bool edit = position > 0 && !continued_;
  qsizetype paragraph = 0;
  if (edit) {
    // The length of the paragraph the edit starts in, counted as insertText() counts it.
    for (qsizetype i = run; i >= 0; --i) {
      const QString piece = i < run ? runs[i].text : i < runs.size() ? runs[i].text.left(offset) : QString();
      const qsizetype lineFeed = piece.lastIndexOf(QLatin1Char('\n'));
      paragraph += lineFeed < 0 ? piece.size() : piece.size() - lineFeed - 1;
      if (lineFeed >= 0) break;
    }
    qsizetype atEnd = paragraph;
    for (qsizetype i = run; i < runs.size() && edit; ++i) edit = !needsCut(runs[i].text.mid(i == run ? offset : 0), atEnd);
  }
  if (edit) {
    QTextCursor cursor(doc_);
    cursor.beginEditBlock();
    cursor.setPosition(int(position));
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    for (qsizetype i = run; i < runs.size(); ++i)
      insertText(cursor, runs[i].text.mid(i == run ? offset : 0), formatOf(runs[i], font_), paragraph);
    cursor.endEditBlock();
  } else {
    newDocument();
    QTextCursor cursor(doc_);
    cursor.beginEditBlock();
    continued_ = false;
    paragraph = 0;
    for (const TextRun& r : runs) continued_ = insertText(cursor, r.text, formatOf(r, font_), paragraph) || continued_;
    cursor.endEditBlock();
  }
  runs_ = runs;
  contentChanged();
}

QString TextBlock::text() const { return doc_->toPlainText(); }

void TextBlock::setTextFont(const QFont& font) {
  font_ = font;
  doc_->setDefaultFont(font);
  runs_.clear();  // the next runs are set anew, in the new font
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
  const int w = expectedWidth();
  return QSize(w, heightForWidth(w));
}

int TextBlock::expectedWidth() const {
  if (testAttribute(Qt::WA_Resized)) return width() > 1 ? width() : 200;
  // Not sized by its layout yet: the width its parent has for it, so that a long text is not
  // laid out first at a made-up width and then again at the one it gets.
  const QWidget* parent = parentWidget();
  if (!parent || !parent->testAttribute(Qt::WA_Resized)) return 200;
  int w = parent->contentsRect().width();
  if (const QLayout* layout = parent->layout()) w -= layout->contentsMargins().left() + layout->contentsMargins().right();
  return w > 1 ? w : 200;
}

QSize TextBlock::minimumSizeHint() const { return QSize(10, QFontMetrics(font_).height()); }

void TextBlock::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.setOpacity(opacitySource_ ? *opacitySource_ : opacity_);
  layoutFor(width());
  QAbstractTextDocumentLayout::PaintContext ctx;
  ctx.palette.setColor(QPalette::Text, color_);
  ctx.clip = QRectF(event->rect());
  if (selection_.hasSelection()) {
    QAbstractTextDocumentLayout::Selection sel;
    sel.cursor = selection_;
    sel.format.setBackground(UiStyle::withOpacity(UiStyle::blue, 0.55));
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

#include "moc_TextBlock.cpp"
