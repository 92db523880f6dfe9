#pragma once
// The settings window's add-key form: provider, label and model on one line, the masked key and
// "Validate & Add" on the next, and the outcome below. It shows and edits an AddKeyModel; while a
// validation runs the whole form is locked, so what was sent is what gets stored.
#include <QGroupBox>

class AddKeyModel;
class ApiKeyStore;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class AddKeyView : public QGroupBox {
  Q_OBJECT
 public:
  AddKeyView(AddKeyModel& model, ApiKeyStore& keys, QWidget* parent = nullptr);

  static QString buttonText() { return QStringLiteral("Validate & Add"); }
  static QString busyButtonText() { return QStringLiteral("Validating\u2026"); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void showModel();
  void fitStatus();
  void showStatus();

  AddKeyModel& model_;
  QComboBox* provider_;
  QLineEdit* label_;
  QLineEdit* modelField_;
  QLineEdit* key_;
  QPushButton* button_;
  QLabel* status_;
};
