#include "personasview/PersonaManagerView.h"

// The list and the editor are added by the manager's own change.
PersonaManagerView::PersonaManagerView(PersonaStore&, std::function<void(const QString&)>, QWidget* parent)
    : QWidget(parent) {}
