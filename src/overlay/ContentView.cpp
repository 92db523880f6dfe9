/*
 * Builds the overlay's content: a two-row header, the transcript and brain panes side by side
 * below it, and the steer box at the bottom. AppState signals lead to the sync methods, which read
 * the state afresh and rewrite the header's widgets. What the user picks or clicks goes the other
 * way, through callbacks_, and a choice of microphone or persona shows once the state reports it.
 * The sensitivity is the exception: the view holds its own value, read once through a callback at
 * construction. The header's widgets must all exist before followState runs, because it connects
 * them and fills them at once.
 */
#include "overlay/ContentView.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/AppState.h"
#include "overlay/BrainPane.h"
#include "overlay/Meters.h"
#include "overlay/OverlayWidgets.h"
#include "overlay/SteerBox.h"
#include "overlay/TranscriptPane.h"
#include "ui/UiStyle.h"

namespace {

// Upper limit for both the microphone picker and the persona button; syncPersonas also derives the
// room for the persona's name from it.
constexpr int kChipMaxWidth = 220;
// A device or persona name longer than this in a menu or a list is cut in the middle; the whole
// name is its help text.
constexpr int kMenuNameWidth = 280;
// Narrower than the picker's limit of 220, since the style sheet keeps 14 pixels free on the right
// for the arrow: 190 + 14 = 204 still fits.
constexpr int kPickerNameWidth = 190;

// Green while everything works; orange while a problem stops the product (no usable key, no
// speech model, no microphone ...), with the problems as its help text.
class StatusDot : public QWidget {
 public:
  // Holds a reference to the state, which must outlive the dot. The signal reports later changes
  // only, so follow() is also called once here for the problems that already exist.
  StatusDot(const AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setFixedSize(7, 7);
    connect(&state_, &AppState::problemsChanged, this, &StatusDot::follow);
    follow();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The colour is not stored but read from the state at each paint, so it can't get out of step
    // with the problem list.
    p.setBrush(state_.problems().isEmpty() ? UiStyle::green : UiStyle::orange);
    p.drawEllipse(rect());
  }

 private:
  // Refreshes the help text and schedules a repaint, in which paintEvent picks the colour. An
  // empty list gives an empty tool tip, so a green dot shows none.
  void follow() {
    const QStringList problems = state_.problems();
    // Converted from plain text so that a "<" or "&" in a problem reads as typed; the newlines
    // that join the problems become line breaks.
    setToolTip(problems.isEmpty() ? QString()
                                  : Qt::convertFromPlainText(problems.join(QLatin1Char('\n')), Qt::WhiteSpaceNormal));
    update();
  }

  const AppState& state_;
};

// A one-pixel line. The orientation fixes its thickness alone; its length comes from the layout it
// is placed in.
class Divider : public QWidget {
 public:
  Divider(Qt::Orientation orientation, const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {
    if (orientation == Qt::Horizontal)
      setFixedHeight(1);
    else
      setFixedWidth(1);
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color_); }

 private:
  QColor color_;
};

// Makes a flat button that refuses keyboard focus, so that a click on it leaves the focus where it
// was, for example in a text field.
QToolButton* iconButton(const QString& icon, int pixels, const QColor& color, const QString& tip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(UiStyle::icon(icon, pixels, color));
  b->setIconSize(QSize(pixels, pixels));
  b->setToolTip(tip);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

// Set on ContentView, from where it also reaches the widgets inside it. "#persona" matches the
// object name given in buildPersonaMenu, so the two must change together. The transparent handle
// of a disabled scroll bar is what makes PlaneView's bar vanish while there is nothing to scroll:
// the bar keeps its width and is merely disabled.
const char* kHeaderStyle =
    "QToolButton { border: none; background: transparent; padding: 2px; color: rgba(255,255,255,235); }"
    "QToolButton:hover { background: rgba(255,255,255,25); border-radius: 5px; }"
    "QToolButton#persona { background: rgba(255,255,255,15); border-radius: 8px; padding: 3px 8px; }"
    "QToolButton#persona:hover { background: rgba(255,255,255,30); }"
    "QToolButton#persona::menu-indicator { image: none; width: 0px; }"
    "QComboBox { background: transparent; border: none; color: rgba(255,255,255,235); padding: 0px 14px 0px 0px; }"
    "QComboBox::drop-down { border: none; width: 12px; subcontrol-origin: padding; subcontrol-position: center right; }"
    "QComboBox::down-arrow { image: url(:/icons/chevron-down.svg); width: 8px; height: 8px; }"
    "QComboBox QAbstractItemView { background: #2C2C2E; color: white; border: 1px solid rgba(255,255,255,40);"
    " selection-background-color: #0A84FF; outline: none; }"
    // Menus and the text fields' own menus, dark like the overlay.
    "QMenu { background: #2C2C2E; color: rgba(255,255,255,235); border: 1px solid rgba(255,255,255,40);"
    " padding: 4px 0px; }"
    "QMenu::item { padding: 4px 20px 4px 24px; background: transparent; }"
    "QMenu::item:selected { background: #0A84FF; color: white; }"
    "QMenu::item:disabled { color: rgba(255,255,255,90); }"
    "QMenu::separator { height: 1px; background: rgba(255,255,255,40); margin: 4px 8px; }"
    "QMenu::icon { padding-left: 6px; }"
    "QScrollArea { background: transparent; border: none; }"
    "QScrollArea > QWidget#qt_scrollarea_viewport { background: transparent; }"
    "QLineEdit { background: transparent; border: none; color: rgba(255,255,255,235);"
    " selection-background-color: rgba(10,132,255,180); }"
    "QScrollBar:vertical { background: transparent; width: 6px; margin: 0px; }"
    "QScrollBar::handle:vertical { background: rgba(255,255,255,60); border-radius: 3px; min-height: 24px; }"
    "QScrollBar::handle:vertical:hover { background: rgba(255,255,255,100); }"
    "QScrollBar::handle:vertical:disabled { background: transparent; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }";

}  // namespace

// Both arguments are kept for the view's lifetime, the state by reference. The callbacks are moved
// into the member, so the body must use callbacks_ and not the emptied parameter.
ContentView::ContentView(AppState& state, Callbacks callbacks, QWidget* parent)
    : QWidget(parent), state_(state), callbacks_(std::move(callbacks)) {
  // Must come before buildHeader, because buildLevels hands this value to the sensitivity control
  // as its starting position. Without the callback the view starts at "medium".
  vadSensitivity_ = callbacks_.storedSensitivity ? callbacks_.storedSensitivity() : QStringLiteral("medium");
  setMinimumSize(minimumWidth, minimumHeight);
  setStyleSheet(QString::fromLatin1(kHeaderStyle));
  // Gives text drawn with palette colours the overlay's light tone, for widgets whose colour the
  // style sheet above does not set.
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, UiStyle::overlayPrimary());
  pal.setColor(QPalette::Text, UiStyle::overlayPrimary());
  pal.setColor(QPalette::ButtonText, UiStyle::overlayPrimary());
  setPalette(pal);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(12, 12, 12, 12);
  root->setSpacing(8);
  root->addWidget(buildHeader());
  root->addWidget(new Divider(Qt::Horizontal, QColor(255, 255, 255, 40), this));

  auto* middle = new QHBoxLayout;
  middle->setSpacing(10);
  transcript_ = new TranscriptPane(state_, this);
  brain_ = new BrainPane(state_, this);
  // The two columns share the row's width equally, whatever their content.
  transcript_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  brain_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
  middle->addWidget(transcript_, 1);
  middle->addWidget(new Divider(Qt::Vertical, QColor(255, 255, 255, 50), this));
  middle->addWidget(brain_, 1);
  // The middle row is the one item with a stretch, so it takes the spare height when the window
  // grows, while the header and the steer box keep theirs.
  root->addLayout(middle, 1);

  steer_ = new SteerBox(callbacks_.onSteer, this);
  root->addWidget(steer_);
}

// Creates both header rows and then links them to the state. row1_ has to be made before the
// helpers are called, since they use it as the parent of the widgets they create.
QWidget* ContentView::buildHeader() {
  auto* header = new QWidget(this);
  auto* rows = new QVBoxLayout(header);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(7);

  // Row 1: where things stand on the left, the controls on the right.
  row1_ = new QWidget(header);
  auto* row1 = new QHBoxLayout(row1_);
  row1->setContentsMargins(0, 0, 0, 0);
  row1->setSpacing(8);
  addStatus(row1);
  row1->addStretch(1);
  row1->addWidget(buildMicPicker());
  row1->addWidget(buildPersonaMenu());
  addActionButtons(row1);
  rows->addWidget(row1_);

  // Row 2: the meters and the sensitivity.
  rows->addLayout(buildLevels(header));

  // Last on purpose: it runs the sync methods straight away, and these dereference the meters, the
  // picker, the persona button and menu, and the update button built above.
  followState();
  return header;
}

// Adds the dot, the title, the busy spinner and the pass-through badge. The spinner and the badge
// take their visibility from the state here, because followState connects their signals without a
// first sync.
void ContentView::addStatus(QHBoxLayout* row) {
  row->addWidget(new StatusDot(state_, row1_));
  auto* title = new QLabel(tr("Quillmere"), row1_);
  title->setFont(UiStyle::font(13, QFont::Bold));
  UiStyle::setTextColor(title, UiStyle::overlayPrimary());
  row->addWidget(title);
  spinner_ = new Spinner(10, row1_);
  spinner_->setVisible(state_.brainBusy());
  row->addWidget(spinner_);
  badge_ = new IconLabel(QStringLiteral("pass-through"), tr("pass-through"), UiStyle::font(9, QFont::DemiBold),
                         UiStyle::orange, row1_);
  badge_->setVisible(state_.clickThrough());
  row->addWidget(badge_);
}

// Builds the chip with the device list. The picker stays empty until syncMics fills it, storing
// each device's id as item data and its full name as the item's tool tip.
QWidget* ContentView::buildMicPicker() {
  auto* micChip = new RoundedFrame(QColor(255, 255, 255, 15), 8, row1_);
  auto* micLayout = new QHBoxLayout(micChip);
  micLayout->setContentsMargins(8, 4, 8, 4);
  micLayout->setSpacing(6);
  auto* micIcon = new QLabel(micChip);
  micIcon->setPixmap(UiStyle::iconPixmap(QStringLiteral("mic"), 10, UiStyle::overlaySecondary(), devicePixelRatioF()));
  micLayout->addWidget(micIcon);
  micPicker_ = new QComboBox(micChip);
  micPicker_->setFont(UiStyle::font(11));
  micPicker_->setMaximumWidth(kChipMaxWidth);
  micPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  micPicker_->setMinimumContentsLength(4);
  micPicker_->setFocusPolicy(Qt::NoFocus);
  micLayout->addWidget(micPicker_);
  // Only the user's own choice leaves the view; refilling the list never does.
  connect(micPicker_, &QComboBox::activated, this, [this](int index) {
    // The id is taken from the item data and not from the visible text, which may have been
    // shortened. An empty id is not passed on.
    const QString id = micPicker_->itemData(index).toString();
    if (!id.isEmpty() && callbacks_.onPickMic) callbacks_.onPickMic(id);
    // Qt has already moved the picker to the clicked entry; this sets it back to what the state
    // holds. If the choice was not stored, the old device shows again, and if it is stored later,
    // selectedMicIDChanged brings the picker up to date.
    syncMics();  // the picker shows the choice once the application has stored it
  });
  return micChip;
}

// Makes the button and an empty menu; syncPersonas supplies the button's text and the entries. A
// single click opens the menu, as the button has no action of its own.
QWidget* ContentView::buildPersonaMenu() {
  personaButton_ = new QToolButton(row1_);
  personaButton_->setObjectName(QStringLiteral("persona"));
  personaButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  personaButton_->setPopupMode(QToolButton::InstantPopup);
  personaButton_->setIcon(UiStyle::icon(QStringLiteral("person"), 10, UiStyle::overlayPrimary()));
  personaButton_->setIconSize(QSize(10, 10));
  personaButton_->setFont(UiStyle::font(11));
  personaButton_->setMaximumWidth(kChipMaxWidth);
  personaButton_->setFocusPolicy(Qt::NoFocus);
  personaMenu_ = new QMenu(personaButton_);
  // Menus hide the tool tips of their entries by default; without this the full name of a
  // shortened persona could not be read.
  personaMenu_->setToolTipsVisible(true);
  personaButton_->setMenu(personaMenu_);
  return personaButton_;
}

// Adds the new-session, settings and update buttons. A click whose callback is not set does
// nothing.
void ContentView::addActionButtons(QHBoxLayout* row) {
  newSessionButton_ = iconButton(QStringLiteral("new-session"), 12, UiStyle::overlaySecondary(),
                                 tr("New session \u2014 clear transcript, summary, highlights, advice"), row1_);
  connect(newSessionButton_, &QToolButton::clicked, this, &ContentView::askNewSession);
  row->addWidget(newSessionButton_);
  settingsButton_ = iconButton(QStringLiteral("gear"), 12, UiStyle::overlaySecondary(), tr("Settings"), row1_);
  connect(settingsButton_, &QToolButton::clicked, this, [this] {
    if (callbacks_.onOpenSettings) callbacks_.onOpenSettings();
  });
  row->addWidget(settingsButton_);
  // Made without a help text: syncUpdate writes it, together with the version, when it shows the
  // button.
  updateButton_ = iconButton(QStringLiteral("update"), 13, UiStyle::green, QString(), row1_);
  connect(updateButton_, &QToolButton::clicked, this, [this] {
    if (callbacks_.onCheckForUpdates) callbacks_.onCheckForUpdates();
  });
  row->addWidget(updateButton_);
}

// Builds the second row: the two meters stacked and stretching, the sensitivity control beside
// them at its own width.
QHBoxLayout* ContentView::buildLevels(QWidget* header) {
  auto* row2 = new QHBoxLayout;
  row2->setSpacing(8);
  auto* meters = new QVBoxLayout;
  meters->setSpacing(4);
  // Index 0 is the microphone and index 1 the system sound. syncMeters reads the levels and gates
  // with the same indices, so the order must match the state's.
  meters_[0] = new MeterView(QStringLiteral("Outgoing \u00B7 You (mic)"), UiStyle::green, header);
  meters_[1] = new MeterView(QStringLiteral("Incoming \u00B7 Them (system)"), UiStyle::cyan, header);
  meters->addWidget(meters_[0]);
  meters->addWidget(meters_[1]);
  row2->addLayout(meters, 1);
  // The new value is stored before the callback runs, so the view already holds it if the callback
  // leads back here.
  sensitivity_ = new SensitivityControl(vadSensitivity_, [this](const QString& value) {
    vadSensitivity_ = value;
    if (callbacks_.onSensitivity) callbacks_.onSensitivity(value);
  }, header);
  row2->addWidget(sensitivity_, 0, Qt::AlignVCenter);
  return row2;
}

// Connects each state signal to the part of the header that shows it. Signals report changes only,
// so the four sync calls at the end supply the first values. Two signals may share one method, as
// micsChanged and selectedMicIDChanged do, because each method rebuilds its result from the whole
// state and not from what changed.
void ContentView::followState() {
  connect(&state_, &AppState::rmsChanged, this, &ContentView::syncMeters);
  connect(&state_, &AppState::vadGatesChanged, this, &ContentView::syncMeters);
  connect(&state_, &AppState::brainBusyChanged, this, [this] { spinner_->setVisible(state_.brainBusy()); });
  connect(&state_, &AppState::clickThroughChanged, this, [this] { badge_->setVisible(state_.clickThrough()); });
  connect(&state_, &AppState::updateAvailableChanged, this, &ContentView::syncUpdate);
  connect(&state_, &AppState::micsChanged, this, &ContentView::syncMics);
  connect(&state_, &AppState::selectedMicIDChanged, this, &ContentView::syncMics);
  connect(&state_, &AppState::personasChanged, this, &ContentView::syncPersonas);
  connect(&state_, &AppState::activePersonaChanged, this, &ContentView::syncPersonas);
  syncMeters();
  syncMics();
  syncPersonas();
  syncUpdate();
}

// Runs when either the levels or the gates change and passes both on, so that a meter is given its
// level together with the gate that belongs to it.
void ContentView::syncMeters() {
  for (int i = 0; i < 2; ++i) meters_[i]->setValues(state_.rms().value(i), state_.vadGates().value(i));
}

// Brings the picker in line with the state in two steps: the list is refilled if the devices
// differ, then the current entry, which may change without the list, is set in any case.
void ContentView::syncMics() {
  // Keeps the picker's signals quiet until this method returns, as clearing, filling and selecting
  // would each announce a new current entry.
  const QSignalBlocker block(micPicker_);
  const QList<AudioInputDevice>& mics = state_.mics();
  // Compares the count, then id and full name in order. The name is read from the tool tip because
  // the visible text may be shortened. Comparing ids alone would miss a device that was renamed,
  // and a changed order counts as a difference too.
  bool same = micPicker_->count() == mics.size();
  for (qsizetype i = 0; same && i < mics.size(); ++i) {
    same = micPicker_->itemData(int(i)).toString() == mics[i].id &&
           micPicker_->itemData(int(i), Qt::ToolTipRole).toString() == mics[i].name;
  }
  // An unchanged list is left alone, so a mere change of selection does not empty and rebuild the
  // entries.
  if (!same) {
    micPicker_->clear();
    const QFontMetrics fm(micPicker_->font());
    for (const AudioInputDevice& mic : mics) {
      micPicker_->addItem(fm.elidedText(mic.name, Qt::ElideMiddle, kPickerNameWidth), mic.id);
      micPicker_->setItemData(micPicker_->count() - 1, mic.name, Qt::ToolTipRole);
    }
  }
  // Stays -1 when no device is selected, and findData also gives -1 when the selected id is not in
  // the list, such as after unplugging. The picker then shows no entry instead of a wrong one.
  int current = -1;
  if (const std::optional<QString>& selected = state_.selectedMicID()) current = micPicker_->findData(*selected);
  micPicker_->setCurrentIndex(current);
  // The whole name of the chosen device (shown as plain text).
  micPicker_->setToolTip(current < 0 ? QString()
                                     : Qt::convertFromPlainText(micPicker_->itemData(current, Qt::ToolTipRole).toString(),
                                                                Qt::WhiteSpaceNormal));
}

// Rewrites the button and rebuilds the menu from the state. With no active persona the button
// shows the word "persona", and no entry gets a checkmark unless its name is empty too.
void ContentView::syncPersonas() {
  const QString active = state_.activePersona();
  const QString label = active.isEmpty() ? QStringLiteral("persona") : active;
  const QFontMetrics fm(personaButton_->font());
  // Room for the icon, the gap and the chip's padding inside the chip's 220.
  // The leading blank is the gap between the icon and the name.
  const QString shown = fm.elidedText(label, Qt::ElideMiddle, kChipMaxWidth - 40);
  // The name is shortened first and passed through literalMnemonic afterwards, so the width is
  // measured on the name itself.
  personaButton_->setText(QLatin1Char(' ') + UiStyle::literalMnemonic(shown));
  const QString help = tr("Active persona \u2014 applies on the next brain update");
  // A name that fits, within 220 - 40 = 180 pixels, needs just the explanation. A shortened one
  // puts the full name in a paragraph above it; both are converted, since one tool tip can't mix
  // plain and rich text.
  personaButton_->setToolTip(shown == label ? help
                                            : Qt::convertFromPlainText(label, Qt::WhiteSpaceNormal) +
                                                  Qt::convertFromPlainText(help, Qt::WhiteSpaceNormal));
  // Clearing also deletes the actions the menu owns and their connections with them, so repeated
  // syncs leave no second handler behind.
  personaMenu_->clear();
  const QFontMetrics menuFm(personaMenu_->font());
  for (const QString& name : state_.personas()) {
    const QString item = menuFm.elidedText(name, Qt::ElideMiddle, kMenuNameWidth);
    QAction* action = personaMenu_->addAction(UiStyle::literalMnemonic(item));
    if (item != name) action->setToolTip(Qt::convertFromPlainText(name, Qt::WhiteSpaceNormal));
    if (name == active) action->setIcon(UiStyle::icon(QStringLiteral("checkmark"), 12, UiStyle::overlayPrimary()));
    // The name is captured by value: the handler runs long after the loop, when the list it came
    // from may have been replaced.
    connect(action, &QAction::triggered, this, [this, name] {
      if (callbacks_.onPickPersona) callbacks_.onPickPersona(name);
    });
  }
  // Added after the loop and outside any condition, so the way to the persona settings is there
  // even when the list is empty.
  personaMenu_->addSeparator();
  QAction* manage = personaMenu_->addAction(tr("Manage personas\u2026"));
  connect(manage, &QAction::triggered, this, [this] {
    if (callbacks_.onOpenPersonas) callbacks_.onOpenPersonas();
  });
}

// Shows the button exactly while the state holds a version. Without one the old help text may
// stay, as the hidden button can't display it.
void ContentView::syncUpdate() {
  const std::optional<QString>& version = state_.updateAvailable();
  updateButton_->setVisible(version.has_value());
  if (version) {
    // This build only opens the download page; it installs nothing itself.
    // The version comes from the update feed: shown as plain text.
    updateButton_->setToolTip(
        Qt::convertFromPlainText(tr("Update to ") + *version + tr(" \u2014 opens the download page"), Qt::WhiteSpaceNormal));
  }
}

// Asks before anything is cleared. The box is opened without waiting, so the method returns at
// once and the answer arrives through the two connections below; confirmation_ marks that a box is
// open.
void ContentView::askNewSession() {
  // A second click brings the open question to the front instead of stacking another one on it.
  if (confirmation_) {
    confirmation_->raise();
    return;
  }
  auto* box = new QMessageBox(this);
  // Nobody else deletes the box, so it goes when it is closed; the finished handler resets
  // confirmation_, which would otherwise keep referring to it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box->setWindowTitle(QStringLiteral("Quillmere"));
  // Our own icon: without a desktop icon theme the standard question mark is a dated bitmap.
  box->setIconPixmap(UiStyle::iconPixmap(QStringLiteral("new-session"), 32, UiStyle::orange));
  box->setTextFormat(Qt::PlainText);
  box->setText(tr("Start a new session?"));
  box->setInformativeText(tr("Transcript, summary, highlights and advice will be cleared. The persona stays active."));
  QPushButton* clear = box->addButton(tr("Clear everything"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
  cancel->setIcon(QIcon());
  clear->setIcon(QIcon());
  // Escape and closing the window count as Cancel, and so does Enter through the default button:
  // clearing takes a deliberate choice of the other button.
  box->setEscapeButton(cancel);
  box->setDefaultButton(cancel);
  // Wide enough that the explanation reads in two lines rather than a narrow column.
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
    grid->addItem(new QSpacerItem(380, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
  confirmation_ = box;
  // Compares the button itself and not a result code, because custom buttons have no standard one.
  // Any other answer leaves the session untouched.
  connect(box, &QMessageBox::buttonClicked, this, [this, clear](QAbstractButton* button) {
    if (button == clear && callbacks_.onNewSession) callbacks_.onNewSession();
  });
  connect(box, &QDialog::finished, this, [this] { confirmation_ = nullptr; });
  box->open();
}

// Lists the first row's widgets from left to right. The stretch has no widget and is skipped.
// isHidden() looks at explicit hiding, so the answer is also right before the window has been
// shown, when isVisible() would be false for every item.
QList<QWidget*> ContentView::headerRowItems() const {
  QList<QWidget*> out;
  QLayout* layout = row1_->layout();
  for (int i = 0; i < layout->count(); ++i) {
    QWidget* w = layout->itemAt(i)->widget();
    if (w && !w->isHidden()) out.append(w);
  }
  return out;
}

void ContentView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Moved in by half a pixel so that the one-pixel outline falls on whole pixels: at a width of
  // 100 it runs from 0.5 to 99.5 and covers 0 to 100. The outline's radius of 15.5 is the fill's
  // 16 less the same half.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // Both must hold: the window has an alpha channel and the "composited" property is true. A
  // property that was not set reads as false, which leads to the opaque surface.
  const bool translucent = window()->testAttribute(Qt::WA_TranslucentBackground) && property("composited").toBool();
  if (translucent) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 16, 16);
    p.fillPath(path, UiStyle::withOpacity(UiStyle::overlaySurface, 0.86));
    p.setPen(QPen(QColor(255, 255, 255, int(0.08 * 255)), 1.0));
    p.drawRoundedRect(r, 15.5, 15.5);
  } else {
    // Without a compositor translucent pixels show black: an opaque, square surface.
    p.fillRect(rect(), UiStyle::overlaySurface);
    p.setPen(QPen(QColor(255, 255, 255, int(0.12 * 255)), 1.0));
    p.drawRect(r);
  }
}

#include "moc_ContentView.cpp"
