#pragma once
// The answer to "Check for Updates…" as a small message box: up to date, a newer version (with a
// button that opens its download page, when there is one the browser may open), or why the check
// failed. Every text in it is plain text. Main thread only; set as the update checker's presenter.
struct UpdateCheckResult;

namespace UpdateDialog {

// Shows the result and waits until the user closes the box; does nothing without a QApplication.
void present(const UpdateCheckResult& result);

}  // namespace UpdateDialog
