// The settings window's content, offscreen: its sections and texts, the permission and
// self-check rows for each state, the model picker and the switches, the key rows and the
// add-key form against a fake provider, with the keys in the test keyring.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>

#include "BrainSupport.h"
#include "FakeProvider.h"
#include "KeySupport.h"
#include "TestSupport.h"
#include "ViewTestSupport.h"
#include "WithoutKeyring.h"
#include "app/WindowFactory.h"
#include "brain/ApiKeyStore.h"
#include "brain/Keychain.h"
#include "core/Log.h"
#include "core/Preferences.h"
#include "settings/AddKeyModel.h"
#include "settings/AddKeyView.h"
#include "settings/KeyRowView.h"
#include "settings/PermissionRowView.h"
#include "settings/SettingsModel.h"
#include "settings/SettingsView.h"
#include "services/PermissionsModel.h"
#include "ui/UiStyle.h"

using fakeprovider::FakeProvider;
using fakeprovider::RecordedRequest;
using fakeprovider::Reply;
using testsupport::waitUntil;
using namespace viewtest;
using State = SettingsModel::Permission;
using UiStyle::Tint;

namespace {

void clearKeys() {
  ApiKeyStore keys;
  for (const ApiKeyEntry& e : QList<ApiKeyEntry>(keys.entries())) keys.remove(e.id);
  Preferences::remove(QLatin1String(ApiKeyStore::metaPreference));
  Preferences::remove(QLatin1String(ApiKeyStore::primaryPreference));
}

struct SettingsViewTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(keysupport::keyringProblem().isEmpty()) << keysupport::keyringProblem().toStdString();
    for (const char* key : {"whisperModel", "usageReportingEnabled", "debugLogging"})
      Preferences::remove(QLatin1String(key));
    clearKeys();
    keys = std::make_unique<ApiKeyStore>();
  }
  void TearDown() override {
    view.reset();
    for (const ApiKeyEntry& e : QList<ApiKeyEntry>(keys->entries())) keys->remove(e.id);
  }
  SettingsView& make() {
    WindowFactory::connectSettingsModel(model, perms);
    view = std::make_unique<SettingsView>(model, *keys);
    view->show();
    return *view;
  }
  QLineEdit* field(const QString& placeholder) const {
    for (QLineEdit* e : view->findChildren<QLineEdit*>())
      if (e->placeholderText() == placeholder) return e;
    return nullptr;
  }
  QList<KeyRowView*> rows() const {
    QList<KeyRowView*> out;
    for (KeyRowView* r : view->findChildren<KeyRowView*>())
      if (!r->isHidden()) out << r;
    std::sort(out.begin(), out.end(), [](KeyRowView* a, KeyRowView* b) { return a->y() < b->y(); });
    return out;
  }
  // Types a key into the form and presses "Validate & Add".
  void addThroughForm(const QString& key, const QString& label = {}) {
    if (!label.isEmpty()) QTest::keyClicks(field(QStringLiteral("label (optional)")), label);
    QTest::keyClicks(field(AddKeyModel::keyPlaceholder(view->addKeyModel().provider())), key);
    QTest::mouseClick(buttonWithText(view.get(), AddKeyView::buttonText()), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !view->addKeyModel().validating(); }, std::chrono::seconds(30)));
  }

  SettingsModel model;
  PermissionsModel perms;
  std::unique_ptr<ApiKeyStore> keys;
  std::unique_ptr<SettingsView> view;
};

}  // namespace

TEST_F(SettingsViewTest, ShowsEverySectionInOrderInItsFixedWindow) {
  make();
  EXPECT_EQ(view->windowTitle(), QStringLiteral("Quillmere \u2014 Settings"));
  EXPECT_EQ(view->size(), QSize(560, 740));
  EXPECT_EQ(view->minimumSize(), view->maximumSize()) << "not resizable";

  const QStringList inOrder{
      QStringLiteral("Settings"),
      QStringLiteral("Audio self-check"),
      QStringLiteral("Microphone (You)"),
      QStringLiteral("System audio (output monitor \u2014 Them)"),
      QStringLiteral("AI keys \u2014 bring your own"),
      QStringLiteral(
          "The primary key powers the panels; other enabled keys are automatic backups (rate limits, outages)."),
      QStringLiteral("No keys yet \u2014 add one below to turn the brain on."),
      QStringLiteral("Transcription model (local, on-device)"),
      QStringLiteral("Switching downloads the model on first use and reloads the transcriber."),
      QStringLiteral(
          "Sends only the event name + app version to our self-hosted analytics. Never any audio, transcript, or "
          "content."),
      QStringLiteral("Log file: ") + UiStyle::homeRelative(Log::shared().url()),
      QStringLiteral(
          "Keys are stored in your desktop keyring and used only for calls to the provider you added them for.\n"
          "Transcription never uses the network (Whisper (CPU), on-device)."),
  };
  int lastY = -1;
  for (const QString& text : inOrder) {
    QLabel* l = labelWithText(view.get(), text);
    ASSERT_NE(l, nullptr) << text.toStdString();
    EXPECT_TRUE(l->isVisibleTo(view.get())) << text.toStdString();
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
    const int y = l->mapTo(view.get(), QPoint(0, 0)).y();
    EXPECT_GT(y, lastY) << text.toStdString();
    lastY = y;
  }
  EXPECT_TRUE(UiStyle::homeRelative(Log::shared().url()).startsWith(QStringLiteral("~/.local/state/Quillmere/")) ||
              UiStyle::homeRelative(Log::shared().url()).startsWith(QStringLiteral("~/state/Quillmere/")))
      << Log::shared().url().toStdString();
  EXPECT_NE(
      buttonWithText(view.get(),
                     QStringLiteral("Anonymous usage ping (app version only \u2014 helps count active installs)")),
      nullptr);
  EXPECT_NE(buttonWithText(view.get(), QStringLiteral("Verbose debug logging (audio/VAD telemetry)")), nullptr);
  auto* group = view->findChild<AddKeyView*>();
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->title().isEmpty());
  EXPECT_GT(group->mapTo(view.get(), QPoint(0, 0)).y(),
            labelWithText(view.get(), QStringLiteral("No keys yet \u2014 add one below to turn the brain on."))
                ->mapTo(view.get(), QPoint(0, 0))
                .y());
  EXPECT_TRUE(clippedLabels(view.get()).isEmpty());
  EXPECT_EQ(view->findChild<QScrollArea*>()->verticalScrollBar()->maximum(), 0) << "everything fits without keys";
  saveScreenshot(view.get(), QStringLiteral("settings-560x740"));
}

TEST(SettingsPermissionRows, EachStateShowsItsDotAndButtons) {
  int requests = 0, panes = 0;
  PermissionRowView row(
      QStringLiteral("Microphone (You)"), [&] { ++requests; }, [&] { ++panes; });
  row.resize(500, 30);
  row.show();
  auto* dot = row.findChild<UiStyle::Dot*>();
  auto visibleButtons = [&] {
    QStringList out;
    for (QPushButton* b : row.findChildren<QPushButton*>())
      if (b->isVisibleTo(&row)) out << b->text();
    return out;
  };
  struct Case {
    State state;
    Tint dot;
    bool granted;
    QStringList buttons;
  } cases[] = {
      {State::granted, Tint::green, true, {}},
      {State::notDetermined, Tint::orange, false, {QStringLiteral("Request Access")}},
      {State::denied, Tint::red, false, {QStringLiteral("Request"), QStringLiteral("Open Sound Settings")}},
      {State::unknown, Tint::red, false, {QStringLiteral("Request"), QStringLiteral("Open Sound Settings")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.state));
    row.setState(c.state);
    EXPECT_EQ(dot->dotColor(), UiStyle::color(c.dot));
    EXPECT_EQ(labelWithText(&row, QStringLiteral("granted"))->isVisibleTo(&row), c.granted);
    EXPECT_EQ(visibleButtons(), c.buttons);
  }
  row.setState(State::notDetermined);
  QTest::mouseClick(buttonWithText(&row, QStringLiteral("Request Access")), Qt::LeftButton);
  row.setState(State::denied);
  QTest::mouseClick(buttonWithText(&row, QStringLiteral("Request")), Qt::LeftButton);
  QTest::mouseClick(buttonWithText(&row, QStringLiteral("Open Sound Settings")), Qt::LeftButton);
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(panes, 1);

  FlowRowView flow(QStringLiteral("Mic audio"));
  auto* flowDot = flow.findChild<UiStyle::Dot*>();
  const std::pair<QString, Tint> values[] = {{QStringLiteral("\u2713 flowing (50/s)"), Tint::green},
                                             {QStringLiteral("\u2026"), Tint::orange},
                                             {QStringLiteral("\u2026 "), Tint::red},
                                             {QStringLiteral("\u2717 no audio arriving"), Tint::red}};
  for (const auto& [value, tint] : values) {
    flow.setValue(value);
    EXPECT_EQ(flowDot->dotColor(), UiStyle::color(tint)) << value.toStdString();
    EXPECT_NE(labelWithText(&flow, value), nullptr);
  }
}

TEST_F(SettingsViewTest, ShowingRefreshesThePermissionsAndTheSelfCheckShowsItsRows) {
  make();
  // Until the sound server has answered, both rows read as unknown.
  auto* mic = view->findChildren<PermissionRowView*>().value(0);
  ASSERT_NE(mic, nullptr);
  ASSERT_TRUE(waitUntil([&] { return perms.mic() == PermissionsModel::State::granted; }, std::chrono::seconds(10)))
      << "the test sound server has a microphone";
  EXPECT_EQ(mic->state(), State::granted);
  EXPECT_TRUE(labelWithText(mic, QStringLiteral("granted"))->isVisibleTo(mic));

  auto flows = view->findChildren<FlowRowView*>();
  ASSERT_EQ(flows.size(), 2);
  EXPECT_FALSE(flows[0]->isVisibleTo(view.get())) << "no flow row before the first self-check";
  std::int64_t micCount = 0;
  perms.bufferCounts = [&] { return std::pair<std::int64_t, std::int64_t>{micCount, 0}; };
  QPushButton* check = buttonWithText<QPushButton>(view.get(), QStringLiteral("Run self-check"));
  ASSERT_NE(check, nullptr);
  QTest::mouseClick(check, Qt::LeftButton);
  EXPECT_EQ(check->text(), QStringLiteral("Checking\u2026"));
  EXPECT_FALSE(check->isEnabled());
  EXPECT_TRUE(flows[0]->isVisibleTo(view.get()) && flows[1]->isVisibleTo(view.get()));
  EXPECT_EQ(flows[0]->value(), QStringLiteral("\u2026"));
  EXPECT_EQ(flows[0]->findChild<UiStyle::Dot*>()->dotColor(), UiStyle::color(Tint::orange));
  micCount = 100;
  ASSERT_TRUE(waitUntil([&] { return !perms.checking(); }, std::chrono::seconds(10)));
  EXPECT_EQ(check->text(), QStringLiteral("Run self-check"));
  EXPECT_TRUE(check->isEnabled());
  EXPECT_EQ(flows[0]->value(), QStringLiteral("\u2713 flowing (50/s)"));
  EXPECT_EQ(flows[0]->findChild<UiStyle::Dot*>()->dotColor(), UiStyle::color(Tint::green));
  EXPECT_EQ(flows[1]->value(), QStringLiteral("\u2717 no audio arriving"));
  EXPECT_EQ(flows[1]->findChild<UiStyle::Dot*>()->dotColor(), UiStyle::color(Tint::red));
  saveScreenshot(view.get(), QStringLiteral("settings-self-check-560x740"));
}

// Why the sound settings did not open stands under the rows while one of them offers to open them.
TEST_F(SettingsViewTest, WhyTheSoundSettingsDidNotOpenShowsWhileARowOffersThem) {
  view = std::make_unique<SettingsView>(model, *keys);  // not connected: the test sets what it shows
  view->show();
  const QString why = QStringLiteral("No sound settings program is installed \u2014 install pavucontrol to choose the devices.");
  model.setAudioAccess({State::denied, State::granted, {}, {}, false, why});
  QLabel* line = labelWithText(view.get(), why);
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(line->isVisibleTo(view.get()));
  EXPECT_GT(line->mapTo(view.get(), QPoint(0, 0)).y(),
            view->findChildren<PermissionRowView*>().value(1)->mapTo(view.get(), QPoint(0, 0)).y());
  model.setAudioAccess({State::granted, State::granted, {}, {}, false, why});
  EXPECT_FALSE(line->isVisibleTo(view.get())) << "no row offers them any more";
  model.setAudioAccess({State::denied, State::unknown, {}, {}, false, {}});
  EXPECT_FALSE(line->isVisibleTo(view.get())) << "they opened";
}

TEST_F(SettingsViewTest, ThePickerReportsOnlyAChangeMadeByTheUser) {
  QStringList heard;
  model.onModelChanged = [&](const QString& m) { heard << m; };
  make();
  auto* picker = view->findChild<QComboBox*>(QString(), Qt::FindChildrenRecursively);
  for (QComboBox* c : view->findChildren<QComboBox*>())
    if (c->findData(QStringLiteral("base.en")) >= 0) picker = c;
  ASSERT_NE(picker, nullptr);
  EXPECT_LE(picker->maximumWidth(), 320);
  EXPECT_EQ(picker->currentText(), QStringLiteral("small.en \u2014 balanced (recommended)"));
  EXPECT_TRUE(heard.isEmpty()) << "nothing on creation";
  EXPECT_FALSE(Preferences::contains(QStringLiteral("whisperModel")));

  emit picker->activated(picker->findData(QStringLiteral("small.en")));  // the item already chosen
  EXPECT_TRUE(heard.isEmpty());
  EXPECT_FALSE(Preferences::contains(QStringLiteral("whisperModel")));

  picker->setCurrentIndex(picker->findData(QStringLiteral("distil-large-v3")));
  emit picker->activated(picker->currentIndex());
  EXPECT_EQ(heard, QStringList{QStringLiteral("distil-large-v3")});
  EXPECT_FALSE(Preferences::contains(QStringLiteral("whisperModel"))) << "stored only once it has loaded";
  emit picker->activated(picker->currentIndex());
  EXPECT_EQ(heard.size(), 1) << "choosing it again does nothing";

  // Once it has failed, choosing it again, or "Try again", tries it again at once.
  ModelState failed;
  failed.phase = ModelState::Phase::failed;
  failed.model = QStringLiteral("distil-large-v3");
  failed.reason = QStringLiteral("The model hub does not have this model (HTTP 404).");
  failed.retryInSeconds = 5;
  failed.inUse = QStringLiteral("small.en");
  model.setModelState(failed);
  QPushButton* retry = buttonWithText<QPushButton>(view.get(), QStringLiteral("Try again"));
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->isVisibleTo(view.get()));
  QLabel* state = labelWithText(view.get(), SettingsModel::modelStateText(failed));
  ASSERT_NE(state, nullptr) << "the failure and its reason under the picker";
  EXPECT_EQ(state->palette().color(QPalette::WindowText), UiStyle::color(Tint::orange));
  emit picker->activated(picker->currentIndex());
  QTest::mouseClick(retry, Qt::LeftButton);
  EXPECT_EQ(heard, (QStringList{"distil-large-v3", "distil-large-v3", "distil-large-v3"}));
  failed.phase = ModelState::Phase::ready;
  model.setModelState(failed);
  EXPECT_FALSE(retry->isVisibleTo(view.get()));

  // A reopened window shows the same choice.
  view->hide();
  view->show();
  EXPECT_EQ(picker->currentData().toString(), QStringLiteral("distil-large-v3"));
}

TEST_F(SettingsViewTest, HowAModelSwitchGoesShowsUnderThePicker) {
  make();
  model.setModelStatus(QStringLiteral("downloading whisper 'distil-large-v3' \u2014 42% (638.0 of 1519.0 MB)"));
  QLabel* progress = labelWithText(view.get(), model.modelStatus());
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(progress->isVisibleTo(view.get()));
  EXPECT_EQ(progress->palette().color(QPalette::WindowText), UiStyle::color(Tint::secondary));
  const QString failed = QStringLiteral(
      "whisper failed to load: download of the Whisper model ggml-distil-large-v3.bin failed: the model hub answered "
      "HTTP 500 for https://huggingface.co/distil-whisper/distil-large-v3-ggml/resolve/main/ggml-distil-large-v3.bin "
      "\u2014 still using small.en");
  model.setModelStatus(failed);
  EXPECT_EQ(progress->text(), failed);
  EXPECT_EQ(progress->palette().color(QPalette::WindowText), UiStyle::color(Tint::orange));
  saveScreenshot(view.get(), QStringLiteral("settings-model-failed-560x740"));
  EXPECT_TRUE(clippedLabels(view.get()).isEmpty());
}

TEST_F(SettingsViewTest, AStoredModelThePickerDoesNotOfferStaysStored) {
  Preferences::setValue(QStringLiteral("whisperModel"), QStringLiteral("tiny.en"));
  make();
  QComboBox* picker = nullptr;
  for (QComboBox* c : view->findChildren<QComboBox*>())
    if (c->findData(QStringLiteral("base.en")) >= 0) picker = c;
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->currentText(), QStringLiteral("tiny.en (not offered)"));
  auto* items = qobject_cast<QStandardItemModel*>(picker->model());
  EXPECT_FALSE(items->item(picker->currentIndex())->isEnabled()) << "it cannot be picked again";
  EXPECT_EQ(Preferences::string(QStringLiteral("whisperModel")), std::optional<QString>(QStringLiteral("tiny.en")));
}

TEST_F(SettingsViewTest, SwitchesStartFromThePreferencesAndStoreEachChange) {
  Preferences::setValue(QStringLiteral("debugLogging"), true);
  make();
  auto* usage = buttonWithText<QCheckBox>(
      view.get(), QStringLiteral("Anonymous usage ping (app version only \u2014 helps count active installs)"));
  auto* debug = buttonWithText<QCheckBox>(view.get(), QStringLiteral("Verbose debug logging (audio/VAD telemetry)"));
  ASSERT_TRUE(usage && debug);
  EXPECT_FALSE(usage->isChecked());
  EXPECT_TRUE(debug->isChecked());
  brainsupport::LogTail log;
  QTest::mouseClick(usage, Qt::LeftButton, {}, QPoint(8, usage->height() / 2));
  EXPECT_TRUE(Preferences::boolean(QStringLiteral("usageReportingEnabled")));
  QTest::mouseClick(debug, Qt::LeftButton, {}, QPoint(8, debug->height() / 2));
  EXPECT_FALSE(Preferences::boolean(QStringLiteral("debugLogging"), true));
  EXPECT_EQ(log.messages(QStringLiteral("settings")),
            (QStringList{"usage reporting enabled", "debug logging disabled"}));
}

TEST_F(SettingsViewTest, AKeyAddedThroughTheFormBecomesARowAndLeavesTheForm) {
  FakeProvider server([](const RecordedRequest&) { return Reply(200, "{}"); });
  server.serve(LLMProvider::anthropic);
  make();
  QLabel* noKeys = labelWithText(view.get(), QStringLiteral("No keys yet \u2014 add one below to turn the brain on."));
  EXPECT_TRUE(noKeys->isVisibleTo(view.get()));
  QLineEdit* key = field(QStringLiteral("sk-ant-\u2026"));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);

  server.hold();
  QTest::keyClicks(field(QStringLiteral("label (optional)")), QStringLiteral("Work & play"));
  QTest::keyClicks(key, QStringLiteral("sk-ant-secret-1"));
  QTest::keyClick(key, Qt::Key_Return);
  EXPECT_EQ(server.requestCount(), 0u) << "Return starts nothing";
  QPushButton* button = buttonWithText<QPushButton>(view.get(), AddKeyView::buttonText());
  QTest::mouseClick(button, Qt::LeftButton);
  // While it validates, the whole form is locked.
  EXPECT_EQ(button->text(), QStringLiteral("Validating\u2026"));
  EXPECT_FALSE(button->isEnabled());
  for (QWidget* w :
       std::initializer_list<QWidget*>{key, field(QStringLiteral("label (optional)")), field(QStringLiteral("model"))})
    EXPECT_FALSE(w->isEnabled());
  for (QComboBox* c : view->findChild<AddKeyView*>()->findChildren<QComboBox*>()) EXPECT_FALSE(c->isEnabled());
  EXPECT_NE(labelWithText(view.get(), QStringLiteral("validating against Anthropic\u2026")), nullptr);
  server.release();
  ASSERT_TRUE(waitUntil([&] { return !view->addKeyModel().validating(); }, std::chrono::seconds(30)));

  ASSERT_EQ(rows().size(), 1);
  EXPECT_FALSE(noKeys->isVisibleTo(view.get()));
  EXPECT_NE(labelWithText(rows()[0], QStringLiteral("Work & play")), nullptr) << "shown as typed, as plain text";
  EXPECT_NE(labelWithText(rows()[0], QStringLiteral("PRIMARY")), nullptr);
  QLabel* status = labelWithText(view.get(), QStringLiteral("\u2713 valid \u2014 added to your keys"));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->palette().color(QPalette::WindowText), UiStyle::color(Tint::green));
  EXPECT_TRUE(key->text().isEmpty());
  EXPECT_TRUE(field(QStringLiteral("label (optional)"))->text().isEmpty());
  EXPECT_TRUE(key->isEnabled());
  EXPECT_EQ(button->text(), QStringLiteral("Validate && Add"));
  // The key cannot come back into the field.
  key->setFocus();
  QTest::keyClick(key, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_TRUE(key->text().isEmpty());
  EXPECT_EQ(keys->secret(keys->entries().first().id), std::optional<QString>(QStringLiteral("sk-ant-secret-1")));
  for (QLabel* l : view->findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains(QStringLiteral("sk-ant-secret")));
}

TEST_F(SettingsViewTest, ChoosingAProviderSetsItsModelAndKeyPrefix) {
  make();
  auto* form = view->findChild<AddKeyView*>();
  QComboBox* provider = form->findChild<QComboBox*>();
  EXPECT_EQ(provider->width(), 130);
  QLineEdit* modelField = field(QStringLiteral("model"));
  modelField->selectAll();
  QTest::keyClicks(modelField, QStringLiteral("claude-own"));
  EXPECT_EQ(view->addKeyModel().model(), QStringLiteral("claude-own"));
  provider->setCurrentIndex(1);
  emit provider->activated(1);
  EXPECT_EQ(modelField->text(), QStringLiteral("gpt-4o-mini"));
  EXPECT_NE(field(QStringLiteral("sk-\u2026")), nullptr);
  provider->setCurrentIndex(2);
  emit provider->activated(2);
  EXPECT_EQ(modelField->text(), QStringLiteral("gemini-2.0-flash"));
  EXPECT_NE(field(QStringLiteral("AIza\u2026")), nullptr);
}

TEST_F(SettingsViewTest, KeyRowsFollowTheStoreInPlace) {
  const ApiKeyEntry a = keysupport::addKey(*keys, LLMProvider::anthropic, QStringLiteral("Main"), QStringLiteral("sk-a"));
  const ApiKeyEntry b = keysupport::addKey(*keys, LLMProvider::openai, QStringLiteral("Backup"), QStringLiteral("sk-b"));
  make();
  ASSERT_EQ(rows().size(), 2);
  KeyRowView* first = rows()[0];
  KeyRowView* second = rows()[1];
  EXPECT_EQ(first->id(), a.id);
  EXPECT_TRUE(labelWithText(first, QStringLiteral("PRIMARY"))->isVisibleTo(first));
  EXPECT_FALSE(labelWithText(second, QStringLiteral("PRIMARY"))->isVisibleTo(second));
  EXPECT_NE(labelWithText(second, QStringLiteral("OpenAI")), nullptr);
  saveScreenshot(view.get(), QStringLiteral("settings-with-keys-560x740"));

  // Typing a model: every keystroke reaches the store, and the row (with the field's focus and
  // text) stays the same widget while the store republishes.
  view->activateWindow();
  QLineEdit* secondModel = nullptr;
  for (QLineEdit* e : second->findChildren<QLineEdit*>()) secondModel = e;
  ASSERT_NE(secondModel, nullptr);
  EXPECT_EQ(secondModel->text(), QStringLiteral("gpt-4o-mini"));
  secondModel->setFocus();
  secondModel->selectAll();
  QTest::keyClick(secondModel, Qt::Key_Backspace);
  EXPECT_EQ(keys->entries()[1].model, QStringLiteral("gpt-4o-mini")) << "the empty text stands for the default";
  EXPECT_TRUE(secondModel->text().isEmpty()) << "while typing, the field keeps what was typed";
  QTest::keyClicks(secondModel, QStringLiteral("gpt-4.1"));
  EXPECT_EQ(keys->entries()[1].model, QStringLiteral("gpt-4.1"));
  EXPECT_EQ(rows()[1], second);
  EXPECT_EQ(secondModel->text(), QStringLiteral("gpt-4.1"));
  secondModel->selectAll();
  QTest::keyClick(secondModel, Qt::Key_Backspace);
  emit secondModel->editingFinished();
  EXPECT_EQ(secondModel->text(), QStringLiteral("gpt-4o-mini")) << "the default once the edit ends";

  // Disabling dims the row and locks its primary button; the primary moves on.
  auto* enabled = first->findChild<QCheckBox*>();
  QTest::mouseClick(enabled, Qt::LeftButton, {}, QPoint(enabled->width() / 2, enabled->height() / 2));
  EXPECT_FALSE(keys->entries()[0].enabled);
  EXPECT_EQ(keys->primaryID(), std::optional<QUuid>(b.id));
  EXPECT_DOUBLE_EQ(static_cast<QGraphicsOpacityEffect*>(first->graphicsEffect())->opacity(), 0.6);
  QToolButton* radio = nullptr;
  for (QToolButton* t : first->findChildren<QToolButton*>())
    if (t->toolTip() == QStringLiteral("Make this the primary key")) radio = t;
  ASSERT_NE(radio, nullptr);
  EXPECT_FALSE(radio->isEnabled());
  EXPECT_TRUE(labelWithText(second, QStringLiteral("PRIMARY"))->isVisibleTo(second));
  QTest::mouseClick(enabled, Qt::LeftButton, {}, QPoint(enabled->width() / 2, enabled->height() / 2));
  EXPECT_DOUBLE_EQ(static_cast<QGraphicsOpacityEffect*>(first->graphicsEffect())->opacity(), 1.0);
  QTest::mouseClick(radio, Qt::LeftButton);
  EXPECT_EQ(keys->primaryID(), std::optional<QUuid>(a.id));

  // Delete removes the row at once, the primary one included.
  QToolButton* trash = nullptr;
  for (QToolButton* t : first->findChildren<QToolButton*>())
    if (t->toolTip().startsWith(QStringLiteral("Delete this key"))) trash = t;
  ASSERT_NE(trash, nullptr);
  QTest::mouseClick(trash, Qt::LeftButton);
  ASSERT_EQ(rows().size(), 1);
  EXPECT_EQ(rows()[0]->id(), b.id);
  EXPECT_EQ(keys->primaryID(), std::optional<QUuid>(b.id));
  EXPECT_FALSE(keys->secret(a.id).has_value());
}

TEST(SettingsViewWithoutKeyring, AKeyAddedWithoutAKeyringIsMarkedInRed) {
  if (settingstest::inChildWithoutKeyring()) {
    Keychain::setTimeout(std::chrono::milliseconds(2000));
    FakeProvider server([](const RecordedRequest&) { return Reply(200); });
    server.serve(LLMProvider::anthropic);
    SettingsModel model;
    PermissionsModel perms;
    ApiKeyStore keys;
    WindowFactory::connectSettingsModel(model, perms);
    SettingsView view(model, keys);
    view.show();
    QLineEdit* key = nullptr;
    for (QLineEdit* e : view.findChildren<QLineEdit*>())
      if (e->echoMode() == QLineEdit::Password) key = e;
    QTest::keyClicks(key, QStringLiteral("sk-ant-unstorable"));
    QTest::mouseClick(buttonWithText(&view, AddKeyView::buttonText()), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !view.addKeyModel().validating(); }, std::chrono::seconds(30)));
    const QList<QLabel*> status = labelsContaining(&view, QStringLiteral("\u2717 not stored"));
    ASSERT_EQ(status.size(), 1);
    EXPECT_EQ(status[0]->palette().color(QPalette::WindowText), UiStyle::color(Tint::red));
    EXPECT_TRUE(labelsContaining(&view, QStringLiteral("added to your keys")).isEmpty());
    // No keyring can be reached: the row says the key cannot be used now.
    QLabel* missing = labelWithText(&view, QStringLiteral("desktop keyring not available \u2014 this key can't be used now"));
    ASSERT_NE(missing, nullptr);
    EXPECT_TRUE(missing->isVisibleTo(&view));
    EXPECT_EQ(key->text(), QStringLiteral("sk-ant-unstorable")) << "kept, so that nothing is lost";
    saveScreenshot(&view, QStringLiteral("settings-keyring-refused-560x740"));
    return;
  }
  settingstest::runInChildWithoutKeyring();
}
