#pragma once
// The overlay's root view: the header (status dot, title, busy spinner, pass-through badge,
// microphone picker, persona menu, new-session, settings and update buttons; the input meters
// and the sensitivity control), the transcript beside the brain's three panels, and the steer
// box. It only reads the live state; every user action leaves through one of its callbacks (a
// code block's copy button puts the code on the clipboard itself).
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

#include "overlay/RichText.h"

class AppState;
class BrainPane;
class IconLabel;
class MeterView;
class QComboBox;
class QHBoxLayout;
class QMenu;
class QMessageBox;
class QToolButton;
class SensitivityControl;
class Spinner;
class SteerBox;
class TranscriptPane;

class ContentView : public QWidget {
  Q_OBJECT
 public:
  struct Callbacks {
    std::function<void(const QString&)> onSteer;
    std::function<void(const QString&)> onPickMic;
    std::function<void(const QString&)> onPickPersona;
    std::function<void()> onOpenPersonas;
    std::function<void()> onOpenSettings;
    std::function<void()> onNewSession;
    // The update button: look for a newer version now.
    std::function<void()> onCheckForUpdates;
    // The user picked another sensitivity ("low", "medium" or "high").
    std::function<void(const QString&)> onSensitivity;
    // The sensitivity in use when the view is built; "medium" when not given.
    std::function<QString()> storedSensitivity;
  };

  using Fence = RichText::Fence;
  static QList<Fence> parseFences(const QString& text) { return RichText::parseFences(text); }
  static AttributedText inlineMarkdown(const QString& text) { return RichText::inlineMarkdown(text); }

  static constexpr int minimumWidth = 720;
  static constexpr int minimumHeight = 500;

  // Asks storedSensitivity for the sensitivity control's setting; nothing else happens until the
  // live state changes or the user acts.
  ContentView(AppState& state, Callbacks callbacks, QWidget* parent = nullptr);

  // The parts, for the panel and for tests.
  QComboBox* micPicker() const { return micPicker_; }
  QToolButton* personaButton() const { return personaButton_; }
  QMenu* personaMenu() const { return personaMenu_; }
  QToolButton* newSessionButton() const { return newSessionButton_; }
  QToolButton* settingsButton() const { return settingsButton_; }
  QToolButton* updateButton() const { return updateButton_; }
  Spinner* spinner() const { return spinner_; }
  IconLabel* passThroughBadge() const { return badge_; }
  MeterView* meter(int channel) const { return meters_[channel]; }
  SensitivityControl* sensitivity() const { return sensitivity_; }
  TranscriptPane* transcript() const { return transcript_; }
  BrainPane* brain() const { return brain_; }
  SteerBox* steer() const { return steer_; }
  // The new-session confirmation while it is shown.
  QMessageBox* confirmation() const { return confirmation_; }
  bool confirmNewSession() const { return confirmation_ != nullptr; }
  // The widgets of header row 1 that are shown, left to right.
  QList<QWidget*> headerRowItems() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* buildHeader();
  void addStatus(QHBoxLayout* row);
  QWidget* buildMicPicker();
  QWidget* buildPersonaMenu();
  void addActionButtons(QHBoxLayout* row);
  QHBoxLayout* buildLevels(QWidget* header);
  void followState();
  void syncMeters();
  void syncMics();
  void syncPersonas();
  void syncUpdate();
  void askNewSession();

  AppState& state_;
  Callbacks callbacks_;
  QString vadSensitivity_;

  QWidget* row1_ = nullptr;
  Spinner* spinner_ = nullptr;
  IconLabel* badge_ = nullptr;
  QComboBox* micPicker_ = nullptr;
  QToolButton* personaButton_ = nullptr;
  QMenu* personaMenu_ = nullptr;
  QToolButton* newSessionButton_ = nullptr;
  QToolButton* settingsButton_ = nullptr;
  QToolButton* updateButton_ = nullptr;
  MeterView* meters_[2] = {nullptr, nullptr};
  SensitivityControl* sensitivity_ = nullptr;
  TranscriptPane* transcript_ = nullptr;
  BrainPane* brain_ = nullptr;
  SteerBox* steer_ = nullptr;
  QMessageBox* confirmation_ = nullptr;
};
