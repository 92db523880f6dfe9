#pragma once
// The rows of the settings window's audio section: one per permission (a coloured dot, the title
// and, by state, "granted" or the buttons that ask again and open the sound settings), and one
// per channel of the audio self-check (a dot and the measured value).
#include <QString>
#include <QWidget>
#include <functional>

#include "settings/SettingsModel.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
namespace UiStyle {
class Dot;
}

class PermissionRowView : public QWidget {
  Q_OBJECT
 public:
  // `request` asks for the permission again; `openPane` opens the sound settings at this row.
  PermissionRowView(const QString& title, std::function<void()> request, std::function<void()> openPane,
                    QWidget* parent = nullptr);
  void setState(SettingsModel::Permission state);
  SettingsModel::Permission state() const { return state_; }

  static QString requestAccessText() { return QStringLiteral("Request Access"); }
  static QString requestText() { return QStringLiteral("Request"); }
  static QString openSettingsText() { return QStringLiteral("Open Sound Settings"); }

 private:
  UiStyle::Dot* dot_;
  QLabel* granted_;
  QPushButton* requestAccess_;
  QPushButton* request_;
  QPushButton* openSettings_;
  SettingsModel::Permission state_ = SettingsModel::Permission::unknown;
};

class FlowRowView : public QWidget {
  Q_OBJECT
 public:
  explicit FlowRowView(const QString& label, QWidget* parent = nullptr);
  // Green when the value begins with "✓", orange while it is "…", else red.
  void setValue(const QString& value);
  QString value() const;

 private:
  UiStyle::Dot* dot_;
  QLabel* value_;
};
