/*
 * Registers the namespace record classes by calling each class's own registerPrototype in turn.
 * Naming the classes here also makes a linker keep their object files, which a static library
 * could otherwise drop.
 */
#include "namespacerecords.h"

#include "systeminventory.h"
#include "vzdata.h"
#include "vzinstallschedule.h"
#include "vzinstallstate.h"
#include "zuvodata.h"
#include "zuvoschedule.h"
#include "zuvosettingsdata.h"

void registerNamespaceRecordClasses()
{
    CZUVOData::registerPrototype();
    CZUVOSettingsData::registerPrototype();
    CVZData::registerPrototype();
    // Also registers CFailedDependencyComponents and CComponentInventory.
    CSystemInventory::registerPrototype();
    CVZInstallState::registerPrototype();
    CZUVOSchedule::registerPrototype();
    CVZInstallSchedule::registerPrototype();
}
