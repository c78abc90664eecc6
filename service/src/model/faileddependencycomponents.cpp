#include "faileddependencycomponents.h"

#include "componentrecordmembers.h"

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CFailedDependencyComponents");
}

} // namespace

CFailedDependencyComponents::CFailedDependencyComponents()
{
    setClassName(recordClassName());
    setComponentRecordMembers(*this);
    setString(QStringLiteral("ReasonForFailedDependency"), QString(""));
    enableActiveRecord();
}

CHIntent* CFailedDependencyComponents::clone() const
{
    return new CFailedDependencyComponents(*this);
}

CHIntent* CFailedDependencyComponents::create() const
{
    return new CFailedDependencyComponents();
}

bool CFailedDependencyComponents::registerPrototype()
{
    // The registry keeps the first prototype of a name; later calls change nothing.
    static const bool registered = [] {
        CHIntent::registerClass(recordClassName(), HSharedPtr(new CFailedDependencyComponents()));
        return true;
    }();
    return registered;
}

namespace
{

const bool g_registeredAtStart = CFailedDependencyComponents::registerPrototype();

} // namespace
