#include "componentinventory.h"

#include "componentrecordmembers.h"

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CComponentInventory");
}

} // namespace

CComponentInventory::CComponentInventory()
{
    setClassName(recordClassName());
    setComponentRecordMembers(*this);
    setString(QStringLiteral("PreviousInstalledVersion"), QString(""));
    setString(QStringLiteral("RebootRequired"), QString(""));
    setString(QStringLiteral("DeploymentResult"), QString(""));
    enableActiveRecord();
}

CHIntent* CComponentInventory::clone() const
{
    return new CComponentInventory(*this);
}

CHIntent* CComponentInventory::create() const
{
    return new CComponentInventory();
}

bool CComponentInventory::registerPrototype()
{
    // The registry keeps the first prototype of a name; later calls change nothing.
    static const bool registered = [] {
        CHIntent::registerClass(recordClassName(), HSharedPtr(new CComponentInventory()));
        return true;
    }();
    return registered;
}

namespace
{

const bool g_registeredAtStart = CComponentInventory::registerPrototype();

} // namespace
