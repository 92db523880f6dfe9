/*
 * Lays out the settings window as one scrolling column of sections and keeps it in step with the
 * settings model and the key store. Each build method creates its section's widgets and connects
 * them; the matching show method rereads the current state and updates those widgets whenever a
 * signal reports a change. User actions go the other way, through the model's setters and
 * callbacks, and results come back as signals. The build methods must run before the show methods,
 * which use the widget pointers without checking them.
 */
#include "settings/SettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>
#include <QVBoxLayout>

#include "brain/ApiKeyStore.h"
#include "core/BuildSettings.h"
#include "core/Log.h"
#include "settings/AddKeyModel.h"
#include "settings/AddKeyView.h"
#include "settings/KeyRowView.h"
#include "settings/PermissionRowView.h"
#include "settings/SettingsModel.h"
#include "ui/UiStyle.h"

using UiStyle::Tint;

namespace {

// Notes wrap because the window's width is fixed and most of them are longer than one line.
QLabel* secondaryNote(const QString& text, QWidget* parent) {
  QLabel* l = UiStyle::label(text, 10, QFont::Normal, parent);
  l->setWordWrap(true);
  UiStyle::setTextColor(l, UiStyle::color(Tint::secondary));
  return l;
}

// Installs the layout on the widget. The margins are zero so that every section lines up with the
// edges of the outer column.
QVBoxLayout* section(QWidget* widget, int spacing = 6) {
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  return column;
}

}  // namespace

// The three stored choices are read in the initializer list because the build methods seed their
// widgets from them. The sections start out as children of the view and move to the scrolled
// content when they are added to its column.
SettingsView::SettingsView(SettingsModel& model, ApiKeyStore& keys, QWidget* parent)
    : QWidget(parent),
      model_(model),
      keys_(keys),
      addKey_(new AddKeyModel(this)),
      usageReporting_(SettingsModel::storedUsageReporting()),
      debugLogging_(SettingsModel::storedDebugLogging()),
      whisperModel_(SettingsModel::storedWhisperModel()) {
  setWindowTitle(windowTitleText());
  setFixedSize(windowSize());

  // The column scrolls when many keys make it taller than the window.
  QVBoxLayout* column = UiStyle::scrollingColumn(this, 16, 12);
  QWidget* content = column->parentWidget();
  column->addWidget(UiStyle::label(QStringLiteral("Settings"), 15, QFont::Bold, content));
  column->addWidget(buildPermissions());
  column->addWidget(UiStyle::divider(content));
  column->addWidget(buildKeys());
  column->addWidget(new AddKeyView(*addKey_, keys_, content));
  column->addWidget(UiStyle::divider(content));
  column->addWidget(buildModelPicker());
  column->addWidget(UiStyle::divider(content));
  column->addWidget(buildSwitches());
  column->addWidget(UiStyle::divider(content));
  column->addWidget(buildPrivacy());
  column->addStretch(1);

  // Fills in what is already known, since the signals report only later changes. The model status
  // needs no call here: buildModelPicker makes its own.
  showPermissions();
  showKeys();
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Permissions can change while the window is closed, so they are asked for on each showing. The
  // answer arrives later through setAudioAccess and audioAccessChanged, which runs
  // showPermissions.
  call(model_.onRefreshPermissions);
}

QWidget* SettingsView::buildPermissions() {
  auto* box = new QWidget(this);
  QVBoxLayout* column = section(box);

  auto* header = new QHBoxLayout;
  header->addWidget(UiStyle::label(QStringLiteral("Audio self-check"), 11, QFont::DemiBold, box));
  header->addStretch(1);
  selfCheck_ = UiStyle::smallButton(QString(), box);
  header->addWidget(selfCheck_);
  column->addLayout(header);
  // The callback is looked up in the model at the moment of the click, here and in the rows below,
  // so the application may install or replace it after the view has been built.
  connect(selfCheck_, &QPushButton::clicked, this, [this] { call(model_.onRunSelfCheck); });

  micRow_ = new PermissionRowView(
      QStringLiteral("Microphone (You)"), [this] { call(model_.onRequestMic); },
      [this] { openSoundSettings(QStringLiteral("Privacy_Microphone")); }, box);
  // Linux has no screen-recording grant: the other side is the default output's monitor.
  screenRow_ = new PermissionRowView(
      QStringLiteral("System audio (output monitor \u2014 Them)"), [this] { call(model_.onRequestScreen); },
      [this] { openSoundSettings(QStringLiteral("Privacy_ScreenCapture")); }, box);
  column->addWidget(micRow_);
  column->addWidget(screenRow_);
  // Said here, by the button that was pressed, when the sound settings could not be opened.
  soundSettingsProblem_ = UiStyle::label(QString(), 10, QFont::Normal, box);
  soundSettingsProblem_->setWordWrap(true);
  UiStyle::setTextColor(soundSettingsProblem_, UiStyle::color(Tint::orange));
  column->addWidget(soundSettingsProblem_);
  micFlow_ = new FlowRowView(QStringLiteral("Mic audio"), box);
  sysFlow_ = new FlowRowView(QStringLiteral("System audio"), box);
  column->addWidget(micFlow_);
  column->addWidget(sysFlow_);

  connect(&model_, &SettingsModel::audioAccessChanged, this, &SettingsView::showPermissions);
  return box;
}

// Repaints the whole section from one snapshot, so it does not matter which field changed. The
// self-check button is disabled while a check runs, which keeps a second one from being started
// here.
void SettingsView::showPermissions() {
  const SettingsModel::AudioAccess& access = model_.audioAccess();
  selfCheck_->setText(access.checking ? QStringLiteral("Checking\u2026") : QStringLiteral("Run self-check"));
  selfCheck_->setEnabled(!access.checking);
  micRow_->setState(access.mic);
  screenRow_->setState(access.screen);
  // Only while a row offers to open them.
  const auto offersSettings = [](SettingsModel::Permission p) {
    // These are the two states in which PermissionRowView::setState shows its settings button. The
    // two places must change together, or the message could appear with no button beside it.
    return p == SettingsModel::Permission::denied || p == SettingsModel::Permission::unknown;
  };
  soundSettingsProblem_->setText(access.soundSettingsProblem);
  soundSettingsProblem_->setVisible(!access.soundSettingsProblem.isEmpty() &&
                                    (offersSettings(access.mic) || offersSettings(access.screen)));
  // The microphone's result decides for both rows: while it is empty neither is shown, even if the
  // system audio has a value. The values are set regardless, and the red dot that an empty one
  // gives stays hidden.
  const bool flows = !access.micFlow.isEmpty();
  micFlow_->setVisible(flows);
  sysFlow_->setVisible(flows);
  micFlow_->setValue(access.micFlow);
  sysFlow_->setValue(access.sysFlow);
}

// Requests that the application has not installed are ignored; invoking an empty std::function
// would throw.
void SettingsView::call(const std::function<void()>& request) {
  if (request) request();
}

void SettingsView::openSoundSettings(const QString& anchor) {
  if (model_.onOpenSoundSettings) model_.onOpenSoundSettings(anchor);
}

QWidget* SettingsView::buildKeys() {
  auto* box = new QWidget(this);
  QVBoxLayout* column = section(box);
  column->addWidget(UiStyle::label(QStringLiteral("AI keys \u2014 bring your own"), 11, QFont::DemiBold, box));
  column->addWidget(secondaryNote(
      QStringLiteral(
          "The primary key powers the panels; other enabled keys are automatic backups (rate limits, outages)."),
      box));
  noKeys_ = UiStyle::label(QStringLiteral("No keys yet \u2014 add one below to turn the brain on."), 11,
                             QFont::Normal, box);
  UiStyle::setTextColor(noKeys_, UiStyle::color(Tint::orange));
  column->addWidget(noKeys_);
  keyRows_ = new QVBoxLayout;
  keyRows_->setSpacing(6);
  column->addLayout(keyRows_);

  // Three separate signals lead to the same full update, so one user action may run showKeys
  // several times. That is harmless, because a run with nothing new leaves the rows where they
  // are.
  connect(&keys_, &ApiKeyStore::entriesChanged, this, &SettingsView::showKeys);
  connect(&keys_, &ApiKeyStore::primaryIDChanged, this, &SettingsView::showKeys);
  // A key whose secret the keyring does not hold is marked, whether it was refused just now or
  // found missing when the keys were checked at start-up.
  connect(&keys_, &ApiKeyStore::secretStatesChanged, this, &SettingsView::showKeys);
  return box;
}

// Works in two passes: rows whose key is gone are dropped first, then the entries are walked in
// store order, making, moving and refreshing rows. After the first pass the layout holds only
// listed keys, which is what lets the second compare layout positions with entry positions.
void SettingsView::showKeys() {
  const QList<ApiKeyEntry>& entries = keys_.entries();
  noKeys_->setVisible(entries.isEmpty());

  // Rows are kept by id and updated in place: a field being typed in keeps its text and focus.
  QSet<QUuid> listed;
  for (const ApiKeyEntry& e : entries) listed.insert(e.id);
  for (auto it = rowsById_.begin(); it != rowsById_.end();) {
    if (!listed.contains(it.key())) {
      keyRows_->removeWidget(it.value());
      // Leaving the layout does not hide a widget, and deleteLater acts only once control is back
      // in the event loop, so the row is hidden at once. Deletion is deferred because the removal
      // may have begun in that row's own delete button, whose handler would still be running.
      it.value()->hide();
      it.value()->deleteLater();
      // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
      it = rowsById_.erase(it);
    } else {
      ++it;
    }
  }
  const std::optional<QUuid> primary = keys_.primaryID();
  for (int i = 0; i < entries.size(); ++i) {
    const ApiKeyEntry& e = entries[i];
    // An id that is not in the hash yields a null pointer, which marks a key that has no row yet.
    KeyRowView* row = rowsById_.value(e.id);
    if (!row) {
      row = new KeyRowView(keys_, e, keyRows_->parentWidget());
      rowsById_.insert(e.id, row);
    }
    // A new row has index -1 and is inserted at i; an existing one is moved only if it is out of
    // place. Positions before i are already right: with rows A, B, C and entries C, A, B, only C
    // moves, from 2 to 0, and A and B then match.
    if (keyRows_->indexOf(row) != i) {
      keyRows_->removeWidget(row);
      keyRows_->insertWidget(i, row);
      row->show();
    }
    // With no primary key the first test fails, the optional is not read and no row gets the
    // badge.
    row->showEntry(e, primary && *primary == e.id, keys_.secretState(e.id));
  }
}

QWidget* SettingsView::buildModelPicker() {
  auto* box = new QWidget(this);
  QVBoxLayout* column = section(box);
  column->addWidget(
      UiStyle::label(QStringLiteral("Transcription model (local, on-device)"), 11, QFont::DemiBold, box));
  modelPicker_ = new QComboBox(box);
  modelPicker_->setMaximumWidth(320);
  for (const SettingsModel::ModelChoice& choice : SettingsModel::modelChoices())
    modelPicker_->addItem(choice.title, choice.value);
  // The search goes by the stored value and not the title; -1 means that the picker does not offer
  // the stored model.
  int current = modelPicker_->findData(whisperModel_);
  if (current < 0) {
    // A stored name that the picker does not offer stays stored until the user picks an item;
    // it is shown, but cannot be picked again.
    modelPicker_->addItem(whisperModel_ + QStringLiteral(" (not offered)"), whisperModel_);
    current = modelPicker_->count() - 1;
    // A combo box uses a QStandardItemModel unless given another model, and the cast guards
    // against that case. Disabling the item stops the user from picking it, while setCurrentIndex
    // below can still select it.
    if (auto* items = qobject_cast<QStandardItemModel*>(modelPicker_->model())) items->item(current)->setEnabled(false);
  }
  modelPicker_->setCurrentIndex(current);
  column->addWidget(modelPicker_, 0, Qt::AlignLeft);
  // How a change of model is going: the download in percent and megabytes, the load, the outcome.
  // Where the model stands: ready, the download in percent and megabytes, the load, or why it
  // failed with a button to try again at once.
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(6);
  modelStatus_ = UiStyle::label(QString(), 10, QFont::Normal, box);
  modelStatus_->setWordWrap(true);
  statusRow->addWidget(modelStatus_, 1);
  modelRetry_ = UiStyle::smallButton(QStringLiteral("Try again"), box);
  modelRetry_->setToolTip(QStringLiteral("Download and load this model again now"));
  statusRow->addWidget(modelRetry_, 0, Qt::AlignTop);
  column->addLayout(statusRow);
  connect(modelRetry_, &QPushButton::clicked, this, [this] {
    // Copied, not referenced: choosing the model may set a new model state at once, which would
    // overwrite the name while it is still in use. The button goes straight to the model, so the
    // picker's check for an unchanged choice does not get in its way.
    const QString failed = model_.modelState().model;
    if (!failed.isEmpty()) model_.chooseWhisperModel(failed);
  });
  connect(&model_, &SettingsModel::modelStatusChanged, this, &SettingsView::showModelStatus);
  // The wait before the next attempt counts down while a model has failed.
  retryCountdown_ = new QTimer(this);
  retryCountdown_->setInterval(1000);
  // Each tick rewrites the status text, and the resulting modelStatusChanged brings the new number
  // to the label through showModelStatus.
  connect(retryCountdown_, &QTimer::timeout, &model_, &SettingsModel::refreshModelStatus);
  // Must come after the label, the button and the timer exist, since it uses all three. It lets a
  // window made in the middle of a download show the progress immediately.
  showModelStatus();
  column->addWidget(
      secondaryNote(QStringLiteral("Switching downloads the model on first use and reloads the transcriber."), box));

  // The activated signal comes only from the user, so selecting the initial item in code reports
  // nothing. It also fires when the current item is picked again, which makes a retry from the
  // list possible.
  connect(modelPicker_, &QComboBox::activated, this, [this](int index) {
    const QString chosen = modelPicker_->itemData(index).toString();
    // Picking the model that failed tries it again.
    const ModelState& state = model_.modelState();
    const bool failedChoice = state.phase == ModelState::Phase::failed && state.model == chosen;
    // After "small.en" has been picked, picking it again does nothing unless the model's state
    // says that "small.en" failed; then it is passed on once more.
    if (chosen == whisperModel_ && !failedChoice) return;
    // Records what was picked, not what loaded: if the new model fails, this stays on the failed
    // one. The state reference above must not be used after the next call, which may replace what
    // it refers to.
    whisperModel_ = chosen;
    model_.chooseWhisperModel(chosen);
  });
  return box;
}

void SettingsView::showModelStatus() {
  const QString& text = model_.modelStatus();
  modelStatus_->setText(text);
  modelStatus_->setVisible(!text.isEmpty());
  const ModelState::Phase phase = model_.modelState().phase;
  // A failure can also arrive as bare text through setModelStatus, with the phase still none; it
  // is then recognised by how the text begins. Such a failure is coloured orange but gets no retry
  // button, because the button takes its model name from the state.
  const bool failed =
      phase == ModelState::Phase::failed || (phase == ModelState::Phase::none && text.startsWith(QStringLiteral("whisper failed")));
  UiStyle::setTextColor(modelStatus_, UiStyle::color(failed ? Tint::orange
                                                        : phase == ModelState::Phase::ready ? Tint::green
                                                                                            : Tint::secondary));
  modelRetry_->setVisible(phase == ModelState::Phase::failed);
  // The timer runs only during a failure. This method is called again on every countdown change,
  // and start() on a running timer would begin its second anew, so an active one is left alone.
  // For a failure without a planned retry the ticks do nothing.
  if (phase != ModelState::Phase::failed)
    retryCountdown_->stop();
  else if (!retryCountdown_->isActive())
    retryCountdown_->start();
}

QWidget* SettingsView::buildSwitches() {
  auto* box = new QWidget(this);
  QVBoxLayout* column = section(box);
  usageSwitch_ = new QCheckBox(UiStyle::literalMnemonic(QStringLiteral(
                                   "Anonymous usage ping (app version only \u2014 helps count active installs)")),
                               box);
  usageSwitch_->setFont(UiStyle::font(11));
  // Setting the box in code emits toggled but not clicked, and the handlers below listen to
  // clicked, so showing the stored value is not reported as a user's change.
  usageSwitch_->setChecked(usageReporting_);
  column->addWidget(usageSwitch_);
  QLabel* usageNote =
      secondaryNote(QStringLiteral("Sends only the event name + app version to our self-hosted analytics. "
                                   "Never any audio, transcript, or content."),
                    box);
  column->addWidget(usageNote);
  // A build without the launch ping offers no switch for it.
  if (!BuildSettings::includesLaunchPing()) {
    // Hidden, not left out, so usageSwitch_ remains a valid pointer for the connection below and
    // the stored preference is left untouched.
    usageSwitch_->hide();
    usageNote->hide();
  }
  debugSwitch_ =
      new QCheckBox(UiStyle::literalMnemonic(QStringLiteral("Verbose debug logging (audio/VAD telemetry)")), box);
  debugSwitch_->setFont(UiStyle::font(11));
  debugSwitch_->setChecked(debugLogging_);
  column->addWidget(debugSwitch_);
  QLabel* logFile = secondaryNote(QStringLiteral("Log file: ") + UiStyle::homeRelative(Log::shared().url()), box);
  // Lets the user select the path with the mouse and copy it.
  logFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(logFile);

  connect(usageSwitch_, &QCheckBox::clicked, this, [this](bool on) {
    // The view's own record filters out a click that changes nothing, so the model stores and logs
    // real changes only; the debug switch below works the same way.
    if (on == usageReporting_) return;
    usageReporting_ = on;
    model_.setUsageReporting(on);
  });
  connect(debugSwitch_, &QCheckBox::clicked, this, [this](bool on) {
    if (on == debugLogging_) return;
    debugLogging_ = on;
    model_.setDebugLogging(on);
  });
  return box;
}

// The recognizer's name is read once, while the view is being built, and setRecognizerName emits
// no signal. The application therefore has to set the name before it creates the view, or the note
// keeps the old one.
QWidget* SettingsView::buildPrivacy() {
  return secondaryNote(
      QStringLiteral(
          "Keys are stored in your desktop keyring and used only for calls to the provider you added them for.\n"
          "Transcription never uses the network (") +
          model_.recognizerName() + QStringLiteral(", on-device)."),
      this);
}

#include "moc_SettingsView.cpp"
