// CLEARVEXACREDS: removes the stored controller user name and password, unless a request is
// in progress.
#pragma once

#include "commandexecutor.h"

class CClearVEXACredsCommandExecutor : public CCommandExecutor
{
public:
    CClearVEXACredsCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata);
    ~CClearVEXACredsCommandExecutor() override;

    // 0 removed, 1 not removed (also without a stored record), 15 refused.
    int execute() override;
    bool isCommandAllowed() override;

    // Staging, Installing and Activating (letter case ignored) keep the stored login material.
    static bool isRequestInProgress(const QString& requestStatus);
};
