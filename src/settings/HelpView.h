#pragma once
// The help window's content: how Quillmere works, with a button that opens the personas folder.
// One static page in six sections that scrolls when the window is small.
#include <QSize>
#include <QString>
#include <QWidget>

class QVBoxLayout;

class HelpView : public QWidget {
  Q_OBJECT
 public:
  explicit HelpView(const QString& personasFolder, QWidget* parent = nullptr);

  // The window that holds the view: its title and its first size.
  static QString windowTitleText() { return QStringLiteral("Quillmere \u2014 Help"); }
  static QSize windowSize() { return {560, 620}; }
  QSize sizeHint() const override { return windowSize(); }

  static QString openFolderText() { return QStringLiteral("Open Personas Folder in File Manager"); }

 private:
  QVBoxLayout* section(QVBoxLayout* page, const QString& title, const QString& icon);
  void text(QVBoxLayout* section, const QString& text);
  void bullet(QVBoxLayout* section, const QString& key, const QString& text);

  const QString personasFolder_;
};
