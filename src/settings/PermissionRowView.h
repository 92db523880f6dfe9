#pragma once
// The rows of the settings window's audio section: one per permission (a coloured dot, the title
// and, by state, "granted" or the buttons that ask again and open the sound settings), and one
// per channel of the audio self-check (a dot and the measured value).
#include <QString>
#include <QWidget>
#include <functional>

#include "shell/PermissionsModel.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
namespace ViewStyle {
class Dot;
}

class PermissionRowView : public QWidget {
  Q_OBJECT
 public:
  // `request` asks for the permission again; `openPane` opens the sound settings at this row.
  PermissionRowView(const QString& title, std::function<void()> request, std::function<void()> openPane,
                    QWidget* parent = nullptr);
  void setState(PermissionsModel::State state);
  PermissionsModel::State state() const { return state_; }

  static QString requestAccessText() { return QStringLiteral("Request Access"); }
  static QString requestText() { return QStringLiteral("Request"); }
  static QString openSettingsText() { return QStringLiteral("Open Sound Settings"); }

 private:
  ViewStyle::Dot* dot_;
  QLabel* granted_;
  QPushButton* requestAccess_;
  QPushButton* request_;
  QPushButton* openSettings_;
  PermissionsModel::State state_ = PermissionsModel::State::unknown;
};

class FlowRowView : public QWidget {
  Q_OBJECT
 public:
  explicit FlowRowView(const QString& label, QWidget* parent = nullptr);
  // Green when the value begins with "✓", orange while it is "…", else red.
  void setValue(const QString& value);
  QString value() const;

 private:
  ViewStyle::Dot* dot_;
  QLabel* value_;
};
