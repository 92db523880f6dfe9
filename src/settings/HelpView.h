#pragma once
// The help window's content: how Quillmere works, with a button that opens the personas folder.
#include <QString>
#include <QWidget>

class HelpView : public QWidget {
  Q_OBJECT
 public:
  explicit HelpView(const QString& personasFolder, QWidget* parent = nullptr);
};
