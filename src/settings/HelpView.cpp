#include "settings/HelpView.h"

// The page's sections are added by the help view's own change.
HelpView::HelpView(const QString&, QWidget* parent) : QWidget(parent) {}
