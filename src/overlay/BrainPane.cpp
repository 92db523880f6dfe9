#include "overlay/BrainPane.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <functional>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include "overlay/RichText.h"
#include "overlay/TextBlock.h"
#include "ui/UiStyle.h"

namespace {
// The highest a panel other than SUMMARY asks to be; SUMMARY takes the height left over.
constexpr int kCappedPlaneHeight = 150;

class Dot : public QWidget {
 public:
  explicit Dot(QWidget* parent) : QWidget(parent) {
    setFixedSize(11, 11);  // 5 × 5 with 3 on every side
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(UiStyle::orange);
    p.drawEllipse(QRectF(3, 3, 5, 5));
  }
};
}  // namespace

// ---- PlaneView ----

PlaneView::PlaneView(bool capHeight, QWidget* parent) : QScrollArea(parent), capHeight_(capHeight) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The bar's room is kept always (it is narrow and transparent) and its handle shows only when
  // there is something to scroll: a bar that came and went would change the text's width, and a
  // long answer would be laid out twice, once at each width.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QScrollBar* bar = verticalScrollBar();
  bar->setEnabled(false);
  connect(bar, &QScrollBar::rangeChanged, bar, [bar](int min, int max) { bar->setEnabled(max > min); });
  viewport()->setAutoFillBackground(false);
  view_ = new RichTextView;
  setWidget(view_);
  view_->installEventFilter(this);
  view_->setAutoFillBackground(false);  // the scroll area turns it on
  setSizePolicy(QSizePolicy::Ignored, capHeight ? QSizePolicy::Preferred : QSizePolicy::Expanding);
  dot_ = new Dot(this);
  dot_->hide();
}

QStringView PlaneView::text() const { return view_->text(); }

bool PlaneView::isPrefixOf(const QString& whole) const {
  const QString& shown = view_->whole();
  return !whole.isEmpty() && shown.constData() == whole.constData() && shown.size() == whole.size();
}

void PlaneView::setContent(const QString& text, bool dimmed, const QString& whole) {
  // The view holds the whole answer and shows a beginning of it: a long answer being revealed
  // is neither copied nor compared.
  const bool grew = text.size() <= whole.size() ? view_->setText(whole, text.size()) : view_->setText(text);
  view_->setDimmed(dimmed);
  if (dimmed != dimmed_) {
    dimmed_ = dimmed;
    dot_->setVisible(dimmed);
    dot_->raise();
  }
  if (grew && capHeight_) updateGeometry();
}

QSize PlaneView::sizeHint() const {
  const int w = viewport()->width() > 10 ? viewport()->width() : 300;
  int h = view_->heightForWidth(w);
  if (h < 0) h = view_->sizeHint().height();
  if (capHeight_) h = std::min(h, kCappedPlaneHeight);
  return QSize(w, std::max(h, 16));
}

void PlaneView::resizeEvent(QResizeEvent* event) {
  // The viewport's new size (this handler receives the viewport's resizes): a long text keeps
  // only what can be laid out again at once before the scroll area lays it out at the new width.
  if (event->size() == viewport()->size()) view_->prepareWidth(event->size().width());
  QScrollArea::resizeEvent(event);
  dot_->move(width() - dot_->width(), 0);
  // A capped plane asks for the height of its text at the width it has: at another width (a
  // plane beside it came or went, the window was resized) it asks again, so that its height
  // follows its text and not a width it once had.
  if (capHeight_ && event->oldSize().width() != event->size().width()) updateGeometry();
}

bool PlaneView::eventFilter(QObject* watched, QEvent* event) {
  // The text's height changed (a long one grows as its rendering catches up).
  if (watched == view_ && event->type() == QEvent::LayoutRequest && capHeight_) updateGeometry();
  return QScrollArea::eventFilter(watched, event);
}

// ---- PanelView ----

PanelView::PanelView(const QString& title, const QString& icon, const QColor& tint, bool flexible, QWidget* parent)
    : RoundedFrame(UiStyle::withOpacity(tint, 0.08), 10, parent), title_(title) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(4);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  titleRow->addWidget(new IconLabel(icon, title, UiStyle::font(9, QFont::Black), tint, this));
  updating_ = new IconLabel(QStringLiteral("updating"), tr("updating"), UiStyle::font(8, QFont::DemiBold),
                            UiStyle::overlaySecondary(), this);
  updating_->hide();
  titleRow->addWidget(updating_);
  titleRow->addStretch(1);
  layout->addLayout(titleRow);

  placeholder_ = new TextBlock(this);
  placeholder_->setTextFont(UiStyle::font(12));
  placeholder_->setTextColor(UiStyle::overlaySecondary());
  layout->addWidget(placeholder_);

  planes_ = new QHBoxLayout;
  planes_->setSpacing(6);
  planes_->setContentsMargins(0, 0, 0, 0);
  for (auto& plane : plane_) {
    plane = new PlaneView(!flexible, this);
    park(plane);
  }
  layout->addLayout(planes_, 1);
  if (flexible) {
    layout->addStretch(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  } else {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  }
}

void PanelView::setBuffer(const PanelBuffer& buffer, const QString& placeholder) {
  updating_->setVisible(!buffer.incomingFull.isEmpty());
  const bool placeholderShown = buffer.incomingFull.isEmpty() && buffer.stable.isEmpty();
  placeholder_->setVisible(placeholderShown);
  if (placeholderShown) {
    if (placeholder_->text() != placeholder) placeholder_->setPlainText(placeholder);
    for (PlaneView* plane : plane_) park(plane);
    return;
  }
  // What the content shows, left to right: (text, dimmed, the whole it is a beginning of).
  struct Shown {
    QString text;
    bool dimmed;
    QString whole;
  };
  const Shown stable{buffer.stable, false, buffer.stable};
  const Shown growing{buffer.incomingShown, true, buffer.incomingFull};
  QList<Shown> wanted;
  if (buffer.incomingFull.isEmpty()) {
    wanted = {stable};
  } else if (buffer.stable.isEmpty()) {
    wanted = {growing};
  } else if (buffer.stableOnLeft) {
    wanted = {stable, growing};
  } else {
    wanted = {growing, stable};
  }
  // Whether a plane shows the text, or a beginning of it: known from their wholes where they
  // are the same, compared otherwise.
  const auto same = [](const Shown& s, const PlaneView* p) {
    return p->isPrefixOf(s.whole) ? p->text().size() == s.text.size() : p->text() == s.text;
  };
  const auto beginning = [](const Shown& s, const PlaneView* p) {
    return !p->text().isEmpty() &&
           (p->isPrefixOf(s.whole) ? p->text().size() <= s.text.size() : s.text.startsWith(p->text()));
  };
  // Give each text the plane that already shows it, so that it is not rendered again; a growing
  // text keeps the plane it grows in; what is left takes any free plane.
  std::array<PlaneView*, 2> order{nullptr, nullptr};
  std::array<bool, 2> used{false, false};
  auto assign = [&](const std::function<bool(const Shown&, const PlaneView*)>& fits) {
    for (qsizetype i = 0; i < wanted.size(); ++i) {
      for (int k = 0; k < 2 && !order[i]; ++k) {
        if (used[k] || !fits(wanted[i], plane_[k])) continue;
        order[i] = plane_[k];
        used[k] = true;
      }
    }
  };
  assign([&](const Shown& s, const PlaneView* p) { return !s.text.isEmpty() && same(s, p); });
  assign([&](const Shown& s, const PlaneView* p) { return s.dimmed == p->isDimmed() && beginning(s, p); });
  // A reveal that completes: the text stays in the plane it grew in, now at full strength.
  assign([&](const Shown& s, const PlaneView* p) { return beginning(s, p); });
  assign([](const Shown&, const PlaneView*) { return true; });
  // The planes that go leave first, so that no text is laid out for a moment at the width it
  // would have beside them.
  for (int k = 0; k < 2; ++k) {
    if (!used[k]) park(plane_[k]);
  }
  // The planes take their places and widths before their texts change, so that a new text is
  // laid out once, at the width it is shown at (a plane that comes back holds nothing).
  bool cameBack = false;
  for (qsizetype i = 0; i < wanted.size(); ++i) {
    const bool parked = planes_->indexOf(order[i]) < 0;
    if (planes_->indexOf(order[i]) != i) {
      planes_->removeWidget(order[i]);
      planes_->insertWidget(int(i), order[i], 1);
    }
    cameBack = cameBack || parked;
  }
  if (cameBack) layout()->activate();
  for (qsizetype i = 0; i < wanted.size(); ++i) order[i]->setContent(wanted[i].text, wanted[i].dimmed, wanted[i].whole);
}

void PanelView::park(PlaneView* plane) {
  // Out of the row and of no size, but not hidden: hiding and showing a widget visits every
  // widget inside it, and a long answer has thousands. What it showed goes first (a long text a
  // little at a time), so that nothing is laid out again at no width.
  planes_->removeWidget(plane);
  plane->setContent(QString(), false, QString());
  plane->setGeometry(QRect());
}

bool PanelView::isUpdating() const { return !updating_->isHidden(); }
bool PanelView::showsPlaceholder() const { return !placeholder_->isHidden(); }
QString PanelView::placeholderText() const { return placeholder_->text(); }

QList<PlaneView*> PanelView::visiblePlanes() const {
  QList<PlaneView*> out;
  for (int i = 0; i < planes_->count(); ++i) {
    auto* plane = static_cast<PlaneView*>(planes_->itemAt(i)->widget());
    if (plane && !plane->isHidden()) out.append(plane);
  }
  return out;
}

// ---- BrainPane ----

BrainPane::BrainPane(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  summary_ = new PanelView(tr("SUMMARY"), QStringLiteral("summary"), UiStyle::blue, true, this);
  highlights_ = new PanelView(tr("HIGHLIGHTS \u00B7 for you"), QStringLiteral("bolt"), UiStyle::orange, false, this);
  advice_ = new PanelView(tr("ADVICE \u00B7 what to say"), QStringLiteral("bubble"), UiStyle::green, false, this);
  layout->addWidget(summary_, 1);
  layout->addWidget(highlights_);
  layout->addWidget(advice_);

  const QString dash = QStringLiteral("\u2014");
  auto syncSummary = [this] { summary_->setBuffer(state_.summaryPanel(), state_.status()); };
  connect(&state_, &AppState::summaryPanelChanged, this, syncSummary);
  connect(&state_, &AppState::statusChanged, this, syncSummary);
  connect(&state_, &AppState::highlightsPanelChanged, this,
          [this, dash] { highlights_->setBuffer(state_.highlightsPanel(), dash); });
  connect(&state_, &AppState::advicePanelChanged, this,
          [this, dash] { advice_->setBuffer(state_.advicePanel(), dash); });
  syncSummary();
  highlights_->setBuffer(state_.highlightsPanel(), dash);
  advice_->setBuffer(state_.advicePanel(), dash);
}

#include "moc_BrainPane.cpp"
