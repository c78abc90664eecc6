// HELP: the notice line and the help text installed beside the program.
#pragma once

#include "commandexecutor.h"

class CHelpCommandExecutor : public CCommandExecutor
{
public:
    // Relative to the program's directory.
    static const char* const kHelpFile;

    CHelpCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata);

    // 0 when the help text was shown, 1 when its file cannot be read.
    int execute() override;
    bool isCommandAllowed() override;
};
