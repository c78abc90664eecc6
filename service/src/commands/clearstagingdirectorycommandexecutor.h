// CLEARSTAGING, and the step of STAGE, DEPLOY and the queued update that empties the staging
// directory before it is filled: the directory is deleted with its content and created again.
#pragma once

#include "commandexecutor.h"
#include "metadatainterface.h"

class CClearStagingDirectoryCommandExecutor : public CCommandExecutor
{
public:
    // chained: a step of another command; vexaQueued: the controller-queued variant.
    CClearStagingDirectoryCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                                          bool chained, bool vexaQueued);

    // 0 when the staging directory is empty or missing afterwards; 1 when refused or not
    // cleared.
    int execute() override;
    bool isCommandAllowed() override;

private:
    MetadataInterface m_facade;
    bool m_chained;
    bool m_vexaQueued;
};
