#include "settings/SettingsModel.h"

SettingsModel::SettingsModel(QObject* parent) : QObject(parent) {}
