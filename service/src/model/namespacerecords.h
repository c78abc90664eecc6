// Registration of the namespace record classes by class name.
#pragma once

// Enters the prototype of every registered namespace record class in the class registry
// (idempotent), so the object store can create them by name and the database gets their tables.
// Each class also registers itself at static initialisation, but only when the linker keeps its
// object file: the entry point and the tests call this before anything needs a class by name.
// The settings sub-records CZUVOOptionalComponents, CZUVORebootOptions and
// CZUVOInstallationOptions stay unregistered on purpose.
void registerNamespaceRecordClasses();
