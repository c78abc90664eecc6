#include "recovercommandexecutor.h"

#include "global.h"
#include "globalconstants.h"
#include "isomounter.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "stagingpathrules.h"
#include "wzkormadapter.h"

#include <QFileInfo>

namespace
{
// Nothing repaired.
constexpr int kNothingRecovered = 28;

bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}
} // namespace

CRecoverCommandExecutor::CRecoverCommandExecutor(bool serviceMode, bool quiet,
                                                 MetadataInterface* metadata, CKVRAdapter* adapter,
                                                 CommandExecutorPtr installFinish)
    : CCommandExecutor(serviceMode, quiet, metadata), m_kvrAdapter(adapter),
      m_installFinishExecutor(installFinish)
{
}

CRecoverCommandExecutor::~CRecoverCommandExecutor() = default;

bool CRecoverCommandExecutor::isCommandAllowed()
{
    return true;
}

int CRecoverCommandExecutor::execute()
{
    isCommandAllowed();
    const QString state = m_metadata->getString(NS_SETTINGS, QStringLiteral("RequestStatus"));
    const bool selfUpdate = m_metadata->getBool(NS_ZUVO, QStringLiteral("IsSelfUpdate"));

    const bool staging = same(state, "Staging");
    if (!staging && !same(state, "Installing"))
        return kNothingRecovered;
    // Outside the service a running service owns the request; the service itself leaves the
    // check for on-demand processes to its caller.
    if (!m_serviceMode && CGlobal::isServiceRunning())
        return kNothingRecovered;
    if (m_serviceMode && CGlobal::isUpgradeInProgress())
        return kNothingRecovered;
    return staging ? recoverStaging() : recoverInstalling(selfUpdate);
}

int CRecoverCommandExecutor::recoverStaging()
{
    QString next = QStringLiteral("StageFailed");
    QList<int> additionalIds;
    if (m_metadata->isSchedulePending()) {
        const QString status = m_metadata->getScheduleStatusText();
        if (!same(status, "In Progress")) {
            if (same(status, "Waiting") &&
                same(m_metadata->getScheduleOptions(), "StageImmediatelyAndRetryAtDeployTime")) {
                next = QStringLiteral("Scheduled");
                additionalIds << RetryStageAtScheduleTime;
                if (!m_skipDismount) {
                    CIsoMounter mounter(m_kvrAdapter);
                    if (mounter.dismount(QStringLiteral("DVD")) == 0)
                        ZUVO_LOG_INFO(QStringLiteral("Dismounting ISO Success\n"));
                    else
                        ZUVO_LOG_ERROR(QStringLiteral("Dismounting ISO failed\n"));
                }
            } else {
                next = QStringLiteral("ScheduleFailed");
                additionalIds << ScheduleMissed;
            }
        }
    }
    // The stage killed after inserting its baseline left it inserted: the next stage would find
    // no new mount path, eject it and lose an attempt and its retry delay (ten minutes by
    // default), or fail outright when no retries are set.
    if (next != QLatin1String("Scheduled")) {
        CIsoMounter mounter(m_kvrAdapter);
        if (mounter.releaseLeftImage(
                m_metadata->getString(NS_SETTINGS, QStringLiteral("UriBaseline")),
                QStringLiteral("DVD")) != 0)
            ZUVO_LOG_ERROR(QStringLiteral("Releasing the interrupted stage's image failed\n"));
    }
    QList<QStringList> arguments;
    const int written =
        setStateAndMessage(next, RecoveryStageFailed, additionalIds, false, arguments, QString());
    if (written != 0)
        return written;
    if (next == QLatin1String("StageFailed"))
        ZUVO_LOG_INFO(
            QStringLiteral("Successfully recovered from staging; state set to StageFailed"));
    return RecoveryStageFailed;
}

int CRecoverCommandExecutor::recoverInstalling(bool selfUpdate)
{
    if (selfUpdate) {
        const QString staging = m_metadata->getString(NS_ZUVO, QStringLiteral("StagingDirectory"));
        // The layout is read from the staged files: only from a directory the rules pass.
        QString refusal;
        const bool judged = CStagingPathRules::open(staging, refusal).isOpen();
        const QString report = CWZKORMAdapter::getInstallDetailsPath(
            judged && CWZKORMAdapter::isWZKORMBuild800OrLater(staging));
        if (QFileInfo::exists(report)) {
            ZUVO_LOG_INFO(QStringLiteral(
                "KORM_InstallDetails.xml exists; running deploy finish as part of recovery\n"));
            // The deploy finish reports its own outcome.
            if (m_installFinishExecutor)
                m_installFinishExecutor->execute();
            return kNothingRecovered;
        }
    }
    // A deploy whose agent died may have left its update manager installing: the request is
    // not failed under it (its deploy finish or a later step records the outcome).
    if (CGlobal::isUpdateManagerAlive()) {
        ZUVO_LOG_INFO(QStringLiteral("KORM is running; no recovery needed\n"));
        return kNothingRecovered;
    }
    const int written = setStateAndMessage(QStringLiteral("InstallFailed"), RecoveryDeployFailed);
    if (written != 0)
        return written;
    ZUVO_LOG_INFO(
        QStringLiteral("Successfully recovered from installing; state set to InstallFailed"));
    if (selfUpdate)
        m_metadata->setBool(NS_ZUVO, QStringLiteral("IsSelfUpdate"), false);
    return RecoveryDeployFailed;
}
