// Program-wide utilities: every one is a static member of CGlobal, which is never instantiated.
// The shared constants and program-wide objects are declared in globalconstants.h.
#pragma once

#include "globalconstants.h"

#include <QString>
#include <QStringList>

class CGlobal
{
public:
    CGlobal();
    virtual ~CGlobal() = default;
    virtual void abstractHolder() = 0;

    // --- message identifiers ---

    // --- directories, console and program-wide setters ---

    // --- process runners ---

    // --- files and directories ---

    // --- host probes ---

    // --- cryptography ---

    // --- signature verification ---

    // --- start-up, paths and platform hooks ---

    // --- host operations of the commands ---
};
