// The members a component's records of the deploy inventory share, empty and in their order.
#pragma once

#include "hintent.h"

inline void setComponentRecordMembers(CHIntent& record)
{
    record.setString(QStringLiteral("ComponentFile"), QString(""));
    record.setString(QStringLiteral("ComponentName"), QString(""));
    record.setString(QStringLiteral("ComponentType"), QString(""));
    record.setString(QStringLiteral("VersionInBaseline"), QString(""));
    record.setString(QStringLiteral("InstalledVersion"), QString(""));
}
