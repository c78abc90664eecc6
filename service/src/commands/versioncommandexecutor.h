// VERSION: the agent's name and version, or the version alone in the short form.
#pragma once

#include "commandexecutor.h"

class CVersionCommandExecutor : public CCommandExecutor
{
public:
    // First line of HELP and of the long VERSION.
    static const char* const kNoticeLine;
    static const char* const kProductName;
    static const char* const kVersion;

    CVersionCommandExecutor(bool serviceMode, bool quiet, MetadataInterface* metadata,
                            bool shortForm);

    int execute() override;
    bool isCommandAllowed() override;

private:
    bool m_shortForm;
};
