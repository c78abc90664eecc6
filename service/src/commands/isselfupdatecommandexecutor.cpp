/*
 * Answers from the IsSelfUpdate flag already held in the metadata and examines no package itself,
 * so the printed word is only as current as that flag.
 */
#include "isselfupdatecommandexecutor.h"

#include "globalconstants.h"
#include "metadatainterface.h"

CIsSelfUpdateCommandExecutor::CIsSelfUpdateCommandExecutor(bool serviceMode, bool quiet,
                                                           MetadataInterface* metadata)
    : CCommandExecutor(serviceMode, quiet, metadata)
{
}

bool CIsSelfUpdateCommandExecutor::isCommandAllowed()
{
    return true;
}

int CIsSelfUpdateCommandExecutor::execute()
{
    // The result can be dropped, as the check returns true unconditionally.
    isCommandAllowed();
    const bool selfUpdate = m_metadata->getBool(NS_ZUVO, QStringLiteral("IsSelfUpdate"));
    printMessage(selfUpdate ? QStringLiteral("yes") : QStringLiteral("no"), true, true, Information,
                 0);
    return 1;
}
