/*
 * Turns the transcript held by AppState into a scrolling column of bubbles. Signals from the state
 * run syncLines() or syncInterim(), which reuse existing bubbles and pass each one its text; a
 * bubble touches its labels only where the shown text differs. bubbles_ finds a bubble by line id
 * and order_ holds the ids as displayed, so scrollToLast() can look up the last row after
 * syncLines() has refreshed both. Each bubble sits in a row widget that owns it, and deleting the
 * row is how a bubble is removed.
 */
#include "overlay/TranscriptPane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "core/Text.h"
#include "overlay/TextBlock.h"
#include "ui/UiStyle.h"

// ---- BubbleView ----

BubbleView::Kind BubbleView::kindOf(const TranscriptLine& line) {
  // Tested before the channel, so a steering note is yellow whichever channel it carries.
  if (line.isSteer) return Kind::steer;
  return line.channel == 0 ? Kind::you : Kind::them;
}

QColor BubbleView::colorOf(Kind kind) {
  switch (kind) {
    case Kind::steer: return UiStyle::yellow;
    case Kind::you: return UiStyle::green;
    default: return UiStyle::cyan;
  }
}

BubbleView::BubbleView(QWidget* parent) : RoundedFrame(QColor(), 9, parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 5, 8, 5);
  layout->setSpacing(1);
  header_ = new QLabel(this);
  header_->setTextFormat(Qt::PlainText);
  header_->setFont(UiStyle::font(8, QFont::Black));
  layout->addWidget(header_);
  body_ = new TextBlock(this);
  body_->setNaturalWidth(true);
  layout->addWidget(body_);
  // With Maximum the size hint is the upper limit: a short text gets a narrow bubble, while a long
  // one shrinks to the row and wraps, its height then following from the width.
  QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void BubbleView::applyKind(Kind kind) {
  kind_ = kind;
  const QColor color = colorOf(kind);
  setFill(UiStyle::withOpacity(color, kind == Kind::interim ? 0.07 : 0.14));
  setOutline(kind == Kind::steer ? UiStyle::withOpacity(UiStyle::yellow, 0.4) : QColor(), true);
  UiStyle::setTextColor(header_, color);
  header_->setVisible(kind != Kind::interim);
  // Setting the font drops the body's cached heights and selection, so callers come here only when
  // the kind changes or no fill is set yet.
  body_->setTextFont(UiStyle::font(12, QFont::Normal, kind == Kind::steer || kind == Kind::interim));
  body_->setTextColor(kind == Kind::interim ? UiStyle::overlaySecondary() : UiStyle::overlayPrimary());
}

void BubbleView::setLine(const TranscriptLine& line) {
  const Kind kind = kindOf(line);
  // kind_ starts as them, so comparing kinds alone would leave a new bubble for the other side
  // unstyled; the invalid fill from the constructor reveals that case.
  if (kind != kind_ || !fill().isValid()) applyKind(kind);
  const QString header = TranscriptPane::headerText(line);
  if (header_->text() != header) header_->setText(header);
  // Compared after stripping because the body holds stripped text; the raw line could differ every
  // time, and setPlainText() rebuilds the document and loses the user's selection.
  if (const QString shown = Text::withoutDirectionControls(line.text); body_->text() != shown) body_->setPlainText(shown);
}

void BubbleView::setInterim(Channel channel, const QString& text) {
  if (kind_ != Kind::interim || !fill().isValid()) applyKind(Kind::interim);
  // The interim bubble takes the colour of its channel.
  setFill(UiStyle::withOpacity(channel == 0 ? UiStyle::green : UiStyle::cyan, 0.07));
  const QString body = QStringLiteral("\u25B6 ") + Text::withoutDirectionControls(text);
  if (body_->text() != body) body_->setPlainText(body);
}

QString BubbleView::headerText() const { return header_->isVisibleTo(const_cast<BubbleView*>(this)) ? header_->text() : QString(); }
QString BubbleView::bodyText() const { return body_->text(); }

// ---- TranscriptPane ----

QList<TranscriptLine> TranscriptPane::visibleLines(const QList<TranscriptLine>& lines) {
  // With 75 lines this starts at index 15; with 10 the difference is -50, raised to 0, and all are
  // shown.
  return lines.mid(std::max<qsizetype>(0, lines.size() - maxLines));
}

QString TranscriptPane::headerText(const TranscriptLine& line) {
  const QString time = line.time.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
  if (line.isSteer) return QStringLiteral("YOU (STEER) \u00B7 ") + time;
  return channelLabel(line.channel).toUpper() + QStringLiteral(" \u00B7 ") + time;
}

TranscriptPane::TranscriptPane(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), settle_(new QTimer(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* title = new QLabel(tr("TRANSCRIPT"), this);
  title->setFont(UiStyle::font(9, QFont::Black));
  UiStyle::setTextColor(title, UiStyle::overlaySecondary());
  layout->addWidget(title);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->viewport()->setAutoFillBackground(false);
  content_ = new QWidget;
  list_ = new QVBoxLayout(content_);
  list_->setContentsMargins(0, 0, 4, 0);
  list_->setSpacing(6);
  // This stretch stays the last item: it keeps a short list at the top, and syncInterim() counts
  // on it when placing its row.
  list_->addStretch(1);
  scroll_->setWidget(content_);
  content_->setAutoFillBackground(false);  // the scroll area turns it on
  layout->addWidget(scroll_, 1);

  connect(&state_, &AppState::linesChanged, this, &TranscriptPane::syncLines);
  connect(&state_, &AppState::interimChanged, this, &TranscriptPane::syncInterim);
  connect(&state_, &AppState::interimChannelChanged, this, &TranscriptPane::syncInterim);
  connect(&state_, &AppState::transcriptVersionChanged, this, [this] {
    if (state_.lines().isEmpty()) return;
    // After the new bubble has been laid out, and again while the list settles.
    scrollPending_ = true;
    // Restarts the 150 ms: a second change 100 ms after the first keeps the list following until
    // 250 ms.
    settle_->start();
    QTimer::singleShot(0, this, &TranscriptPane::scrollToLast);
  });
  settle_->setSingleShot(true);
  settle_->setInterval(150);
  connect(settle_, &QTimer::timeout, this, [this] { scrollPending_ = false; });
  // Wrapped text can change the content height after the first scroll. Once the pending time is
  // over, range changes leave the reader's position alone.
  connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
    if (scrollPending_) scrollToLast();
  });
  // The state may already hold lines and interim text, for which no signal will come.
  syncLines();
  syncInterim();
}

QWidget* TranscriptPane::makeRow(BubbleView* bubble, bool right) {
  auto* row = new QWidget(content_);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  // At least 40 free on the side away from the speaker.
  if (right) h->addSpacerItem(new QSpacerItem(farSideSpace, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));
  // The row becomes the bubble's parent, which is what BubbleView::row() returns.
  bubble->setParent(row);
  h->addWidget(bubble);
  if (!right) h->addSpacerItem(new QSpacerItem(farSideSpace, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));
  return row;
}

void TranscriptPane::syncLines() {
  const QList<TranscriptLine> shown = visibleLines(state_.lines());
  QList<QUuid> order;
  order.reserve(shown.size());
  QHash<QUuid, BubbleView*> kept;
  for (const TranscriptLine& line : shown) {
    order.append(line.id);
    // Taken out of the old map, so whatever is left there after the loop belongs to lines no
    // longer shown. This relies on line ids being distinct.
    BubbleView* bubble = bubbles_.take(line.id);
    const bool right = BubbleView::onRight(BubbleView::kindOf(line));
    // The spacer's side is fixed when the row is made, so a bubble changing sides needs a new row.
    if (bubble && BubbleView::onRight(bubble->kind()) != right) {
      delete bubble->row();
      bubble = nullptr;
    }
    if (!bubble) {
      bubble = new BubbleView;
      bubble->setLine(line);
      makeRow(bubble, right);
    } else {
      bubble->setLine(line);
    }
    kept.insert(line.id, bubble);
  }
  // Lines that left the window, or a cleared transcript.
  for (BubbleView* gone : std::as_const(bubbles_)) delete gone->row();
  bubbles_ = kept;
  if (order != order_) {
    // Re-place the rows in order, before the interim row and the closing stretch.
    for (const QUuid& id : order) list_->removeWidget(bubbles_[id]->row());
    int at = 0;
    for (const QUuid& id : order) {
      QWidget* row = bubbles_[id]->row();
      list_->insertWidget(at++, row);
      row->show();
    }
    order_ = order;
  }
}

void TranscriptPane::syncInterim() {
  const QString& text = state_.interim();
  if (text.isEmpty()) {
    // Hidden rather than deleted, so the next interim text on the same side reuses it.
    if (interimRow_) interimRow_->hide();
    return;
  }
  const bool right = state_.interimChannel() == 0;
  if (interimRow_ && interimRight_ != right) {
    delete interimRow_;
    interimRow_ = nullptr;
    // The bubble was deleted along with its row.
    interim_ = nullptr;
  }
  if (!interimRow_) {
    interim_ = new BubbleView;
    interimRow_ = makeRow(interim_, right);
    interimRight_ = right;
    // With three lines and the stretch, count() is 4 and the row goes in at index 3, just above
    // the stretch.
    list_->insertWidget(list_->count() - 1, interimRow_);
  }
  interim_->setInterim(state_.interimChannel(), text);
  interimRow_->show();
}

void TranscriptPane::scrollToLast() {
  // The transcript may have been cleared between the queued call and now.
  if (order_.isEmpty()) return;
  // Applies pending layout changes first; otherwise the row's geometry could be out of date.
  content_->layout()->activate();
  QWidget* row = bubbles_.value(order_.last())->row();
  // The last line's bottom edge at the bottom of the visible area.
  const int bottom = row->geometry().bottom() + 1;
  QScrollBar* bar = scroll_->verticalScrollBar();
  bar->setValue(std::clamp(bottom - scroll_->viewport()->height(), bar->minimum(), bar->maximum()));
}

QList<BubbleView*> TranscriptPane::bubbles() const {
  QList<BubbleView*> out;
  for (const QUuid& id : order_) out.append(bubbles_.value(id));
  return out;
}

BubbleView* TranscriptPane::interimBubble() const {
  // isHidden() looks at the row's own flag, so the answer holds even while the pane itself is not
  // on screen.
  return interimRow_ && !interimRow_->isHidden() ? interim_ : nullptr;
}

#include "moc_TranscriptPane.cpp"
