#pragma once
// One stored AI key in the settings window: the primary button, the label with the provider and
// a "PRIMARY" badge, the key's model (every edit goes to the store), the enabled switch and the
// delete button. A disabled key's row is dimmed. The row is updated in place when the store
// changes, so a model being typed is not interrupted.
#include <QUuid>
#include <QWidget>

#include "brain/ApiKeyStore.h"

class QCheckBox;
class QGraphicsOpacityEffect;
class QLabel;
class QLineEdit;
class QToolButton;

class KeyRowView : public QWidget {
  Q_OBJECT
 public:
  KeyRowView(ApiKeyStore& keys, const ApiKeyEntry& entry, QWidget* parent = nullptr);

  // Shows the entry as the store now has it, with what the keyring said of its secret: a secret
  // it does not hold (the key is never used), or no keyring to reach (the key cannot be used now).
  void showEntry(const ApiKeyEntry& entry, bool primary, SecretState secret);
  // The row's note for a secret in that state; empty when the key can be used.
  static QString secretNote(SecretState secret);
  const QUuid& id() const { return entry_.id; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ApiKeyStore& keys_;
  ApiKeyEntry entry_;
  QToolButton* primaryButton_;
  QLabel* label_;
  QLabel* provider_;
  QLabel* badge_;
  QLabel* missing_;
  QLineEdit* model_;
  QCheckBox* enabled_;
  QToolButton* delete_;
  QGraphicsOpacityEffect* dim_;
  bool primary_ = false;
  bool editing_ = false;  // the model field is being typed in
};
