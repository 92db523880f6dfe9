#include "overlay/RichText.h"

#include <md4c.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "overlay/OverlayStyle.h"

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

QFont captionFont() { return OverlayStyle::monoFont(8, QFont::Bold); }
}  // namespace

CodeBlockView::CodeBlockView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kCodePadding, kCodePadding, kCodePadding, kCodePadding);
  layout->setSpacing(2);
  auto* caption = new QHBoxLayout;
  caption->setContentsMargins(0, 0, 0, 0);
  caption->addStretch(1);
  copy_ = new QToolButton(this);
  copy_->setAutoRaise(true);
  copy_->setToolTip(tr("Copy code"));
  copy_->setIcon(OverlayStyle::icon(QStringLiteral("copy"), 9, OverlayStyle::secondary()));
  copy_->setIconSize(QSize(9, 9));
  copy_->setCursor(Qt::PointingHandCursor);
  copy_->setObjectName(QStringLiteral("copy"));  // styled by the overlay
  caption->addWidget(copy_);
  layout->addLayout(caption);
  code_ = new TextBlock(this);
  code_->setTextFont(OverlayStyle::monoFont(11));
  code_->setSelectable(true);
  layout->addWidget(code_);
  connect(copy_, &QToolButton::clicked, this, [this] {
    // The clipboard's previous content is replaced by the block's text alone.
    QGuiApplication::clipboard()->setText(text_, QClipboard::Clipboard);
  });
}

void CodeBlockView::setFence(const RichText::Fence& fence) {
  const QString caption = fence.lang.isEmpty() ? QStringLiteral("code") : fence.lang;
  if (caption != caption_) {
    caption_ = caption;
    update();
  }
  if (fence.text != text_) {
    text_ = fence.text;
    code_->setPlainText(text_);
  }
}

void CodeBlockView::setDimmed(bool dimmed) {
  if (dimmed_ == dimmed) return;
  dimmed_ = dimmed;
  code_->setOpacity(dimmed ? kDimmedOpacity : 1.0);
  copy_->setIcon(OverlayStyle::icon(QStringLiteral("copy"), 9,
                                    OverlayStyle::withOpacity(OverlayStyle::secondary(), dimmed ? kDimmedOpacity : 1.0)));
  update();
}

void CodeBlockView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(dimmed_ ? kDimmedOpacity : 1.0);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  p.fillPath(path, QColor(0, 0, 0, int(0.35 * 255)));
  // The caption, left of the copy button, cut short when it does not fit.
  const QFont font = captionFont();
  p.setFont(font);
  p.setPen(OverlayStyle::secondary());
  const QRect row(kCodePadding, copy_->y(), copy_->x() - kCodePadding - 4, copy_->height());
  p.drawText(row, Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetrics(font).elidedText(caption_, Qt::ElideRight, qMax(0, row.width())));
}

// ---- RichTextView ----

namespace {
constexpr int kChunkLines = 40;
constexpr qsizetype kChunkChars = 2000;

// Prose is shown in pieces that end at a blank line (where no inline span can continue) once
// they hold a few paragraphs, and very long paragraphs in pieces of lines, so that a growing
// text re-renders only its last piece and a long one needs not too many widgets.
std::vector<QString> proseChunks(const QString& text) {
  std::vector<QString> chunks;
  const QStringList lines = text.split(QLatin1Char('\n'));
  QStringList current;
  qsizetype chars = 0;
  bool sawBlank = false;
  for (const QString& line : lines) {
    const bool blank = line.trimmed().isEmpty();
    if ((sawBlank && !blank && chars >= kChunkChars) || current.size() >= kChunkLines) {
      chunks.push_back(current.join(QLatin1Char('\n')));
      current.clear();
      chars = 0;
      sawBlank = false;
    }
    current.append(line);
    chars += line.size() + 1;
    if (blank) sawBlank = true;
  }
  if (!current.isEmpty()) chunks.push_back(current.join(QLatin1Char('\n')));
  return chunks;
}
}  // namespace

RichTextView::RichTextView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addStretch(1);
  // Paints nothing of its own: when a growing text makes it taller, only what its children
  // change is painted again, not all of it.
  setAttribute(Qt::WA_StaticContents);
}

QList<QWidget*> RichTextView::rows() const {
  QList<QWidget*> out;
  for (const Row& row : rows_) out.append(row.widget);
  return out;
}

void RichTextView::updateProse(Row& row) {
  const std::vector<QString> chunks = proseChunks(row.fence.text);
  auto* layout = static_cast<QVBoxLayout*>(row.widget->layout());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    TextBlock* block = nullptr;
    if (i < row.chunks.size()) {
      block = static_cast<TextBlock*>(layout->itemAt(int(i))->widget());
      if (row.chunks[i] == chunks[i]) continue;
    } else {
      block = new TextBlock(row.widget);
      block->setTextFont(OverlayStyle::font(12));
      block->setSelectable(true);
      block->setOpacity(dimmed_ ? kDimmedOpacity : 1.0);
      layout->addWidget(block);
    }
    block->setRuns(RichText::inlineMarkdown(chunks[i]));
  }
  while (layout->count() > int(chunks.size())) delete layout->takeAt(layout->count() - 1)->widget();
  row.chunks = chunks;
}

void RichTextView::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  const QList<RichText::Fence> fences = RichText::parseFences(text);
  auto* layout = static_cast<QVBoxLayout*>(this->layout());
  // New rows are shown here with the layout off, and it lays them all out once afterwards:
  // shown one by one later, each would lay out all the rows again (a long answer has hundreds).
  layout->setEnabled(false);
  const auto drop = [layout](QWidget* row) {
    layout->removeWidget(row);  // a layout that is off does not notice it go
    delete row;
  };
  for (qsizetype i = 0; i < fences.size(); ++i) {
    const RichText::Fence& fence = fences[i];
    if (std::size_t(i) < rows_.size()) {
      Row& row = rows_[std::size_t(i)];
      if (row.fence == fence) continue;
      if (row.fence.isCode == fence.isCode) {
        row.fence = fence;
        if (fence.isCode)
          static_cast<CodeBlockView*>(row.widget)->setFence(fence);
        else
          updateProse(row);
        continue;
      }
      drop(row.widget);
      rows_.erase(rows_.begin() + i);
    }
    Row row;
    row.fence = fence;
    if (fence.isCode) {
      auto* code = new CodeBlockView(this);
      code->setFence(fence);
      code->setDimmed(dimmed_);
      row.widget = code;
    } else {
      row.widget = new QWidget(this);
      row.widget->setAttribute(Qt::WA_StaticContents);
      auto* prose = new QVBoxLayout(row.widget);
      prose->setContentsMargins(0, 0, 0, 0);
      prose->setSpacing(0);
      updateProse(row);
    }
    // As wide as it will be, so that its text is not laid out at a made-up width when it shows.
    row.widget->resize(width(), row.widget->height());
    layout->insertWidget(int(i), row.widget);
    row.widget->show();
    rows_.insert(rows_.begin() + i, std::move(row));
  }
  while (rows_.size() > std::size_t(fences.size())) {
    drop(rows_.back().widget);
    rows_.pop_back();
  }
  layout->setEnabled(true);
}

void RichTextView::setDimmed(bool dimmed) {
  if (dimmed_ == dimmed) return;
  dimmed_ = dimmed;
  for (Row& row : rows_) {
    if (row.fence.isCode) {
      static_cast<CodeBlockView*>(row.widget)->setDimmed(dimmed);
    } else {
      for (TextBlock* block : row.widget->findChildren<TextBlock*>()) block->setOpacity(dimmed ? kDimmedOpacity : 1.0);
    }
  }
}
