#pragma once
// The personas manager's content: the persona list with create, commit and git set-up on the
// left, the editor of the selected persona with its history, save and activate on the right.
#include <QString>
#include <QWidget>
#include <functional>

class PersonaStore;

class PersonaManagerView : public QWidget {
  Q_OBJECT
 public:
  PersonaManagerView(PersonaStore& store, std::function<void(const QString&)> onActivate, QWidget* parent = nullptr);
};
