#include "zuvoschedule.h"

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CZUVOSchedule");
}

} // namespace

CZUVOSchedule::CZUVOSchedule()
{
    setClassName(recordClassName());
    setString(QStringLiteral("DateTime"), QString(""));
    setLongLong(QStringLiteral("Recurrence"), 0);
    setString(QStringLiteral("ScheduleType"), QString(""));
    setString(QStringLiteral("ScheduleStatus"), QString(""));
    setString(QStringLiteral("ScheduleOptions"), QString(""));
    enableActiveRecord();
}

CHIntent* CZUVOSchedule::clone() const
{
    return new CZUVOSchedule(*this);
}

CHIntent* CZUVOSchedule::create() const
{
    return new CZUVOSchedule();
}

bool CZUVOSchedule::registerPrototype()
{
    // The registry keeps the first prototype of a name; later calls change nothing.
    static const bool registered = [] {
        CHIntent::registerClass(recordClassName(), HSharedPtr(new CZUVOSchedule()));
        return true;
    }();
    return registered;
}

namespace
{

const bool g_registeredAtStart = CZUVOSchedule::registerPrototype();

} // namespace
