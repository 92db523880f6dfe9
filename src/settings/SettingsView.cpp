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
#include "settings/ViewStyle.h"
#include "shell/PermissionsModel.h"
#include "shell/Telemetry.h"
#include "speech/WhisperRecognizer.h"

using ViewStyle::Tint;

namespace {

QLabel* secondaryNote(const QString& text, QWidget* parent) {
  QLabel* l = ViewStyle::label(text, 10, QFont::Normal, parent);
  l->setWordWrap(true);
  ViewStyle::setTextColor(l, ViewStyle::color(Tint::secondary));
  return l;
}

QVBoxLayout* section(QWidget* widget, int spacing = 6) {
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  return column;
}

}  // namespace

SettingsView::SettingsView(SettingsModel& model, ApiKeyStore& keys, PermissionsModel& perms, QWidget* parent)
    : QWidget(parent),
      model_(model),
      keys_(keys),
      perms_(perms),
      addKey_(new AddKeyModel(this)),
      usageReporting_(Telemetry::enabled()),
      debugLogging_(SettingsModel::storedDebugLogging()),
      whisperModel_(SettingsModel::storedWhisperModel()) {
  setWindowTitle(windowTitleText());
  setFixedSize(windowSize());

  // The column scrolls when many keys make it taller than the window.
  QVBoxLayout* column = ViewStyle::scrollingColumn(this, 16, 12);
  QWidget* content = column->parentWidget();
  column->addWidget(ViewStyle::label(QStringLiteral("Settings"), 15, QFont::Bold, content));
  column->addWidget(buildPermissions());
  column->addWidget(ViewStyle::divider(content));
  column->addWidget(buildKeys());
  column->addWidget(new AddKeyView(*addKey_, keys_, content));
  column->addWidget(ViewStyle::divider(content));
  column->addWidget(buildModelPicker());
  column->addWidget(ViewStyle::divider(content));
  column->addWidget(buildSwitches());
  column->addWidget(ViewStyle::divider(content));
  column->addWidget(buildPrivacy());
  column->addStretch(1);

  showPermissions();
  showKeys();
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  perms_.refresh();
}

QWidget* SettingsView::buildPermissions() {
  auto* box = new QWidget(this);
  QVBoxLayout* column = section(box);

  auto* header = new QHBoxLayout;
  header->addWidget(ViewStyle::label(QStringLiteral("Audio self-check"), 11, QFont::DemiBold, box));
  header->addStretch(1);
  selfCheck_ = ViewStyle::smallButton(QString(), box);
  header->addWidget(selfCheck_);
  column->addLayout(header);
  connect(selfCheck_, &QPushButton::clicked, this, [this] { perms_.runFlowCheck(); });

  micRow_ = new PermissionRowView(
      QStringLiteral("Microphone (You)"), [this] { perms_.requestMic(); },
      [this] { perms_.openPane(QStringLiteral("Privacy_Microphone")); }, box);
  // Linux has no screen-recording grant: the other side is the default output's monitor.
  screenRow_ = new PermissionRowView(
      QStringLiteral("System audio (output monitor \u2014 Them)"), [this] { perms_.requestScreen(); },
      [this] { perms_.openPane(QStringLiteral("Privacy_ScreenCapture")); }, box);
  column->addWidget(micRow_);
  column->addWidget(screenRow_);
  micFlow_ = new FlowRowView(QStringLiteral("Mic audio"), box);
  sysFlow_ = new FlowRowView(QStringLiteral("System audio"), box);
  column->addWidget(micFlow_);
  column->addWidget(sysFlow_);

  for (auto signal :
       {&PermissionsModel::micChanged, &PermissionsModel::screenChanged, &PermissionsModel::micFlowChanged,
        &PermissionsModel::sysFlowChanged, &PermissionsModel::checkingChanged})
    connect(&perms_, signal, this, &SettingsView::showPermissions);
  return box;
}

void SettingsView::showPermissions() {
  selfCheck_->setText(perms_.checking() ? QStringLiteral("Checking\u2026") : QStringLiteral("Run self-check"));
  selfCheck_->setEnabled(!perms_.checking());
  micRow_->setState(perms_.mic());
  screenRow_->setState(perms_.screen());
  const bool flows = !perms_.micFlow().isEmpty();
  micFlow_->setVisible(flows);
  sysFlow_->setVisible(flows);
  micFlow_->setValue(perms_.micFlow());
  sysFlow_->setValue(perms_.sysFlow());
}

QWidget* SettingsView::buildKeys() {
  auto* box = new QWidget(this);
  QVBoxLayout* column = section(box);
  column->addWidget(ViewStyle::label(QStringLiteral("AI keys \u2014 bring your own"), 11, QFont::DemiBold, box));
  column->addWidget(secondaryNote(
      QStringLiteral(
          "The primary key powers the panels; other enabled keys are automatic backups (rate limits, outages)."),
      box));
  noKeys_ = ViewStyle::label(QStringLiteral("No keys yet \u2014 add one below to turn the brain on."), 11,
                             QFont::Normal, box);
  ViewStyle::setTextColor(noKeys_, ViewStyle::color(Tint::orange));
  column->addWidget(noKeys_);
  keyRows_ = new QVBoxLayout;
  keyRows_->setSpacing(6);
  column->addLayout(keyRows_);

  connect(&keys_, &ApiKeyStore::entriesChanged, this, &SettingsView::showKeys);
  connect(&keys_, &ApiKeyStore::primaryIDChanged, this, &SettingsView::showKeys);
  // A key whose secret the keyring does not hold is marked, whether it was refused just now or
  // found missing when the keys were checked at start-up.
  connect(&keys_, &ApiKeyStore::secretStatesChanged, this, &SettingsView::showKeys);
  return box;
}

void SettingsView::showKeys() {
  const QList<ApiKeyEntry>& entries = keys_.entries();
  noKeys_->setVisible(entries.isEmpty());

  // Rows are kept by id and updated in place: a field being typed in keeps its text and focus.
  QSet<QUuid> listed;
  for (const ApiKeyEntry& e : entries) listed.insert(e.id);
  for (auto it = rowsById_.begin(); it != rowsById_.end();) {
    if (!listed.contains(it.key())) {
      keyRows_->removeWidget(it.value());
      it.value()->hide();
      it.value()->deleteLater();
      it = rowsById_.erase(it);
    } else {
      ++it;
    }
  }
  const std::optional<QUuid> primary = keys_.primaryID();
  for (int i = 0; i < entries.size(); ++i) {
    const ApiKeyEntry& e = entries[i];
    KeyRowView* row = rowsById_.value(e.id);
    if (!row) {
      row = new KeyRowView(keys_, e, keyRows_->parentWidget());
      rowsById_.insert(e.id, row);
    }
    if (keyRows_->indexOf(row) != i) {
      keyRows_->removeWidget(row);
      keyRows_->insertWidget(i, row);
      row->show();
    }
    row->update(e, primary && *primary == e.id, keys_.secretState(e.id) == SecretState::missing);
  }
}

QWidget* SettingsView::buildModelPicker() {
  auto* box = new QWidget(this);
  QVBoxLayout* column = section(box);
  column->addWidget(
      ViewStyle::label(QStringLiteral("Transcription model (local, on-device)"), 11, QFont::DemiBold, box));
  modelPicker_ = new QComboBox(box);
  modelPicker_->setMaximumWidth(320);
  for (const SettingsModel::ModelChoice& choice : SettingsModel::modelChoices())
    modelPicker_->addItem(choice.title, choice.value);
  int current = modelPicker_->findData(whisperModel_);
  if (current < 0) {
    // A stored name that the picker does not offer stays stored until the user picks an item;
    // it is shown, but cannot be picked again.
    modelPicker_->addItem(whisperModel_ + QStringLiteral(" (not offered)"), whisperModel_);
    current = modelPicker_->count() - 1;
    if (auto* items = qobject_cast<QStandardItemModel*>(modelPicker_->model())) items->item(current)->setEnabled(false);
  }
  modelPicker_->setCurrentIndex(current);
  column->addWidget(modelPicker_, 0, Qt::AlignLeft);
  // How a change of model is going: the download in percent and megabytes, the load, the outcome.
  // Where the model stands: ready, the download in percent and megabytes, the load, or why it
  // failed with a button to try again at once.
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(6);
  modelStatus_ = ViewStyle::label(QString(), 10, QFont::Normal, box);
  modelStatus_->setWordWrap(true);
  statusRow->addWidget(modelStatus_, 1);
  modelRetry_ = ViewStyle::smallButton(QStringLiteral("Try again"), box);
  modelRetry_->setToolTip(QStringLiteral("Download and load this model again now"));
  statusRow->addWidget(modelRetry_, 0, Qt::AlignTop);
  column->addLayout(statusRow);
  connect(modelRetry_, &QPushButton::clicked, this, [this] {
    const QString failed = model_.modelState().model;
    if (!failed.isEmpty()) model_.chooseWhisperModel(failed);
  });
  connect(&model_, &SettingsModel::modelStatusChanged, this, &SettingsView::showModelStatus);
  // The wait before the next attempt counts down while a model has failed.
  retryCountdown_ = new QTimer(this);
  retryCountdown_->setInterval(1000);
  connect(retryCountdown_, &QTimer::timeout, &model_, &SettingsModel::refreshModelStatus);
  showModelStatus();
  column->addWidget(
      secondaryNote(QStringLiteral("Switching downloads the model on first use and reloads the transcriber."), box));

  connect(modelPicker_, &QComboBox::activated, this, [this](int index) {
    const QString chosen = modelPicker_->itemData(index).toString();
    // Picking the model that failed tries it again.
    const ModelState& state = model_.modelState();
    const bool failedChoice = state.phase == ModelState::Phase::failed && state.model == chosen;
    if (chosen == whisperModel_ && !failedChoice) return;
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
  const bool failed =
      phase == ModelState::Phase::failed || (phase == ModelState::Phase::none && text.startsWith(QStringLiteral("whisper failed")));
  ViewStyle::setTextColor(modelStatus_, ViewStyle::color(failed ? Tint::orange
                                                        : phase == ModelState::Phase::ready ? Tint::green
                                                                                            : Tint::secondary));
  modelRetry_->setVisible(phase == ModelState::Phase::failed);
  if (phase != ModelState::Phase::failed)
    retryCountdown_->stop();
  else if (!retryCountdown_->isActive())
    retryCountdown_->start();
}

QWidget* SettingsView::buildSwitches() {
  auto* box = new QWidget(this);
  QVBoxLayout* column = section(box);
  usageSwitch_ = new QCheckBox(ViewStyle::literalMnemonic(QStringLiteral(
                                   "Anonymous usage ping (app version only \u2014 helps count active installs)")),
                               box);
  usageSwitch_->setFont(ViewStyle::font(11));
  usageSwitch_->setChecked(usageReporting_);
  column->addWidget(usageSwitch_);
  QLabel* usageNote =
      secondaryNote(QStringLiteral("Sends only the event name + app version to our self-hosted analytics. "
                                   "Never any audio, transcript, or content."),
                    box);
  column->addWidget(usageNote);
  // A build without the launch ping offers no switch for it.
  if (!BuildSettings::includesLaunchPing()) {
    usageSwitch_->hide();
    usageNote->hide();
  }
  debugSwitch_ =
      new QCheckBox(ViewStyle::literalMnemonic(QStringLiteral("Verbose debug logging (audio/VAD telemetry)")), box);
  debugSwitch_->setFont(ViewStyle::font(11));
  debugSwitch_->setChecked(debugLogging_);
  column->addWidget(debugSwitch_);
  QLabel* logFile = secondaryNote(QStringLiteral("Log file: ") + ViewStyle::homeRelative(Log::shared().url()), box);
  logFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(logFile);

  connect(usageSwitch_, &QCheckBox::clicked, this, [this](bool on) {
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

QWidget* SettingsView::buildPrivacy() {
  return secondaryNote(
      QStringLiteral(
          "Keys are stored in your desktop keyring and used only for calls to the provider you added them for.\n"
          "Transcription never uses the network (") +
          QString::fromUtf8(WhisperRecognizer::kName) + QStringLiteral(", on-device)."),
      this);
}
