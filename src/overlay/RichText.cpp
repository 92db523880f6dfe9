#include "overlay/RichText.h"

#include <md4c.h>

#include <QAbstractButton>
#include <QBasicTimer>
#include <QClipboard>
#include <QGuiApplication>
#include <QTimerEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>
#include <iterator>

#include "core/Text.h"
#include "ui/UiStyle.h"

namespace RichText {

namespace {

bool isBlankOrTab(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

QString trimBlanks(const QString& s) {
  qsizetype start = 0, end = s.size();
  while (start < end && isBlankOrTab(s[start])) ++start;
  while (end > start && isBlankOrTab(s[end - 1])) --end;
  return s.mid(start, end - start);
}

}  // namespace

QList<Fence> parseFences(const QString& text) {
  QList<Fence> result;
  bool inCode = false;
  QString lang;
  QStringList pending;
  auto flush = [&] {
    const QString joined = pending.join(QLatin1Char('\n')).trimmed();
    if (!joined.isEmpty()) result.append(Fence{inCode, lang, joined});
    pending.clear();
  };
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const QString trimmed = trimBlanks(line);
    if (trimmed.startsWith(QStringLiteral("```"))) {
      flush();
      if (inCode) {
        inCode = false;
        lang.clear();
      } else {
        inCode = true;
        // Trimmed of line-break characters too: a text with CR LF line ends would otherwise
        // caption its blocks with an invisible carriage return.
        lang = trimmed.mid(3).trimmed();
      }
    } else {
      pending.append(line);
    }
  }
  flush();
  return result;
}

void FenceScanner::reset() {
  blocks_.clear();
  finals_ = 0;
  lineStart_ = 0;
  noLineFeedTo_ = 0;
  pendingStart_ = -1;
  inCode_ = false;
  lang_.clear();
}

void FenceScanner::flush(QStringView text, qsizetype from, qsizetype to) {
  // The pending lines joined by their line feeds are the text between them; trimmed as
  // parseFences() trims them.
  while (from < to && text[from].isSpace()) ++from;
  while (to > from && text[to - 1].isSpace()) --to;
  if (from < to) blocks_.push_back(BlockRange{inCode_, lang_, from, to});
}

bool FenceScanner::scan(QStringView text, bool extends, qsizetype budget) {
  if (!extends) reset();
  blocks_.resize(finals_);  // the open block is found again below
  const qsizetype n = text.size();
  const QChar* s = text.constData();
  qsizetype scanned = 0;
  while (true) {
    const qsizetype lineFeed = text.indexOf(QLatin1Char('\n'), std::max(lineStart_, noLineFeedTo_));
    if (lineFeed < 0) {
      noLineFeedTo_ = n;
      break;
    }
    if (scanned >= budget) return false;
    qsizetype i = lineStart_;
    while (i < lineFeed && isBlankOrTab(s[i])) ++i;
    if (lineFeed - i >= 3 && s[i] == QLatin1Char('`') && s[i + 1] == QLatin1Char('`') && s[i + 2] == QLatin1Char('`')) {
      if (pendingStart_ >= 0) flush(text, pendingStart_, lineStart_ - 1);
      if (inCode_) {
        inCode_ = false;
        lang_.clear();
      } else {
        inCode_ = true;
        qsizetype j = lineFeed;
        while (j > i + 3 && isBlankOrTab(s[j - 1])) --j;
        lang_ = text.sliced(i + 3, j - i - 3).trimmed().toString();
      }
      pendingStart_ = -1;
      finals_ = blocks_.size();
    } else if (pendingStart_ < 0) {
      pendingStart_ = lineStart_;
    }
    scanned += lineFeed + 1 - lineStart_;
    lineStart_ = lineFeed + 1;
  }
  // The last line, which may still grow: a fence line ends the open block before it; any other
  // line belongs to it.
  qsizetype i = lineStart_;
  while (i < n && isBlankOrTab(s[i])) ++i;
  const bool fence = n - i >= 3 && s[i] == QLatin1Char('`') && s[i + 1] == QLatin1Char('`') && s[i + 2] == QLatin1Char('`');
  if (fence) {
    if (pendingStart_ >= 0) flush(text, pendingStart_, lineStart_ - 1);
  } else {
    flush(text, pendingStart_ >= 0 ? pendingStart_ : lineStart_, n);
  }
  return true;
}

namespace {
// A piece ends at a blank line once it holds this much, after this many lines in any case, and
// before a line that would take it past the hard limit (a paragraph that long may then have a
// span cut in two; ordinary ones never do).
constexpr qsizetype kPieceChars = 2000;
constexpr int kPieceLines = 40;
constexpr qsizetype kPieceHardChars = 8000;

bool blankRange(QStringView text, qsizetype from, qsizetype to) {
  for (qsizetype i = from; i < to; ++i) {
    if (!text[i].isSpace()) return false;
  }
  return true;
}
}  // namespace

void appendPieces(QStringView text, qsizetype from, qsizetype end, std::vector<std::pair<qsizetype, qsizetype>>& out) {
  qsizetype pieceStart = from, chars = 0;
  int lines = 0;
  bool sawBlank = false;
  qsizetype pos = from;
  while (true) {
    qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), pos);
    if (lineEnd < 0 || lineEnd > end) lineEnd = end;
    const bool blank = blankRange(text, pos, lineEnd);
    if (lines > 0 && ((sawBlank && !blank && chars >= kPieceChars) || lines >= kPieceLines ||
                      chars + (lineEnd - pos) > kPieceHardChars)) {
      out.emplace_back(pieceStart, pos - 1);  // the line feed between them belongs to neither
      pieceStart = pos;
      chars = 0;
      lines = 0;
      sawBlank = false;
    }
    // A line longer than a paragraph shows in pieces of a paragraph each, cut where a text block
    // would continue it.
    qsizetype lineFrom = pos;
    while (lineEnd - lineFrom > TextBlock::maxParagraph) {
      if (lines > 0) {
        out.emplace_back(pieceStart, pos - 1);
        lines = 0;
      }
      const qsizetype cut = TextBlock::paragraphCut(text, lineFrom, TextBlock::maxParagraph);
      out.emplace_back(lineFrom, cut);
      lineFrom = cut;
      pieceStart = cut;
      chars = 0;
      sawBlank = false;
    }
    ++lines;
    chars += lineEnd - lineFrom + 1;
    if (lineFrom == pos ? blank : blankRange(text, lineFrom, lineEnd)) sawBlank = true;
    if (lineEnd >= end) break;
    pos = lineEnd + 1;
  }
  out.emplace_back(pieceStart, end);
}

namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Escapes what Markdown would read as block syntax at the start of a line, so that headings,
// list markers, quotes, rules and link definitions stay as typed.
QByteArray escapeBlockMarkers(const QByteArray& in) {
  QByteArray out;
  out.reserve(in.size() + in.size() / 16);
  qsizetype lineStart = 0;
  while (lineStart <= in.size()) {
    qsizetype lineEnd = in.indexOf('\n', lineStart);
    if (lineEnd < 0) lineEnd = in.size();
    const QByteArray line = in.mid(lineStart, lineEnd - lineStart);
    qsizetype i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    qsizetype escapeAt = -1;
    if (i < line.size()) {
      const char c = line[i];
      const char next = i + 1 < line.size() ? line[i + 1] : '\0';
      const bool nextBlank = next == '\0' || next == ' ' || next == '\t' || next == '\r';
      // A line of one repeated rule character (blanks allowed between): a rule or an underline.
      bool ruleLine = false;
      if (c == '-' || c == '*' || c == '_' || c == '=') {
        ruleLine = true;
        for (qsizetype k = i; k < line.size(); ++k) {
          if (line[k] != c && line[k] != ' ' && line[k] != '\t' && line[k] != '\r') {
            ruleLine = false;
            break;
          }
        }
      }
      if (c == '#' || c == '>' || ruleLine) {
        escapeAt = i;
      } else if ((c == '-' || c == '+' || c == '*') && nextBlank) {
        escapeAt = i;
      } else if ((c == '~' || c == '`') && line.mid(i, 3) == QByteArray(3, c)) {
        escapeAt = i;
      } else if (c == '[') {
        const qsizetype close = line.indexOf("]:", i);
        if (close > i) escapeAt = i;
      } else if (c >= '0' && c <= '9') {
        qsizetype k = i;
        while (k < line.size() && k - i < 9 && line[k] >= '0' && line[k] <= '9') ++k;
        if (k < line.size() && (line[k] == '.' || line[k] == ')')) {
          const char after = k + 1 < line.size() ? line[k + 1] : '\0';
          if (after == '\0' || after == ' ' || after == '\t' || after == '\r') escapeAt = k;
        }
      }
    }
    if (escapeAt >= 0) {
      out.append(line.left(escapeAt));
      out.append('\\');
      out.append(line.mid(escapeAt));
    } else {
      out.append(line);
    }
    if (lineEnd < in.size()) out.append('\n');
    lineStart = lineEnd + 1;
  }
  return out;
}

QString decodeEntity(const QByteArray& entity) {
  static const QHash<QByteArray, QString> named{{"&amp;", "&"},   {"&lt;", "<"},     {"&gt;", ">"},
                                                {"&quot;", "\""}, {"&apos;", "'"},   {"&nbsp;", QString(QChar(0xA0))},
                                                {"&copy;", QString(QChar(0xA9))}, {"&mdash;", QString(QChar(0x2014))},
                                                {"&ndash;", QString(QChar(0x2013))}, {"&hellip;", QString(QChar(0x2026))}};
  if (const auto it = named.constFind(entity); it != named.constEnd()) return *it;
  if (entity.startsWith("&#") && entity.endsWith(';')) {
    bool ok = false;
    const QByteArray digits = entity.mid(2, entity.size() - 3);
    const uint code = (digits.startsWith('x') || digits.startsWith('X')) ? digits.mid(1).toUInt(&ok, 16)
                                                                          : digits.toUInt(&ok, 10);
    if (ok && code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
      const char32_t c = char32_t(code);
      return QString::fromUcs4(&c, 1);
    }
    return QString(QChar(0xFFFD));
  }
  return QString::fromUtf8(entity);  // an entity we do not know shows as typed
}

// Walks md4c's callbacks and rebuilds the text: md4c hands out pointers into the input, so
// whatever lies between two pieces of text is known. Whitespace there (line breaks, blank
// lines, indentation, trailing blanks) is kept as typed; markup (delimiters, escapes, link
// targets) is dropped.
struct Walker {
  const char* base = nullptr;
  qsizetype size = 0;
  qsizetype pos = 0;
  int strong = 0, emphasis = 0, code = 0, strike = 0;
  QStringList links;
  AttributedText runs;

  TextRun style() const {
    TextRun r;
    r.strong = strong > 0;
    r.emphasis = emphasis > 0;
    r.code = code > 0;
    r.strikethrough = strike > 0;
    if (!links.isEmpty()) r.link = links.last();
    return r;
  }
  void add(const QString& text, TextRun r) {
    if (text.isEmpty()) return;
    if (!runs.isEmpty() && runs.last().sameStyle(r)) {
      runs.last().text += text;
      return;
    }
    r.text = text;
    runs.append(r);
  }
  void gapTo(qsizetype end) {
    if (end <= pos) return;
    const QByteArray gap(base + pos, end - pos);
    pos = end;
    bool allWhitespace = true, hasNewline = false;
    for (char c : gap) {
      if (!isWs(c)) allWhitespace = false;
      if (c == '\n') hasNewline = true;
    }
    if (!allWhitespace && !hasNewline) return;  // markup only
    QByteArray kept;
    for (char c : gap) {
      if (isWs(c)) kept.append(c);
    }
    TextRun r = style();
    r.code = false;
    r.link.clear();
    add(QString::fromUtf8(kept), r);
  }
};

int enterSpan(MD_SPANTYPE type, void* detail, void* data) {
  auto* w = static_cast<Walker*>(data);
  switch (type) {
    case MD_SPAN_EM: ++w->emphasis; break;
    case MD_SPAN_STRONG: ++w->strong; break;
    case MD_SPAN_CODE: ++w->code; break;
    case MD_SPAN_DEL: ++w->strike; break;
    case MD_SPAN_A: {
      const auto* a = static_cast<MD_SPAN_A_DETAIL*>(detail);
      w->links.append(QString::fromUtf8(a->href.text, a->href.size));
      break;
    }
    case MD_SPAN_IMG: {
      const auto* img = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
      w->links.append(QString::fromUtf8(img->src.text, img->src.size));
      break;
    }
    default: break;
  }
  return 0;
}

int leaveSpan(MD_SPANTYPE type, void*, void* data) {
  auto* w = static_cast<Walker*>(data);
  switch (type) {
    case MD_SPAN_EM: --w->emphasis; break;
    case MD_SPAN_STRONG: --w->strong; break;
    case MD_SPAN_CODE: --w->code; break;
    case MD_SPAN_DEL: --w->strike; break;
    case MD_SPAN_A:
    case MD_SPAN_IMG:
      if (!w->links.isEmpty()) w->links.removeLast();
      break;
    default: break;
  }
  return 0;
}

int onText(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* data) {
  auto* w = static_cast<Walker*>(data);
  if (type == MD_TEXT_BR || type == MD_TEXT_SOFTBR) return 0;  // the line break is in the input
  const bool inInput = text >= w->base && text + size <= w->base + w->size;
  if (!inInput) {
    if (type == MD_TEXT_NULLCHAR) w->add(QString(QChar(0xFFFD)), w->style());
    return 0;
  }
  const qsizetype offset = text - w->base;
  if (offset < w->pos) return 0;  // never twice
  w->gapTo(offset);
  const QByteArray piece(text, size);
  w->add(type == MD_TEXT_ENTITY ? decodeEntity(piece) : QString::fromUtf8(piece), w->style());
  w->pos = offset + size;
  return 0;
}

int ignoreBlock(MD_BLOCKTYPE, void*, void*) { return 0; }

}  // namespace

AttributedText inlineMarkdown(const QString& text) {
  TextRun plainRun;
  plainRun.text = text;
  const AttributedText plain{plainRun};
  if (text.isEmpty()) return {};
  const QByteArray input = escapeBlockMarkers(text.toUtf8());
  Walker walker;
  walker.base = input.constData();
  walker.size = input.size();
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_NOHTML | MD_FLAG_NOINDENTEDCODEBLOCKS | MD_FLAG_STRIKETHROUGH;
  parser.enter_block = ignoreBlock;
  parser.leave_block = ignoreBlock;
  parser.enter_span = enterSpan;
  parser.leave_span = leaveSpan;
  parser.text = onText;
  if (md_parse(input.constData(), MD_SIZE(input.size()), &parser, &walker) != 0) return plain;
  walker.gapTo(walker.size);
  return walker.runs;
}

}  // namespace RichText

// ---- CodeBlockView ----

namespace {
constexpr int kCodePadding = 6;
constexpr double kDimmedOpacity = 0.75;

QFont captionFont() { return UiStyle::monoFont(8, QFont::Bold); }
}  // namespace

namespace {
// The copy button: its icon at the opacity of the code block, a light background under the mouse.
class CopyButton : public QAbstractButton {
 public:
  CopyButton(const double* opacity, QWidget* parent) : QAbstractButton(parent), opacity_(opacity) {
    setFixedSize(13, 13);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setOpacity(*opacity_);
    if (underMouse()) {
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(255, 255, 255, 25));
      p.drawRoundedRect(QRectF(rect()), 3, 3);
    }
    p.drawPixmap(QRect(2, 2, 9, 9), UiStyle::iconPixmap(QStringLiteral("copy"), 9, UiStyle::overlaySecondary(),
                                                              devicePixelRatioF()));
  }

 private:
  const double* opacity_;
};
}  // namespace

CodeBlockView::CodeBlockView(const double* opacity, QWidget* parent) : QWidget(parent), opacity_(opacity) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kCodePadding, kCodePadding, kCodePadding, kCodePadding);
  layout->setSpacing(2);
  auto* caption = new QHBoxLayout;
  caption->setContentsMargins(0, 0, 0, 0);
  caption->addStretch(1);
  copy_ = new CopyButton(opacity, this);
  copy_->setToolTip(tr("Copy code"));
  caption->addWidget(copy_);
  layout->addLayout(caption);
  codeLayout_ = new QVBoxLayout;
  codeLayout_->setContentsMargins(0, 0, 0, 0);
  codeLayout_->setSpacing(0);
  layout->addLayout(codeLayout_);
  connect(copy_, &QAbstractButton::clicked, this, [this] {
    // The clipboard's previous content is replaced by the block's text alone.
    // As shown: without direction controls.
    QGuiApplication::clipboard()->setText(
        source_ ? Text::withoutDirectionControls(source_->mid(from_, to_ - from_)) : codeText(), QClipboard::Clipboard);
  });
}

void CodeBlockView::setCaption(const QString& lang) {
  const QString caption = lang.isEmpty() ? QStringLiteral("code") : lang;
  if (caption == caption_) return;
  caption_ = caption;
  update();
}

void CodeBlockView::setSource(const QString* source, qsizetype from, qsizetype to) {
  source_ = source;
  from_ = from;
  to_ = to;
}

QString CodeBlockView::codeText() const {
  QStringList pieces;
  for (const TextBlock* block : findChildren<TextBlock*>()) pieces << block->text();
  return pieces.join(QLatin1Char('\n'));
}

void CodeBlockView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(*opacity_);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  p.fillPath(path, QColor(0, 0, 0, int(0.35 * 255)));
  // The caption, left of the copy button, cut short when it does not fit.
  const QFont font = captionFont();
  p.setFont(font);
  p.setPen(UiStyle::overlaySecondary());
  const QRect row(kCodePadding, copy_->y(), copy_->x() - kCodePadding - 4, copy_->height());
  p.drawText(row, Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetrics(font).elidedText(caption_, Qt::ElideRight, qMax(0, row.width())));
}

// ---- FlowLayout ----

// Stacks its items top to bottom, each as high as it is for the width, and never squeezes them:
// when its widget is shorter than they need for a moment (a scroll area resizes its content only
// after the content has asked for more room), they run past its bottom instead of every item
// being shrunk and grown again. It moves only the items whose place changed.
class FlowLayout : public QLayout {
 public:
  FlowLayout(QWidget* parent, int spacing) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
  }
  ~FlowLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void insertWidget(int index, QWidget* widget) {
    addChildWidget(widget);
    items_.insert(index, new QWidgetItemV2(widget));
    invalidate();
  }
  void addItem(QLayoutItem* item) override {
    items_.append(item);
    invalidate();
  }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override {
    if (index < 0 || index >= items_.size()) return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    if (width == hfwWidth_) return hfwHeight_;
    int h = 0, shown = 0;
    for (const QLayoutItem* item : items_) {
      if (item->isEmpty()) continue;
      h += heightOf(item, width);
      ++shown;
    }
    hfwWidth_ = width;
    hfwHeight_ = h + std::max(0, shown - 1) * spacing();
    return hfwHeight_;
  }
  QSize sizeHint() const override {
    int w = 0;
    for (const QLayoutItem* item : items_) {
      if (!item->isEmpty()) w = std::max(w, item->sizeHint().width());
    }
    return QSize(w, heightForWidth(w));
  }
  QSize minimumSize() const override { return QSize(0, 0); }
  void invalidate() override {
    hfwWidth_ = -1;
    QLayout::invalidate();
  }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    int y = rect.top();
    for (QLayoutItem* item : items_) {
      if (item->isEmpty()) continue;
      const QRect place(rect.left(), y, rect.width(), heightOf(item, rect.width()));
      if (item->geometry() != place) item->setGeometry(place);
      y += place.height() + spacing();
    }
  }

 private:
  static int heightOf(const QLayoutItem* item, int width) {
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
  }

  QList<QLayoutItem*> items_;
  mutable int hfwWidth_ = -1;
  mutable int hfwHeight_ = 0;
};

// ---- Column ----

// A column of widgets kept in sections of a few dozen, and the sections in chapters of a few dozen,
// so that a change at its end lays out and moves only the last section, the last chapter and the
// column's list of chapters, and taking its end away moves a few dozen widgets at most, however
// many it holds: a long answer has thousands of rows and pieces.
class Column {
 public:
  static constexpr int perSection = 32;
  static constexpr int perChapter = perSection * 32;

  // The chapters go into `layout`, the column's widget's (`owner`) or one inside it.
  Column(QWidget* owner, QLayout* layout, int spacing) : owner_(owner), layout_(layout), spacing_(spacing) {}

  int count() const { return count_; }
  // Layouts stay off from here to end(): widgets shown one by one would each lay out the column.
  void begin() { layout_->setEnabled(false); }
  void end() {
    for (QWidget* part : touched_) part->layout()->setEnabled(true);
    touched_.clear();
    layout_->setEnabled(true);
  }
  void append(QWidget* widget) {
    if (count_ % perChapter == 0) {
      QWidget* chapter = newPart(owner_, chapters_);
      layout_->addWidget(chapter);
      chapter->show();
      if (!sections_.empty()) sections_.back()->setAttribute(Qt::WA_StaticContents, false);
      sections_.clear();
    }
    if (count_ % perSection == 0) {
      QWidget* section = newPart(chapters_.back(), sections_);
      chapters_.back()->layout()->addWidget(section);
      section->show();
    }
    QWidget* section = sections_.back();
    touch(section);
    section->layout()->addWidget(widget);
    widget->show();
    ++count_;
  }
  // Puts `widget` in the place of the one at `i`, which is deleted.
  void replace(int i, QWidget* old, QWidget* widget) {
    QWidget* section = sectionOf(i);
    touch(section);
    auto* box = static_cast<FlowLayout*>(section->layout());
    box->insertWidget(i % perSection, widget);
    box->removeWidget(old);
    delete old;
    widget->show();
  }
  // Keeps the first `n` widgets. The others leave the column at once, shrunk to nothing, and go
  // to `graveyard` (whole chapters and sections where they can) to be deleted a few at a time:
  // deleting thousands of widgets at once would keep the event loop busy for a long moment.
  void truncate(int n, std::vector<QPointer<QWidget>>& graveyard) {
    if (count_ <= n) return;
    while (!chapters_.empty() && int(chapters_.size() - 1) * perChapter >= n) {
      bury(chapters_.back(), layout_, graveyard);
      chapters_.pop_back();
      count_ = int(chapters_.size()) * perChapter;
      sections_.clear();
      if (!chapters_.empty()) {
        QLayout* box = chapters_.back()->layout();
        for (int k = 0; k < box->count(); ++k) sections_.push_back(box->itemAt(k)->widget());
      }
    }
    const int chapterStart = int(chapters_.size() - 1) * perChapter;
    while (!sections_.empty() && chapterStart + int(sections_.size() - 1) * perSection >= n) {
      touch(chapters_.back());
      bury(sections_.back(), chapters_.back()->layout(), graveyard);
      sections_.pop_back();
      count_ = chapterStart + int(sections_.size()) * perSection;
    }
    if (count_ > n) {
      QWidget* section = sections_.back();
      touch(section);
      QLayout* box = section->layout();
      while (count_ > n) {
        bury(box->itemAt(box->count() - 1)->widget(), box, graveyard);
        --count_;
      }
    }
    markGrowing();
  }
  // Whether the column still grows (then its last section paints only what it gains).
  void setGrowing(bool growing) {
    if (growing == growing_) return;
    growing_ = growing;
    markGrowing();
  }

 private:
  // A new chapter or section at the end of `parts`.
  QWidget* newPart(QWidget* parent, std::vector<QWidget*>& parts) {
    auto* part = new QWidget(parent);
    new FlowLayout(part, spacing_);
    // Only the last one grows: it alone paints just what it gains when it grows (the window
    // keeps a list of such widgets and walks it often, so it stays short).
    if (!parts.empty()) parts.back()->setAttribute(Qt::WA_StaticContents, false);
    part->setAttribute(Qt::WA_StaticContents, growing_);
    parts.push_back(part);
    touch(part);
    return part;
  }
  QWidget* sectionOf(int i) const {
    return chapters_[std::size_t(i / perChapter)]->layout()->itemAt((i % perChapter) / perSection)->widget();
  }
  // Out of `box` at once, shrunk to nothing without laying out what it holds, for the graveyard.
  void bury(QWidget* widget, QLayout* box, std::vector<QPointer<QWidget>>& graveyard) {
    touched_.removeIf([widget](QWidget* part) { return part == widget || widget->isAncestorOf(part); });
    box->removeWidget(widget);
    if (QLayout* inside = widget->layout()) inside->setEnabled(false);
    widget->setAttribute(Qt::WA_StaticContents, false);
    widget->setGeometry(QRect());
    graveyard.emplace_back(widget);
  }
  void markGrowing() {
    if (!chapters_.empty()) chapters_.back()->setAttribute(Qt::WA_StaticContents, growing_);
    if (!sections_.empty()) sections_.back()->setAttribute(Qt::WA_StaticContents, growing_);
  }
  void touch(QWidget* part) {
    if (touched_.contains(part)) return;
    part->layout()->setEnabled(false);
    touched_.append(part);
  }

  QWidget* owner_;
  QLayout* layout_;
  int spacing_;
  bool growing_ = false;
  int count_ = 0;
  std::vector<QWidget*> chapters_;
  std::vector<QWidget*> sections_;  // those of the last chapter
  QList<QWidget*> touched_;
};

// ---- RenderQueue ----

// Renders what the views could not show at once, a slice of time per turn of the event loop
// for all of them together, so that input and painting get their turns in between.
class RenderQueue : public QObject {
 public:
  // The queue, made on first use; none once the application object is gone.
  static RenderQueue* instance() {
    static QPointer<RenderQueue> queue;
    if (!queue && qApp && !QCoreApplication::closingDown()) queue = new RenderQueue(qApp);
    return queue.data();
  }
  void add(RichTextView* view) {
    if (!views_.contains(view)) views_.append(view);
    if (!timer_.isActive()) timer_.start(0, this);
  }
  void remove(RichTextView* view) { views_.removeAll(view); }
  bool isEmpty() const { return views_.isEmpty(); }

 protected:
  void timerEvent(QTimerEvent*) override {
    QElapsedTimer clock;
    clock.start();
    const qint64 budget = qint64(RichTextView::sliceMs) * 1000000;
    // Each view in turn, the first one again next time, until the slice is used.
    while (!views_.isEmpty() && clock.nsecsElapsed() < budget) {
      RichTextView* view = views_.takeFirst();
      if (view->renderSlice(budget - clock.nsecsElapsed()))
        view->setSettled(true);
      else
        views_.append(view);
    }
    if (views_.isEmpty()) timer_.stop();
  }

 private:
  using QObject::QObject;
  QList<RichTextView*> views_;
  QBasicTimer timer_;
};

// ---- RichTextView ----

namespace {
// A new text takes at most this long at once, the rest follows in the queue's slices.
constexpr qint64 kAtOnceNs = qint64(RichTextView::sliceMs) * 1000000 * 3 / 4;

bool sameRange(QStringView a, qsizetype aFrom, qsizetype aTo, QStringView b, qsizetype bFrom, qsizetype bTo) {
  return aTo - aFrom == bTo - bFrom && a.sliced(aFrom, aTo - aFrom) == b.sliced(bFrom, bTo - bFrom);
}
}  // namespace

RichTextView::RichTextView(QWidget* parent) : QWidget(parent) {
  column_ = std::make_unique<Column>(this, new FlowLayout(this, 6), 6);
  column_->setGrowing(true);
  // Paints nothing of its own: when a growing text makes it taller, only what its children
  // change is painted again, not all of it.
  setAttribute(Qt::WA_StaticContents);
}

RichTextView::~RichTextView() {
  if (RenderQueue* queue = RenderQueue::instance()) queue->remove(this);
}

bool RichTextView::allSettled() {
  const RenderQueue* queue = RenderQueue::instance();
  return !queue || queue->isEmpty();
}

QList<QWidget*> RichTextView::rows() const {
  QList<QWidget*> out;
  for (const Row& row : rows_) out.append(row.widget);
  return out;
}

void RichTextView::setSettled(bool settled) {
  if (settled == settled_) return;
  settled_ = settled;
  if (RenderQueue* queue = RenderQueue::instance()) {
    if (settled)
      queue->remove(this);
    else
      queue->add(this);
  }
  emit settledChanged();
}

int RichTextView::contentWidth(bool code) const {
  const int w = width() > 1 ? width() : 200;
  return code ? std::max(1, w - 2 * kCodePadding) : w;
}

bool RichTextView::setText(const QString& whole, qsizetype shown) {
  if (shown < 0 || shown > whole.size()) shown = whole.size();
  const QStringView next = QStringView(whole).first(shown);
  // The same answer (its data shared, never changed while shown) needs no comparing.
  const bool sameWhole = whole.constData() == text_.constData() && whole.size() == text_.size();
  if (next.size() == size_ && (sameWhole || next == text())) return false;
  // A text that grows keeps what is known of the one before: its blocks that can no longer
  // change and the rows that show them.
  const bool extends = size_ > 0 && next.size() > size_ && (sameWhole || next.startsWith(text()));
  if (extends) {
    verified_ = std::min<std::size_t>(verified_, std::size_t(scanner_.finalCount()));
  } else {
    verified_ = 0;
    // The rows are compared with the new text before they are rendered again; rows shown from a
    // text older than the one replaced show what is no longer at hand.
    previous_ = std::move(text_);
    for (Row& row : rows_) {
      row.shows = row.shows == Row::Current ? Row::Previous : Row::Unknown;
      if (row.isCode)
        static_cast<CodeBlockView*>(row.widget)->setSource(row.shows == Row::Previous ? &previous_ : nullptr, row.start,
                                                           row.end);
    }
  }
  // The caller's text itself, shared: no copy of a long answer is made or grown here.
  text_ = whole;
  size_ = shown;
  scanned_ = false;
  scanner_.scan(text(), extends, 0);  // only takes the text; the scanning is part of rendering
  setSettled(renderSlice(kAtOnceNs));
  return true;
}

RichTextView::Row RichTextView::makeRow(const RichText::BlockRange& b) {
  Row row;
  row.isCode = b.isCode;
  row.lang = b.lang;
  row.start = row.end = b.start;
  if (b.isCode) {
    auto* code = new CodeBlockView(&opacity_);
    code->setCaption(b.lang);
    row.widget = code;
    row.pieceColumn = std::make_unique<Column>(code, code->codeLayout(), 0);
  } else {
    row.widget = new QWidget;
    row.pieceColumn = std::make_unique<Column>(row.widget, new FlowLayout(row.widget, 0), 0);
  }
  // As wide as it will be, so that its text is not laid out at a made-up width when it shows.
  row.widget->resize(width(), row.widget->height());
  return row;
}

bool RichTextView::renderRow(std::size_t i, const RichText::BlockRange& b, const QElapsedTimer& clock, qint64 budgetNs) {
  Row& row = rows_[i];
  if (row.isCode) static_cast<CodeBlockView*>(row.widget)->setCaption(b.lang);
  row.lang = b.lang;
  // The pieces of the block: those of the row that are still pieces of it (a block that grew
  // keeps all but its last), then the rest cut anew.
  const bool sameSource = row.shows == Row::Current;
  std::vector<std::pair<qsizetype, qsizetype>> pieces;
  std::size_t keep = 0;
  if (sameSource && row.start == b.start && !row.pieces.empty()) {
    keep = row.pieces.size() - 1;
    while (keep > 0 && row.pieces[keep - 1].to > b.end) --keep;  // a block that ends sooner now
    for (std::size_t k = 0; k < keep; ++k) pieces.emplace_back(row.pieces[k].from, row.pieces[k].to);
  }
  RichText::appendPieces(text(), keep > 0 ? row.pieces[keep].from : b.start, b.end, pieces);
  Column& column = *row.pieceColumn;
  column.begin();
  const int width = contentWidth(row.isCode);
  std::size_t k = 0;
  for (; k < pieces.size(); ++k) {
    const auto [from, to] = pieces[k];
    if (k < row.pieces.size()) {
      Piece& piece = row.pieces[k];
      const bool same = sameSource ? piece.from == from && piece.to == to
                                   : row.shows == Row::Previous && sameRange(previous_, piece.from, piece.to, text_, from, to);
      if (same) {
        piece.from = from;
        piece.to = to;
        continue;
      }
    }
    if (k > 0 && clock.nsecsElapsed() >= budgetNs) break;
    const QString pieceText = text_.mid(from, to - from);
    TextBlock* block;
    if (k < row.pieces.size()) {
      block = row.pieces[k].block;
    } else {
      block = new TextBlock;
      block->setTextFont(row.isCode ? UiStyle::monoFont(11) : UiStyle::font(12));
      block->setSelectable(true);
      block->setOpacitySource(&opacity_);
      block->resize(width, block->height());
      column.append(block);
      row.pieces.push_back(Piece{});
      row.pieces[k].block = block;
    }
    if (row.isCode) {
      TextRun run;
      run.text = pieceText;
      block->setRuns({run});
    } else {
      block->setRuns(RichText::inlineMarkdown(pieceText));
    }
    block->heightForWidth(width);  // laid out here, within the slice
    row.pieces[k].from = from;
    row.pieces[k].to = to;
  }
  // Pieces the block no longer has; pieces not rendered yet go too, so that what shows is a
  // prefix of the text.
  column.truncate(int(k), graveyard_);
  row.pieces.resize(k);
  column.end();
  row.shows = Row::Current;
  row.start = b.start;
  row.end = k == pieces.size() ? b.end : (k > 0 ? row.pieces[k - 1].to : b.start);
  if (row.isCode) static_cast<CodeBlockView*>(row.widget)->setSource(&text_, b.start, row.end);
  return k == pieces.size();
}

bool RichTextView::renderSlice(qint64 budgetNs) {
  QElapsedTimer clock;
  clock.start();
  column_->begin();
  bool done = false;
  while (true) {
    if (!scanned_) {
      // Scanning is quick, but a long text is still scanned in parts.
      scanned_ = scanner_.scan(text(), true, 512 * 1024);
    }
    const std::vector<RichText::BlockRange>& blocks = scanner_.blocks();
    bool outOfTime = false;
    while (verified_ < blocks.size()) {
      const RichText::BlockRange& b = blocks[verified_];
      const std::size_t i = verified_;
      if (i >= rows_.size() || rows_[i].isCode != b.isCode) {
        if (i > 0 && clock.nsecsElapsed() >= budgetNs) {
          outOfTime = true;
          break;
        }
        Row row = makeRow(b);
        if (i < rows_.size()) {
          column_->replace(int(i), rows_[i].widget, row.widget);
          rows_[i] = std::move(row);
        } else {
          column_->append(row.widget);
          rows_.push_back(std::move(row));
        }
      }
      if (!renderRow(i, b, clock, budgetNs)) {
        outOfTime = true;
        break;
      }
      ++verified_;
      if (clock.nsecsElapsed() >= budgetNs && verified_ < blocks.size()) {
        outOfTime = true;
        break;
      }
    }
    if (outOfTime) break;
    if (scanned_) {
      done = true;
      break;
    }
    if (clock.nsecsElapsed() >= budgetNs) break;
  }
  // What is not rendered is not shown: rows after the last one rendered go (and come again when
  // their turn comes), and so do rows beyond the blocks of the whole text.
  const std::size_t keep = done ? verified_ : std::min(rows_.size(), verified_ + 1);
  dropRows(keep);
  column_->end();
  // What has left the view is deleted while there is time, a widget at a time from the deepest
  // (a section of a long answer holds hundreds).
  while (!graveyard_.empty() && clock.nsecsElapsed() < budgetNs) {
    QWidget* leaf = graveyard_.back();
    if (!leaf) {
      graveyard_.pop_back();
      continue;
    }
    // Down to the last widget of the last widget ...; read from the children list itself, as a
    // copy of it would cost an allocation for every widget deleted.
    for (bool deeper = true; deeper;) {
      deeper = false;
      const QObjectList& inside = leaf->children();
      for (auto it = inside.crbegin(); it != inside.crend(); ++it) {
        if ((*it)->isWidgetType()) {
          leaf = static_cast<QWidget*>(*it);
          deeper = true;
          break;
        }
      }
    }
    if (leaf == graveyard_.back()) graveyard_.pop_back();
    delete leaf;
  }
  while (!retired_.empty() && clock.nsecsElapsed() < budgetNs) {
    for (int i = 0; i < 16 && !retired_.empty(); ++i) retired_.pop_back();
  }
  if (!graveyard_.empty() || !retired_.empty()) done = false;
  // Only the last row grows as the text grows: it alone paints just what it gains.
  if (!rows_.empty() && rows_.back().widget != growingRow_) {
    for (Row& row : rows_) {
      if (row.widget != growingRow_) continue;
      row.widget->setAttribute(Qt::WA_StaticContents, false);
      row.pieceColumn->setGrowing(false);
    }
    growingRow_ = rows_.back().widget;
    growingRow_->setAttribute(Qt::WA_StaticContents);
    rows_.back().pieceColumn->setGrowing(true);
  }
  if (done) previous_ = QString();  // every row shows the current text
  return done;
}

void RichTextView::dropRows(std::size_t keep) {
  if (rows_.size() <= keep) return;
  column_->truncate(int(keep), graveyard_);
  // Their records go later too, a few at a time: each holds a column of its own, and freeing
  // thousands of small blocks at once is a long moment as well.
  retired_.insert(retired_.end(), std::make_move_iterator(rows_.begin() + qsizetype(keep)),
                  std::make_move_iterator(rows_.end()));
  rows_.resize(keep);
}

void RichTextView::prepareWidth(int newWidth) {
  if (newWidth == width() || rows_.empty()) return;
  // The rows and pieces that are laid out again at once: a beginning of at most relayoutChars.
  qsizetype chars = 0;
  std::size_t row = 0, piece = 0;
  bool fits = true;
  for (; row < rows_.size() && fits; ++row) {
    const std::vector<Piece>& pieces = rows_[row].pieces;
    for (piece = 0; piece < pieces.size(); ++piece) {
      chars += pieces[piece].to - pieces[piece].from;
      if (chars > relayoutChars) {
        fits = false;
        break;
      }
    }
  }
  if (fits) return;
  --row;  // the row where the beginning ends; `piece` of its pieces are kept
  Row& cut = rows_[row];
  const std::size_t keepRows = piece > 0 ? row + 1 : row;
  if (piece > 0) {
    cut.pieceColumn->begin();
    cut.pieceColumn->truncate(int(piece), graveyard_);
    cut.pieceColumn->end();
    cut.pieces.resize(piece);
    cut.end = cut.pieces.back().to;
    if (cut.isCode) {
      static_cast<CodeBlockView*>(cut.widget)
          ->setSource(cut.shows == Row::Current ? &text_ : cut.shows == Row::Previous ? &previous_ : nullptr, cut.start,
                      cut.end);
    }
  }
  column_->begin();
  dropRows(keepRows);
  column_->end();
  // The row that was cut and those after it are rendered again, at the new width.
  verified_ = std::min(verified_, row);
  setSettled(false);
}

void RichTextView::setDimmed(bool dimmed) {
  const double opacity = dimmed ? kDimmedOpacity : 1.0;
  if (opacity_ == opacity) return;
  opacity_ = opacity;
  update();  // its blocks paint at the new opacity where they show
}

#include "moc_RichText.cpp"
