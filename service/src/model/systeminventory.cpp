#include "systeminventory.h"

#include "componentinventory.h"
#include "faileddependencycomponents.h"

namespace
{

// A function rather than a global: records of other units build this one during static
// initialisation, before a global of this unit would be constructed.
QString recordClassName()
{
    return QStringLiteral("CSystemInventory");
}

} // namespace

CSystemInventory::CSystemInventory()
{
    setClassName(recordClassName());
    setHIntent(QStringLiteral("FailedDependencyComponents"),
               HSharedPtr(new CFailedDependencyComponents()), true);
    setHIntent(QStringLiteral("ComponentInventory"), HSharedPtr(new CComponentInventory()), true);
    setBool(QStringLiteral("IsInstallerSuccess"), false);
    setBool(QStringLiteral("hasFailedDependency"), false);
    setBool(QStringLiteral("HasOmittedComponents"), false);
    setString(QStringLiteral("NodeStatus"), QString(""));
    setBool(QStringLiteral("RebootRequiredAfterDeploy"), false);
    setLongLong(QStringLiteral("ComponentCount"), 0);
    setLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), 0);
    setLongLong(QStringLiteral("FirmwareComponentCount"), 0);
    // The agent alone writes the inventory: one mark tells a local copy the controller has not
    // taken yet.
    setBool(QStringLiteral("isWriteSynced"), true);
    enableActiveRecord();
}

CHIntent* CSystemInventory::clone() const
{
    return new CSystemInventory(*this);
}

CHIntent* CSystemInventory::create() const
{
    return new CSystemInventory();
}

bool CSystemInventory::registerPrototype()
{
    // The registry keeps the first prototype of a name; later calls change nothing.
    static const bool registered = [] {
        CHIntent::registerClass(recordClassName(), HSharedPtr(new CSystemInventory()));
        CFailedDependencyComponents::registerPrototype();
        CComponentInventory::registerPrototype();
        return true;
    }();
    return registered;
}

namespace
{

const bool g_registeredAtStart = CSystemInventory::registerPrototype();

} // namespace
