/*
 * Shows the result of an update check in a modal message box and, if the user asks for it, opens
 * the download page in the browser. The result's kind picks icon and texts; only an available
 * update with a page adds buttons of its own. The labels are set to plain text once the texts are
 * in place, and the click is looked at after the box has closed.
 */
#include "app/UpdateDialog.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "services/UpdateController.h"

namespace UpdateDialog {

void present(const UpdateCheckResult& result) {
  // A message box is a widget and needs a QApplication; the cast also gives null when there is no
  // application object at all.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("Quillmere"));
  // Stays null unless the download button is added, which the test after exec() relies on.
  QPushButton* download = nullptr;
  switch (result.kind) {
    case UpdateCheckResult::Kind::upToDate:
      box.setIcon(QMessageBox::Information);
      box.setText(QStringLiteral("You\u2019re up to date."));
      box.setInformativeText(QStringLiteral("Quillmere ") + result.current +
                             QStringLiteral(" is the newest version available."));
      break;
    case UpdateCheckResult::Kind::failed:
      box.setIcon(QMessageBox::Warning);
      box.setText(QStringLiteral("Could not check for updates."));
      box.setInformativeText(result.error);
      break;
    case UpdateCheckResult::Kind::updateAvailable:
      box.setIcon(QMessageBox::Information);
      box.setText(QStringLiteral("Quillmere ") + result.latest + QStringLiteral(" is available."));
      if (result.downloadPage.isEmpty()) {
        box.setInformativeText(QStringLiteral("You have ") + result.current + QStringLiteral("."));
        // Without buttons of its own the box gets the standard OK button.
        break;
      }
      box.setInformativeText(QStringLiteral("You have ") + result.current +
                             QStringLiteral(". Open the download page to get the new version."));
      download = box.addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
      box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
      box.setDefaultButton(download);
      break;
  }
  // The texts hold what the feed and the network said: plain text in every label, so that no
  // markup in them is rendered, loads an image or becomes a link.
  box.setTextFormat(Qt::PlainText);
  // Finds just the labels that exist by now, so it must come after the texts are set.
  for (QLabel* label : box.findChildren<QLabel*>()) {
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
  }
  // Runs a nested event loop, so other events are handled meanwhile; `result` must stay alive
  // until the box closes, as its page is read afterwards.
  box.exec();
  if (download && box.clickedButton() == download) QDesktopServices::openUrl(result.downloadPage);
}

}  // namespace UpdateDialog
