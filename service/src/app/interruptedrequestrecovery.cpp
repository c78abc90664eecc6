#include "interruptedrequestrecovery.h"

#include "global.h"
#include "logger.h"
#include "recovercommandexecutor.h"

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
    switch (m_steps.onDemandProcesses()) {
    case Listing::OnDemandAlive:
        ZUVO_LOG_INFO(QStringLiteral(
            "An onDemand ZUVO process is running; recovery of an interrupted request waits\n"));
        return false;
    case Listing::Unreadable:
        ZUVO_LOG_INFO(QStringLiteral("The process list could not be read; recovery of an "
                                     "interrupted request waits\n"));
        return false;
    case Listing::NoneAlive:
        break;
    }
    m_done = true;
    const int result = m_steps.recover();
    ZUVO_LOG_INFO(QStringLiteral("Recovery of an interrupted request returned %1\n").arg(result));
    // Left to a live update manager or to a list that could not be read: asked again at the
    // next step, until it is decided.
    if (result == CRecoverCommandExecutor::kRecoveryWaits)
        m_done = false;
    return true;
}

namespace
{

// The fields of a listing line of the "ps -f" form; empty for any other line.
QStringList listingFields(const QString& line)
{
    const QStringList fields = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() <= kCommandField)
        return QStringList();
    return fields;
}

// The command word of a run as the entry point reads it: "/svc" anywhere makes a service, and
// "/waitforupgrade" ends the process at once; any other word with a leading "-" or "/" is an
// on-demand command (the parser takes both prefixes in any case).
bool isOnDemandCommandWord(const QString& word)
{
    if (word.contains(QLatin1String("/svc"), Qt::CaseInsensitive) ||
        word.contains(QLatin1String("/waitforupgrade"), Qt::CaseInsensitive))
        return false;
    return word.startsWith(QLatin1Char('-')) || word.startsWith(QLatin1Char('/'));
}

bool g_unreadableListLogged = false;

} // namespace

bool CInterruptedRequestRecovery::isProcessListing(const QByteArray& listing)
{
    for (const QString& line : QString::fromLocal8Bit(listing).split(QLatin1Char('\n'))) {
        const QStringList fields = listingFields(line);
        bool ok = false;
        if (!fields.isEmpty() &&
            (fields[kPidField] == QLatin1String("PID") || (fields[kPidField].toLongLong(&ok), ok)))
            return true;
    }
    return false;
}

bool CInterruptedRequestRecovery::listsOnDemandProcess(const QByteArray& listing, qint64 ownPid)
{
    for (const QString& line : QString::fromLocal8Bit(listing).split(QLatin1Char('\n'))) {
        const QStringList fields = listingFields(line);
        if (fields.size() <= kCommandField + 1)
            continue;
        bool ok = false;
        const qint64 pid = fields[kPidField].toLongLong(&ok);
        // The header's "PID" does not parse.
        if (!ok || pid == ownPid)
            continue;
        if (isOnDemandCommandWord(fields[kCommandField + 1]))
            return true;
    }
    return false;
}

CInterruptedRequestRecovery::Listing CInterruptedRequestRecovery::readOnDemandProcesses(int limitMs)
{
    QByteArray listing;
    if (CGlobal::runProcess(QString(), QStringLiteral("ps"),
                            {QStringLiteral("-fC"), QStringLiteral("zuvo")}, listing, limitMs) &&
        isProcessListing(listing))
        return listsOnDemandProcess(listing, qint64(::getpid())) ? Listing::OnDemandAlive
                                                                 : Listing::NoneAlive;
    // Said once: the gate asks again at every automode step until the list can be read.
    if (!g_unreadableListLogged) {
        g_unreadableListLogged = true;
        ZUVO_LOG_ERROR(QStringLiteral("Unable to read the process list; an onDemand ZUVO process "
                                      "is taken as running"));
    }
    return Listing::Unreadable;
}

bool CInterruptedRequestRecovery::onDemandProcessAlive()
{
    return readOnDemandProcesses(kListingLimitMs) != Listing::NoneAlive;
}
