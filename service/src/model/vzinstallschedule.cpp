#include "vzinstallschedule.h"

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CVZInstallSchedule");
}

} // namespace

CVZInstallSchedule::CVZInstallSchedule()
{
    setClassName(recordClassName());
    setString(QStringLiteral("DateTime"), QString(""));
    setString(QStringLiteral("ScheduleOptions"), QString(""));
    setString(QStringLiteral("ScheduleType"), QString(""));
    setString(QStringLiteral("ScheduledDelayedDateTime"), QString(""));
    enableActiveRecord();
}

CHIntent* CVZInstallSchedule::clone() const
{
    return new CVZInstallSchedule(*this);
}

CHIntent* CVZInstallSchedule::create() const
{
    return new CVZInstallSchedule();
}

bool CVZInstallSchedule::registerPrototype()
{
    // The registry keeps the first prototype of a name; later calls change nothing.
    static const bool registered = [] {
        CHIntent::registerClass(recordClassName(), HSharedPtr(new CVZInstallSchedule()));
        return true;
    }();
    return registered;
}

namespace
{

const bool g_registeredAtStart = CVZInstallSchedule::registerPrototype();

} // namespace
