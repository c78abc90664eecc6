// ISSELFUPDATE: prints "yes" when a staged baseline carries a newer package of the agent
// itself (IsSelfUpdate of the tool namespace), "no" otherwise.
#pragma once

#include "commandexecutor.h"

class CIsSelfUpdateCommandExecutor : public CCommandExecutor
{
public:
    CIsSelfUpdateCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata);

    // 1 with either answer: the printed word is the answer.
    int execute() override;
    bool isCommandAllowed() override;
};
