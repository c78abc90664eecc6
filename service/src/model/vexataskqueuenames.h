// The controller's update task queue ("updatetaskqueue").
#pragma once

#include "globalconstants.h"

#include <QString>

namespace TaskQueueNames
{
inline const QString kNamespace = NS_UPDATE_TASK_QUEUE;

inline const QString kMembers = QStringLiteral("Members");
inline const QString kMemberCount = QStringLiteral("Members@odata.count");
inline const QString kState = QStringLiteral("State");
// Task states.
inline const QString kPending = QStringLiteral("Pending");
inline const QString kInProgress = QStringLiteral("InProgress");
} // namespace TaskQueueNames
