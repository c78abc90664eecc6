/*
 * Gathers the registration of the separate record classes into one function that is called
 * explicitly.
 */
#include "recordclasses.h"

#include "namespacerecords.h"
#include "vexainstallsetcomponent.h"
#include "zuvovexadetails.h"

void registerRecordClasses()
{
    CZUVOVexaDetails::registerPrototype();
    registerNamespaceRecordClasses();
    CVEXAInstallSetComponent::registerPrototype();
}
