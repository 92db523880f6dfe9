#pragma once
// The steer box at the bottom of the overlay: a one-line field for private notes to the brain.
// Return sends the trimmed note; Up and Down walk through the notes sent before (newest first),
// as in a shell. The overlay does not take the keyboard when clicked, so the field asks for it
// while the user types in it and gives it back when it loses focus.
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "overlay/OverlayWidgets.h"

// The notes sent from this overlay, oldest first, and the recall position.
class SteerHistory {
 public:
  // Return: the note to send (trimmed), absent for a blank text; browsing ends either way.
  std::optional<QString> submit(const QString& text);
  // Up / Down: the text to show, absent when the key is left to the field.
  std::optional<QString> up();
  std::optional<QString> down();

  const QStringList& entries() const { return entries_; }
  int index() const { return index_; }

 private:
  QStringList entries_;
  int index_ = -1;
};

class SteerField : public QLineEdit {
  Q_OBJECT
 public:
  SteerField(SteerHistory& history, QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void takeKeyboard();
  void releaseKeyboard();

  SteerHistory& history_;
};

class SteerBox : public RoundedFrame {
  Q_OBJECT
 public:
  SteerBox(std::function<void(const QString&)> onSteer, QWidget* parent = nullptr);
  SteerField* field() const { return field_; }
  const SteerHistory& history() const { return history_; }

 private:
  void submit();

  SteerHistory history_;
  SteerField* field_;
  std::function<void(const QString&)> onSteer_;
};
