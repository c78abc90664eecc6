// The console's task-settings page ("vztasksettings"); the console defines it, so there is no
// schema of the agent's to check it against.
#pragma once

#include "globalconstants.h"

#include <QString>

namespace VZTaskSettingsNames
{
inline const QString kNamespace = NS_VZ_TASK_SETTINGS;

inline const QString kTaskSettings = QStringLiteral("TaskSettings");
} // namespace VZTaskSettingsNames
