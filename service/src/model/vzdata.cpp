#include "vzdata.h"

#include "vzinstallschedule.h"
#include "vzinstallstate.h"

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CVZData");
}

} // namespace

CVZData::CVZData()
{
    setClassName(recordClassName());
    setString(QStringLiteral("BaselineUri"), QString(""));
    // The console's own switch: false here, true in the agent's settings.
    setBool(QStringLiteral("EnableVexaQueuedUpdates"), false);
    setHIntent(QStringLiteral("InstallState"), HSharedPtr(new CVZInstallState()), true);
    setHIntent(QStringLiteral("InstallSchedule"), HSharedPtr(new CVZInstallSchedule()), true);
    setString(QStringLiteral("InstallType"), QString(""));
    setString(QStringLiteral("etag"), QString(""));
    setBool(QStringLiteral("isWriteSynced"), true);
    enableActiveRecord();
}

CHIntent* CVZData::clone() const
{
    return new CVZData(*this);
}

CHIntent* CVZData::create() const
{
    return new CVZData();
}

bool CVZData::registerPrototype()
{
    // The registry keeps the first prototype of a name; later calls change nothing.
    static const bool registered = [] {
        CHIntent::registerClass(recordClassName(), HSharedPtr(new CVZData()));
        return true;
    }();
    return registered;
}

namespace
{

const bool g_registeredAtStart = CVZData::registerPrototype();

} // namespace
