// The record classes of the agent, registered by name before the store or a metadata file is
// used. A class registered only by a static initialiser inside a static library can be
// dropped by the linker and then silently gets no table.
#pragma once

#include <QStringList>

// Registers every record class; calling it again changes nothing.
void registerRecordClasses();
