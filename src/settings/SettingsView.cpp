#include "settings/SettingsView.h"

// The window's rows are added by the settings view's own change.
SettingsView::SettingsView(SettingsModel&, ApiKeyStore&, PermissionsModel&, QWidget* parent) : QWidget(parent) {}
