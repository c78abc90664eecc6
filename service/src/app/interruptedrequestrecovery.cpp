#include "interruptedrequestrecovery.h"

#include "global.h"
#include "logger.h"

#include <QString>
#include <QStringList>
#include <unistd.h>

namespace
{
constexpr int kListingLimitMs = 30000;
// "UID PID PPID C STIME TTY TIME CMD": the command line starts at the eighth field.
constexpr int kPidField = 1;
constexpr int kCommandField = 7;
} // namespace

CInterruptedRequestRecovery::CInterruptedRequestRecovery(const Steps& steps) : m_steps(steps) {}

bool CInterruptedRequestRecovery::step()
{
    if (m_done)
        return false;
    if (m_steps.onDemandProcessAlive()) {
        ZUVO_LOG_INFO(QStringLiteral(
            "An onDemand ZUVO process is running; recovery of an interrupted request waits\n"));
        return false;
    }
    m_done = true;
    const int result = m_steps.recover();
    ZUVO_LOG_INFO(QStringLiteral("Recovery of an interrupted request returned %1\n").arg(result));
    return true;
}

bool CInterruptedRequestRecovery::listsOnDemandProcess(const QByteArray& listing, qint64 ownPid)
{
    const QStringList lines = QString::fromLocal8Bit(listing).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() <= kCommandField + 1)
            continue;
        bool ok = false;
        const qint64 pid = fields[kPidField].toLongLong(&ok);
        // The header's "PID" does not parse.
        if (!ok || pid == ownPid)
            continue;
        if (fields[kCommandField + 1].startsWith(QLatin1Char('-')))
            return true;
    }
    return false;
}

bool CInterruptedRequestRecovery::onDemandProcessAlive()
{
    QByteArray listing;
    if (!CGlobal::runProcess(QString(), QStringLiteral("ps"),
                             {QStringLiteral("-fC"), QStringLiteral("zuvo")}, listing,
                             kListingLimitMs)) {
        ZUVO_LOG_ERROR(QStringLiteral("Unable to read the process list"));
        return true;
    }
    return listsOnDemandProcess(listing, qint64(::getpid()));
}
