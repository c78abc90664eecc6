/*
 * Empties the staging directory named in the stored settings, if the request status allows it. The
 * stored path may first be replaced by a current one, which is written back, and is then opened
 * and judged by the staging rules. That open yields three outcomes: refused, missing, or a
 * descriptor through which the content is removed. A missing directory counts as success, because
 * there is nothing left to clear.
 */
#include "clearstagingdirectorycommandexecutor.h"

#include "global.h"
#include "globalconstants.h"
#include "logger.h"
#include "stagerules.h"
#include "stagingpathrules.h"

namespace
{
const QString kStagingDirectory = QStringLiteral("StagingDirectory");
}

// The facade is initialised from the dereferenced pointer, so metadata must not be null.
CClearStagingDirectoryCommandExecutor::CClearStagingDirectoryCommandExecutor(
    bool serviceMode, bool quiet, MetadataInterface* metadata, bool chained, bool vexaQueued)
    : CCommandExecutor(serviceMode, quiet, metadata), m_facade(*metadata), m_chained(chained),
      m_vexaQueued(vexaQueued)
{
}

bool CClearStagingDirectoryCommandExecutor::isCommandAllowed()
{
    const QString state = m_facade.getString(NS_SETTINGS, QStringLiteral("RequestStatus"));
    // The same status can be judged differently for a chained step or the queued variant, so both
    // flags go into the decision.
    if (CStageRules::clearAllowed(state, m_chained, m_vexaQueued))
        return true;
    printMessage(QStringLiteral("Current deploy status is %1. Staging directory cannot be cleared "
                                "in this state")
                     .arg(state),
                 true, true, Information, 0);
    return false;
}

int CClearStagingDirectoryCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;

    const QString stored = m_facade.getString(NS_ZUVO, kStagingDirectory);
    ZUVO_LOG_INFO(
        QStringLiteral("Clearing staging directory %1").arg(CStagingPathRules::printable(stored)));
    bool replaced = false;
    // Sets replaced when the stored path gives way to another one. The path is normalised
    // afterwards, so the value saved, opened and reported is the same.
    const QString path =
        CStagingPathRules::normalised(CStageRules::currentStagingDirectory(stored, replaced));
    if (replaced) {
        ZUVO_LOG_INFO(QStringLiteral("Updating branded staging directory to debranded one"));
        ZUVO_LOG_INFO(QStringLiteral("The new staging directory is: %1").arg(path));
        // A failed save is only logged: this run goes on with the new path, and the old one stays
        // stored for the next run to replace again.
        if (m_facade.setString(NS_ZUVO, kStagingDirectory, path) != 0)
            ZUVO_LOG_INFO(QStringLiteral("Failed to update the new staging directory in KVR"));
    }

    // A console or a SET may name any directory: only one the staging rules allow is emptied,
    // and only the very directory they judged.
    QString refusal;
    // Stays in scope to the end of the method, because the emptying works through its descriptor.
    const CDirectoryDescriptor checked = CStagingPathRules::open(path, refusal);
    if (!refusal.isEmpty()) {
        // Both values go into one arg() call, which fills the markers in a single pass; a path
        // that itself contains "%2" is not mistaken for a marker.
        ZUVO_LOG_ERROR(QStringLiteral("Staging directory %1 cannot be cleared: %2")
                           .arg(CStagingPathRules::printable(path), refusal));
        printMessage(QStringLiteral("Failed to clear staging directory"), true, true, Error, 0);
        return 1;
    }
    // Tested after the refusal: a closed descriptor means a missing directory only when no reason
    // was given.
    if (!checked.isOpen()) {
        printMessage(QStringLiteral("Clear staging: Staging directory %1 does not exist")
                         .arg(CStagingPathRules::printable(path)),
                     true, true, Error, 0);
        return 0;
    }
    // Emptied in place through the descriptor judged: removed and made again by name, the name
    // could be taken in between by whoever may create names beside it.
    if (CGlobal::emptyDirectoryAt(checked.fd(), path)) {
        printMessage(QStringLiteral("Cleared Staging directory"), true, true, Information, 0);
        return 0;
    }
    printMessage(QStringLiteral("Failed to clear staging directory"), true, true, Error, 0);
    return 1;
}
