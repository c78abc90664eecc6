// The service manager against the daemon-control stand-in: the argument list and working
// directory the host tool is given, and the states seen through the script and the pid file.
#include "wztoolslinuxservicemanager.h"

#include "kvrinterface.h"
#include "kvrtestsupport.h"
#include "sandboxtest.h"
#include "servicetestsupport.h"

#include <QFile>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

using namespace zuvotest;
using servicetest::countInLog;
using servicetest::restRequests;

namespace
{

// The manager takes this file's presence as the sign that the service is registered. Without it
// the state reads as ServiceNotRegistered, even when the pid file names a live process.
const QString kScript = QStringLiteral("/opt/zuvo/bin/zuvod.sh");
const QString kPidFile = QStringLiteral("/var/run/vorodu/daemon-zuvo-zuvo.pid");

// The service as the stand-in starts it: writes its pid file, removes it on SIGTERM.
void installService()
{
    // The tests need the script to exist, not to do anything, so a bare interpreter line is
    // enough.
    writeFile(kScript, "#!/bin/sh\n");
    // $$ is the shell's own pid, so the file names the process that carries the trap. Bash runs a
    // trap only after the current foreground command ends, so the short sleep lets SIGTERM take
    // effect within about 0.1 s. The 600 rounds end a leftover process after about a minute.
    writeFile(QStringLiteral("/opt/zuvo/bin/zuvo"),
              "#!/bin/bash\nmkdir -p /var/run/vorodu\necho $$ >" + kPidFile.toUtf8() +
                  "\ntrap 'rm -f " + kPidFile.toUtf8() +
                  "; exit 0' TERM\nfor i in $(seq 600); do sleep 0.1; done\n");
    QFile::setPermissions(QStringLiteral("/opt/zuvo/bin/zuvo"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The pid, without the newline that echo writes. Text that is not a number gives 0.
qint64 servicePid()
{
    return QString::fromLatin1(readFile(kPidFile)).trimmed().toLongLong();
}

} // namespace

TEST(WZToolsLinuxServiceManager, StartAndStopGoThroughTheDaemonControl)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    installService();
    CWZToolsLinuxServiceManager manager(nullptr);
    // Script present, no pid file and no request made by this object: registered but not running.
    EXPECT_EQ(manager.isServiceRequestPending(), CWZToolsServiceManager::ServiceNotRunning);

    // A result of 0 says that the request was handed to the host tool, not that the service is up.
    // The tool's call record and the running state are therefore waited for below.
    ASSERT_EQ(manager.startService(), 0);
    EXPECT_EQ(countInLog("Starting ZUVO service Succeeded"), 1);
    ASSERT_TRUE(waitFor([] { return simCalls("esxcli-daemon").size() == 1; }));
    // The recorded call begins with the working directory, followed by the arguments.
    EXPECT_EQ(simCalls("esxcli-daemon"), QStringList{"/opt/zuvo/bin daemon control start -s zuvo"});
    ASSERT_TRUE(waitFor([&] {
        return manager.isServiceRequestPending() == CWZToolsServiceManager::ServiceRunning;
    }));
    // Read while the service still runs: its trap deletes the pid file on the stop, and the pid is
    // needed again at the end.
    const qint64 pid = servicePid();
    EXPECT_TRUE(QString::fromUtf8(readFile(simDir() + "/state/ps/processes"))
                    .contains(QStringLiteral("%1 /opt/zuvo/bin/zuvo /svc").arg(pid)));

    ASSERT_EQ(manager.stopService(), 0);
    EXPECT_EQ(countInLog("Stopping ZUVO service failed"), 0);
    // Both requests made by this object: a live pid file is a pending stop, none a pending start.
    const int pending = manager.isServiceRequestPending();
    EXPECT_TRUE(pending == CWZToolsServiceManager::ServiceStopPending ||
                pending == CWZToolsServiceManager::ServiceStartPending)
        << pending;
    // Once the trap has removed the pid file, the state settles at a pending start, not at
    // ServiceNotRunning, because startService was called on this same object earlier.
    ASSERT_TRUE(waitFor([&] {
        return manager.isServiceRequestPending() == CWZToolsServiceManager::ServiceStartPending;
    }));
    // A lower bound only, since a state read that finds a request pending logs its line again and
    // waitFor may read many times.
    EXPECT_GE(countInLog("ZUVO Start service request pending"), 1);
    ASSERT_TRUE(waitFor([] { return simCalls("esxcli-daemon").size() == 2; }));
    EXPECT_EQ(simCalls("esxcli-daemon").at(1), "/opt/zuvo/bin daemon control stop -s zuvo");
    // The blank after the pid keeps a pid such as 12 from matching the start of 123.
    EXPECT_TRUE(waitFor([&] {
        return !QString::fromUtf8(readFile(simDir() + "/state/ps/processes"))
                    .contains(QStringLiteral("%1 ").arg(pid));
    }));
}

TEST(WZToolsLinuxServiceManager, StateFollowsScriptPidFileAndOwnRequests)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    // The pid file below names the test process itself, so the stop request must leave that
    // process and the file alone.
    setSimState("esxcli", "daemon/start", "none");
    setSimState("esxcli", "daemon/stop", "none");

    CWZToolsLinuxServiceManager manager(nullptr);
    // No script: not registered, whatever the pid file says.
    writeFile(kPidFile, QByteArray::number(qint64(getpid())));
    EXPECT_EQ(manager.isServiceRequestPending(), CWZToolsServiceManager::ServiceNotRegistered);

    writeFile(kScript, "#!/bin/sh\n");
    // The same pid file now counts, because the script exists and getpid() names a live process.
    EXPECT_EQ(manager.isServiceRequestPending(), CWZToolsServiceManager::ServiceRunning);
    ASSERT_EQ(manager.stopService(), 0);
    EXPECT_EQ(manager.isServiceRequestPending(), CWZToolsServiceManager::ServiceStopPending);
    // Reading the state does not use up the request: it stays pending while the pid is alive, and
    // each read logs it.
    EXPECT_EQ(manager.isServiceRequestPending(), CWZToolsServiceManager::ServiceStopPending);
    EXPECT_EQ(countInLog("ZUVO Stop service request pending"), 2);

    // A pid file left by a killed service counts as none.
    CWZToolsLinuxServiceManager fresh(nullptr);
    // A fresh object has no requests of its own, so the pid file alone decides. The number lies
    // above the highest pid Linux hands out, so no process can have it.
    writeFile(kPidFile, "2147483000\n");
    EXPECT_EQ(fresh.isServiceRequestPending(), CWZToolsServiceManager::ServiceNotRunning);
    writeFile(kPidFile, "garbage");
    EXPECT_EQ(fresh.isServiceRequestPending(), CWZToolsServiceManager::ServiceNotRunning);
    QFile::remove(kPidFile);
    // This object asked only for a stop, so a missing pid file means the stop is done. A start
    // request would have made it ServiceStartPending.
    EXPECT_EQ(manager.isServiceRequestPending(), CWZToolsServiceManager::ServiceNotRunning);
    ASSERT_TRUE(waitFor([] { return simCalls("esxcli-daemon").size() == 1; }));
}

TEST(WZToolsLinuxServiceManager, HostToolThatCannotStartIsNoRequest)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    writeFile(kScript, "#!/bin/sh\n");
    const QByteArray path = qgetenv("PATH");
    // The host tool is looked up through PATH, so neither call can start it. PATH is put back
    // before the results are checked.
    qputenv("PATH", "/nonexistent");
    CWZToolsLinuxServiceManager manager(nullptr);
    const int start = manager.startService();
    const int stop = manager.stopService();
    qputenv("PATH", path);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(stop, 1);
    EXPECT_EQ(countInLog("Starting ZUVO service failed"), 1);
    EXPECT_EQ(countInLog("Stopping ZUVO service failed"), 1);
    // A failed start is not remembered as a request, otherwise this would read
    // ServiceStartPending.
    EXPECT_EQ(manager.isServiceRequestPending(), CWZToolsServiceManager::ServiceNotRunning);
}

TEST(WZToolsLinuxServiceManager, NewerDistributions)
{
    // Red Hat counts as newer from 7 and SUSE from 15, and the product name is matched with its
    // letter case. A version that is not a number is not newer.
    const struct {
        const char* product;
        const char* version;
        bool newer;
    } rows[] = {
        {"VOrodu ESXi", "8.0.2", false}, {"Red Hat Linux", "7", true},
        {"Red Hat Linux", "6.9", false}, {"red hat linux", "8", false},
        {"SUSE Linux", "15", true},      {"SUSE Linux", "14.9", false},
        {"SUSE Linux", "abc", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(CWZToolsLinuxServiceManager::isNewerDistribution(r.product, r.version), r.newer)
            << r.product << " " << r.version;
    CWZToolsLinuxServiceManager manager(nullptr);
    EXPECT_FALSE(manager.isNewerLinuxDistribution());
}

// The agent is not registered: the tool page cannot be loaded, which does not stop the answer.
TEST(WZToolsLinuxServiceManager, StateReadAsksForTheToolPageFirst)
{
    using namespace kvrtest;
    VexaSim sim;
    START_KVR(sim);
    CKVRAdapter adapter(QString(), false, true);
    CKVRInterface kvr(adapter, false, false);
    CWZToolsLinuxServiceManager manager(&kvr);
    // Setting up the controller and adapter may already have logged requests, so only the lines
    // after this index belong to the state read.
    const int from = int(restRequests().size());
    EXPECT_EQ(manager.isServiceRequestPending(), CWZToolsServiceManager::ServiceNotRegistered);
    const QStringList after = restRequests().mid(from);
    // The blank after the path ends the match there, so a read of a page below it, such as
    // settings/, does not count.
    const auto isToolPageRead = [](const QString& line) {
        return line.startsWith("GET " + kRoot + " ");
    };
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), isToolPageRead))
        << after.join('\n').toStdString();
}
