// The agent's task-settings page ("tasksettings").
#pragma once

#include "globalconstants.h"

#include <QString>

namespace TaskSettingsNames
{
inline const QString kNamespace = NS_TASK_SETTINGS;

inline const QString kTaskSettings = QStringLiteral("TaskSettings");
} // namespace TaskSettingsNames
