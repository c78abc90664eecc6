/*
 * Runs the metadata layer's namespace initialisation in its forced form, as a command that no
 * state refuses.
 */
#include "registerprovidercommandexecutor.h"

#include "logger.h"
#include "metadatainterface.h"

CRegisterProviderCommandExecutor::CRegisterProviderCommandExecutor(bool serviceMode, bool quiet,
                                                                   MetadataInterface* metadata)
    : CCommandExecutor(serviceMode, quiet, metadata)
{
}

CRegisterProviderCommandExecutor::~CRegisterProviderCommandExecutor() = default;

bool CRegisterProviderCommandExecutor::isCommandAllowed()
{
    return true;
}

int CRegisterProviderCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    ZUVO_LOG_INFO(QStringLiteral("Performing provider registration"));
    // The result is passed on unchanged, so a calling chain sees the initialisation's own code and
    // not a general failure value.
    return m_metadata->initNamespaces(true);
}
