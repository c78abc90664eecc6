/*
 * Reports the service's state from two files on the host and from the requests this object has
 * issued, and starts or stops the service by launching the daemon control program. The status
 * check looks for the service script first, then for a live process behind the pid file. A
 * launched request sets a flag, which the next status check combines with liveness. The flags live
 * in the object, so a request made through another instance is not seen as pending.
 */
#include "wztoolslinuxservicemanager.h"

#include "global.h"
#include "kvrinterface.h"
#include "logger.h"

#include <QFile>

const char* const CWZToolsLinuxServiceManager::kServiceName = "zuvo";
const char* const CWZToolsLinuxServiceManager::kProgram = "esxcli";
const char* const CWZToolsLinuxServiceManager::kWorkDir = "/opt/zuvo/bin/";
const char* const CWZToolsLinuxServiceManager::kScriptName = "zuvod.sh";
const char* const CWZToolsLinuxServiceManager::kScriptDir = "/opt/zuvo/bin/";
const char* const CWZToolsLinuxServiceManager::kSystemdScriptDir = "/usr/lib/systemd/scripts/";
const char* const CWZToolsLinuxServiceManager::kPidFile = "/var/run/vorodu/daemon-zuvo-zuvo.pid";

CWZToolsLinuxServiceManager::CWZToolsLinuxServiceManager(CKVRInterface* kvr) : m_kvr(kvr) {}

bool CWZToolsLinuxServiceManager::isPidFileLive(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    // Trimming drops a trailing newline; an empty or non-numeric file clears ok and counts as not
    // live.
    const qint64 pid = QString::fromLatin1(file.read(64)).trimmed().toLongLong(&ok);
    return ok && CGlobal::isProcessAlive(pid);
}

int CWZToolsLinuxServiceManager::isServiceRequestPending()
{
    // Loads the tool page when this interface has not yet; the value itself decides nothing.
    if (m_kvr) {
        QString etag;
        m_kvr->getString(QStringLiteral("WZZUVO"), QStringLiteral("ServiceState"), etag);
    }
    const QString dir =
        QString::fromLatin1(isNewerLinuxDistribution() ? kSystemdScriptDir : kScriptDir);
    const QString script = QStringLiteral("%1%2").arg(dir, QString::fromLatin1(kScriptName));
    // Checked before the pid file, so a missing script answers ServiceNotRegistered even while the
    // process lives.
    if (!QFile::exists(script))
        return ServiceNotRegistered;
    if (isPidFileLive(QString::fromLatin1(kPidFile))) {
        // A stop is pending only while the process still lives; once it is gone, this flag is no
        // longer consulted.
        if (m_stopRequested) {
            ZUVO_LOG_INFO(QStringLiteral("ZUVO Stop service request pending"));
            return ServiceStopPending;
        }
        return ServiceRunning;
    }
    if (m_startRequested) {
        ZUVO_LOG_INFO(QStringLiteral("ZUVO Start service request pending"));
        return ServiceStartPending;
    }
    return ServiceNotRunning;
}

int CWZToolsLinuxServiceManager::issue(const QString& verb)
{
    // For "start" the command line is: esxcli daemon control start -s zuvo.
    const QStringList arguments{QStringLiteral("daemon"), QStringLiteral("control"), verb,
                                QStringLiteral("-s"), QString::fromLatin1(kServiceName)};
    qint64 pid = 0;
    return CGlobal::startDetachedProcess(QString::fromLatin1(kWorkDir),
                                         QString::fromLatin1(kProgram), arguments, pid)
               ? 0
               : 1;
}

int CWZToolsLinuxServiceManager::startService()
{
    if (issue(QStringLiteral("start")) != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Starting ZUVO service failed"));
        return 1;
    }
    m_startRequested = true;
    ZUVO_LOG_INFO(QStringLiteral("Starting ZUVO service Succeeded"));
    return 0;
}

int CWZToolsLinuxServiceManager::stopService()
{
    if (issue(QStringLiteral("stop")) != 0) {
        ZUVO_LOG_INFO(QStringLiteral("Stopping ZUVO service failed \n"));
        return 1;
    }
    m_stopRequested = true;
    return 0;
}

bool CWZToolsLinuxServiceManager::isNewerDistribution(const QString& product,
                                                      const QString& version)
{
    // The cast drops the fraction: Red Hat "6.9" gives 6 and is not newer, "7.2" gives 7 and is.
    const int major = int(version.toDouble());
    return (product == QLatin1String("Red Hat Linux") && major > 6) ||
           (product == QLatin1String("SUSE Linux") && major > 14);
}

bool CWZToolsLinuxServiceManager::isNewerLinuxDistribution()
{
    QString product;
    QString version;
    // An undetermined host counts as not newer, so the status check looks in kScriptDir.
    if (!CGlobal::getEsxiVersion(product, version))
        return false;
    return isNewerDistribution(product, version);
}
