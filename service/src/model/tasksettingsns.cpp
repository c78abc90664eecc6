#include "tasksettingsns.h"

CTaskSettingsNS::CTaskSettingsNS()
{
    setClassName(QStringLiteral("CTaskSettingsNS"));
}

// The agent's own task settings are taken as they come.
bool CTaskSettingsNS::validate() const
{
    return true;
}
