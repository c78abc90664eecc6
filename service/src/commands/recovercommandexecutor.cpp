#include "recovercommandexecutor.h"

#include "clock.h"
#include "global.h"
#include "globalconstants.h"
#include "installfinishcommandexecutor.h"
#include "isomounter.h"
#include "logger.h"
#include "messageidcode.h"
#include "metadatainterface.h"
#include "stagerules.h"
#include "stagingpathrules.h"
#include "wzkormadapter.h"
#include "wztoolssysteminventoryns.h"

#include <QDateTime>
#include <QFileInfo>

namespace
{
// Nothing repaired.
constexpr int kNothingRecovered = 28;

bool same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// When this process first found the interrupted run's update manager alive (wall clock, ms): the
// start of a wait whose run left no start of its own. 0 while none waits.
qint64 g_waitingSinceMs = 0;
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

QDateTime CRecoverCommandExecutor::deployStart()
{
    CWZToolsSystemInventoryNS inventory;
    if (m_metadata->getSystemInventory(inventory) != 0)
        return QDateTime();
    bool ok = false;
    return QDateTime::fromString(inventory.getString(QStringLiteral("DeployStartTime"), ok),
                                 QStringLiteral("yyyyMMddhhmmss"));
}

bool CRecoverCommandExecutor::waitsForUpdateManager(bool staging)
{
    const CGlobal::Liveness live = CGlobal::updateManagerLiveness();
    const qint64 now = CClock::nowUtc().toMSecsSinceEpoch();
    if (live == CGlobal::Liveness::NoneAlive) {
        g_waitingSinceMs = 0;
        return false;
    }
    if (g_waitingSinceMs == 0)
        g_waitingSinceMs = now;
    // The wait lasts as long as the run may: its own limit from its start.
    const QDateTime deployBegan = staging ? QDateTime() : deployStart();
    const qint64 began = deployBegan.isValid() ? deployBegan.toMSecsSinceEpoch() : g_waitingSinceMs;
    const qint64 limit =
        staging ? CStageRules::kStagingLimitMs : qint64(CWZKORMAdapter::deployLimitMs());
    if (now - began > limit) {
        ZUVO_LOG_INFO(QStringLiteral("The interrupted run began %1 minutes ago, past its limit of "
                                     "%2 minutes; its request is recovered\n")
                          .arg((now - began) / 60000)
                          .arg(limit / 60000));
        g_waitingSinceMs = 0;
        return false;
    }
    ZUVO_LOG_INFO(live == CGlobal::Liveness::Alive
                      ? QStringLiteral("KORM is running; recovery waits\n")
                      : QStringLiteral("The process list could not be read; recovery waits\n"));
    return true;
}

bool CRecoverCommandExecutor::hasReportOfThisDeploy()
{
    const QString staging = m_metadata->getString(NS_ZUVO, QStringLiteral("StagingDirectory"));
    const QFileInfo report(
        CWZKORMAdapter::getInstallDetailsPath(CWZKORMAdapter::isWZKORMBuild800OrLater(staging)));
    const QDateTime began = deployStart();
    // One from before this deploy (an earlier run's) is not its outcome.
    return report.exists() && began.isValid() &&
           report.lastModified().toSecsSinceEpoch() >= began.toSecsSinceEpoch();
}

int CRecoverCommandExecutor::recoverStaging()
{
    // The killed stage's update manager may still analyse the mounted image.
    if (waitsForUpdateManager(true))
        return kRecoveryWaits;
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
    // not failed under it, and a later step looks again.
    if (waitsForUpdateManager(false))
        return kRecoveryWaits;
    // What the update manager of this deploy reported is its outcome.
    auto* finish = dynamic_cast<CInstallFinishCommandExecutor*>(m_installFinishExecutor.data());
    if (!selfUpdate && finish && hasReportOfThisDeploy()) {
        ZUVO_LOG_INFO(QStringLiteral("The interrupted deploy's install details exist; its outcome "
                                     "is recorded from them\n"));
        finish->recordReportedOutcome();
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
