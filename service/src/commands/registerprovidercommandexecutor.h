// The forced provider registration as a step of the deployment chains: the agent registered as
// the controller's data provider again, with its pages, registries and schemas published.
#pragma once

#include "commandexecutor.h"

class CRegisterProviderCommandExecutor : public CCommandExecutor
{
public:
    CRegisterProviderCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata);
    ~CRegisterProviderCommandExecutor() override;

    // The forced initialisation's result (0 registered).
    int execute() override;
    // Always true.
    bool isCommandAllowed() override;
};
