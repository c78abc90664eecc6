// Start-up, paths and platform hooks: the version check, the version directory and the
// database, the TARPON report seam, the controller PCI and VIB probes (against the lspci and
// esxcli stand-ins), the lock files between two processes, and the platform hooks.
#include "clock.h"
#include "cryptotestsupport.h"
#include "sqltestrecords.h"

#include <QCoreApplication>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace cryptotest;
using zuvotest::readFile;
using zuvotest::writeFile;

namespace
{

bool isChild()
{
    return qgetenv("ZUVO_STARTUP_TEST_CHILD") == "1";
}

// Runs the current test again in a copy of this program at programDir, so that the program
// directory is one of the sandbox's fresh directories and not the build tree.
void runInCopy(const QString& programDir)
{
    const QString test =
        QString::fromLatin1(
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
        "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    QDir().mkpath(programDir);
    const QString copy = programDir + "/zuvo";
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    zuvotest::RunResult r = zuvotest::run(
        "/usr/bin/env", {"ZUVO_STARTUP_TEST_CHILD=1", copy, "--gtest_filter=" + test});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
}

} // namespace

TEST(StartupVersions, NewerThanCurrentVersion)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    struct Case {
        const char* version;
        bool newer;
    };
    const Case cases[] = {
        {"4.6.1", true},  {"4.7.0", true},     {"5.0", true},    {"4.6.1-3", true},
        {"4.6.0", false}, {"4.6.0-77", false}, {"4.6", false},   {"4.5.9", false},
        {"3.9.9", false}, {"", false},         {"x.7.1", false}, {"10.0.0", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CGlobal::isNewerThanCurrentVersion(c.version), c.newer) << c.version;
    // The numbers are logged whatever the answer.
    EXPECT_GE(logPos("major = 4 minor=5 submajor=9 "), 0);
    EXPECT_GE(logPos("major = 0 minor=0 submajor=0 "), 0);
    EXPECT_GE(logPos("major = 4 minor=6 submajor=0 "), 0);
}

TEST(StartupPaths, VersionDirectoryBesideTheProgramDirectory)
{
    ZUVO_REQUIRE_SANDBOX();
    if (!isChild()) {
        runInCopy("/opt/zuvo/bin");
        EXPECT_TRUE(QFileInfo("/opt/zuvo/4_6_0_").isDir());
        return;
    }
    startLogging();
    ASSERT_EQ(QCoreApplication::applicationDirPath(), "/opt/zuvo/bin");
    writeFile("/opt/zuvo/4_6_0_", "a file in the way");
    EXPECT_EQ(CGlobal::createVersionDirectory(), 1);
    EXPECT_GE(logPos("Dir not created"), 0);
    QFile::remove("/opt/zuvo/4_6_0_");
    EXPECT_EQ(CGlobal::createVersionDirectory(), 0);
    EXPECT_TRUE(QFileInfo("/opt/zuvo/4_6_0_").isDir());
    EXPECT_EQ(CGlobal::createVersionDirectory(), 0) << "already there";
    EXPECT_GE(logPos("Dir created"), 0);
}

TEST(StartupPaths, InitDatabaseCreatesTheTablesAndTheDatabaseChannel)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    sqltest::registerTestClasses();
    EXPECT_EQ(CGlobal::initDatabase(), 0);
    EXPECT_TRUE(QFileInfo("/opt/zuvo/vital/zuvo.pdb").isFile());
    const QStringList tables = sqltest::column("SELECT name FROM sqlite_master WHERE type='table'");
    EXPECT_TRUE(tables.contains("TChild", Qt::CaseInsensitive)) << tables.join(",").toStdString();
    EXPECT_TRUE(tables.contains("TParent", Qt::CaseInsensitive)) << tables.join(",").toStdString();
    const QByteArray banner = readFile("/opt/zuvo/tmp/database.log");
    EXPECT_TRUE(banner.contains("Database Log")) << banner.toStdString();
    CDBConnectionPool::instance().reset();
}

TEST(StartupReport, TarponReportRunsTheInstalledReporterOnlyInTarponMode)
{
    ZUVO_REQUIRE_SANDBOX();
    CGlobal::initDirectories();
    CGlobal::reportStartupError("/opt/zuvo/bin", true, true, false); // no reporter: nothing

    struct Call {
        QString appDir, stagingDir;
        bool redfish, mini;
    };
    QList<Call> calls;
    CGlobal::setStartupErrorReporter(
        [&calls](const QString& appDir, bool redfish, bool mini, const QString& staging) {
            calls.append({appDir, staging, redfish, mini});
        });
    CGlobal::reportStartupError("/opt/zuvo/bin", false, true, true);
    EXPECT_TRUE(calls.isEmpty()) << "TARPON clear: nothing is built or contacted";
    CGlobal::reportStartupError("/opt/zuvo/bin", true, true, false);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].appDir, "/opt/zuvo/bin");
    EXPECT_EQ(calls[0].stagingDir, "/opt/zuvo/tmp/stagingdirectory");
    EXPECT_TRUE(calls[0].redfish);
    EXPECT_FALSE(calls[0].mini);
    CGlobal::setStartupErrorReporter(nullptr);
}

TEST(StartupProbes, ControllerPciDeviceDecidesTheSupportedPlatform)
{
    ZUVO_REQUIRE_SANDBOX();
    struct Case {
        const char* name;
        const char* table; // null: the stand-in's default table, which holds the controller
        bool supported;
    };
    const Case cases[] = {
        {"default table", nullptr, true},
        {"controller function", "0000:01:00.2 1f2e:0a15 1f2f:00e4 255/  7/0x30 A V nexo\n", true},
        {"no controller", "0000:02:00.0 14e4:165f 1f2f:22e8 11/ 11/0x38 A V ntg3 vmnic0\n", false},
        {"other subsystem vendor", "0000:01:00.2 1f2e:0a15 8086:00e4 255/ 7/0x30 A V nexo\n",
         false},
        {"empty table", "", false},
    };
    for (const Case& c : cases) {
        QFile::remove(zuvotest::simDir() + "/state/lspci/devices");
        if (c.table)
            zuvotest::setSimState("lspci", "devices", c.table);
        g_supportedPlatform = !c.supported;
        CGlobal::detectSupportedPlatform();
        EXPECT_EQ(g_supportedPlatform, c.supported) << c.name;
    }
    EXPECT_EQ(zuvotest::simCalls("lspci"), (QStringList{"-p", "-p", "-p", "-p", "-p"}));
}

TEST(StartupProbes, VexaVibDecidedByTheQueryExitStatus)
{
    ZUVO_REQUIRE_SANDBOX();
    {
        // The stand-in must answer the query itself as its header says (installed by default).
        const zuvotest::RunResult probe =
            zuvotest::run("esxcli", {"software", "vib", "get", "-n", "vexa"});
        QFile::remove(zuvotest::simDir() + "/log/esxcli.log");
        if (probe.exitCode != 0)
            GTEST_SKIP() << "esxcli stand-in answers \"software vib get -n vexa\" with "
                         << probe.exitCode
                         << " by default (it takes the VIB name from the wrong argument)";
    }
    startLogging();
    EXPECT_TRUE(CGlobal::isVexaVibInstalled());
    zuvotest::setSimState("esxcli", "vib/vexa.rc", "1");
    EXPECT_FALSE(CGlobal::isVexaVibInstalled());
    EXPECT_EQ(zuvotest::simCalls("esxcli"),
              (QStringList{"software vib get -n vexa", "software vib get -n vexa"}));
    EXPECT_GE(logPos("The operation return code is : (1)"), 0);
}

TEST(StartupHooks, PlatformHooksAnswerTheirFixedValues)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    EXPECT_FALSE(CGlobal::isUpgradeInProgress());
    EXPECT_FALSE(CGlobal::isAnotherInstanceRunning(0));
    EXPECT_FALSE(CGlobal::isAnotherInstanceRunning(1));
    EXPECT_EQ(CGlobal::releaseOnDemandLock(1), 0);
    EXPECT_EQ(CGlobal::reservedHookA(), 0);
    EXPECT_EQ(CGlobal::reservedHookB(), 0);
    EXPECT_EQ(CGlobal::reservedHookC(), 1);
    EXPECT_EQ(closeStandardFds(), 1);
    EXPECT_GE(logPos("WZTools: closeStandardFds"), 0);
    writeFile("/var/run/vorodu/daemon-zuvo-zuvo.pid", "123\n");
    deleteLinuxServicePidFile();
    EXPECT_FALSE(QFileInfo::exists("/var/run/vorodu/daemon-zuvo-zuvo.pid"));
    EXPECT_GE(logPos("WZTools: deleteLinuxServicePidFile"), 0);
}

static int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                   .size());
}

// Two processes: the first holds the record lock, the second is refused; within one process
// a second call succeeds (record locks of one process do not conflict).
TEST(StartupLocks, SecondProcessIsRefusedTheHeldLock)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    QDir().mkpath("/opt/zuvo/bin");
    g_appDir.setPath("/opt/zuvo/bin");
    ASSERT_FALSE(lockFileForConcurrency(0));
    EXPECT_GE(logPos("Locked the service file lock=/opt/zuvo/bin/service.lock"), 0);
    EXPECT_GE(g_serviceLockFd, 0);
    // A repeated call keeps the one descriptor (and with it the lock): none leaks.
    const int firstFd = g_serviceLockFd;
    const int openBefore = openDescriptors();
    EXPECT_FALSE(lockFileForConcurrency(0)) << "same process";
    EXPECT_FALSE(lockFileForConcurrency(0));
    EXPECT_EQ(openDescriptors(), openBefore);
    EXPECT_EQ(g_serviceLockFd, firstFd);

    struct Case {
        int mode;
        int childRefused; // exit status of the child: 1 when it was refused
    };
    for (const Case& c : {Case{0, 1}, Case{1, 0}, Case{7, 1}}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(lockFileForConcurrency(c.mode) ? 1 : 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.childRefused) << "mode " << c.mode;
    }
    EXPECT_GE(logPos("Could not lock service lock file=/opt/zuvo/bin/service.lock"), 0);
    EXPECT_GE(logPos("Inside the Ondemand lock attempt"), 0);
    EXPECT_GE(logPos("Locked the on demand file lock=/opt/zuvo/bin/ondemand.lock"), 0);
}

// A start that finds the service lock held waits a short grace for the holder to say it is
// stopping: then it waits as long as a stop may take, taking the lock once the holder lets go
// or refused when it keeps it past the wait; a holder that says nothing refuses the start after
// the grace. A lock file that cannot be opened refuses at once, so that no second service runs
// unguarded; the start that takes the lock clears a dead holder's mark.
TEST(StartupLocks, TheServiceWaitsForItsLockAndNeverRunsWithoutIt)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    constexpr int kLimitMs = 60000;
    const struct {
        const char* name;
        const char* lockFile; // "link", "directory", or "" when a holder keeps a plain file
        qint64 markedAtMs;    // the holder marks itself stopping at this virtual time; -1: never
        qint64 releasedAtMs;  // the holder lets go at this virtual time; -1: never
        bool takenOver;       // another start takes the lock the moment the holder lets go
        ServiceLock expected;
        qint64 waitedMs;
    } cases[] = {
        {"a link", "link", -1, -1, false, ServiceLock::Unopened, 0},
        {"a directory", "directory", -1, -1, false, ServiceLock::Unopened, 0},
        {"not stopping", "", -1, -1, false, ServiceLock::Held, kServiceStopMarkGraceMs},
        {"stopping, kept past the wait", "", 0, -1, false, ServiceLock::Held, kLimitMs},
        {"stopping, let go while waiting", "", 0, 30000, false, ServiceLock::Taken, 30000},
        {"marked within the grace, let go", "", 1000, 20000, false, ServiceLock::Taken, 20000},
        // The mark that comes in the grace's last poll is still seen before the grace ends.
        {"marked as the grace ends, let go", "", kServiceStopMarkGraceMs - 100, 20000, false,
         ServiceLock::Taken, 20000},
        {"marked after the grace", "", 4000, 20000, false, ServiceLock::Held,
         kServiceStopMarkGraceMs},
        // Two starts beside one stopping service: the one that lost is beside a running
        // service once the other took over, and is refused then, not at the end of the wait.
        {"stopping, taken over by another start", "", 0, 10000, true, ServiceLock::Held, 10000},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = QString("/opt/zuvo/locks%1").arg(++row);
        QDir().mkpath(dir);
        const QString lockFile = dir + "/service.lock";
        if (QByteArray(c.lockFile) == "link") {
            ASSERT_TRUE(QFile::link("/opt/zuvo/victim", lockFile));
        } else if (QByteArray(c.lockFile) == "directory") {
            ASSERT_TRUE(QDir().mkpath(lockFile));
        }

        // The holder: a service holding the lock, told by the pipe to mark itself stopping
        // ('m', as its stop-signal handler does) or to end (the pipe closed).
        pid_t holder = -1;
        int ready[2] = {-1, -1};
        int control[2] = {-1, -1};
        const auto startHolder = [&] {
            ASSERT_EQ(::pipe(ready), 0);
            ASSERT_EQ(::pipe(control), 0);
            holder = fork();
            ASSERT_GE(holder, 0);
            if (holder == 0) {
                ::close(control[1]);
                const char taken = takeServiceLock(QDir(dir), 0) == ServiceLock::Taken ? 'y' : 'n';
                (void)!::write(ready[1], &taken, 1);
                char order;
                while (::read(control[0], &order, 1) == 1) {
                    markServiceLockStopping();
                    (void)!::write(ready[1], &order, 1);
                }
                _exit(0);
            }
            ::close(control[0]);
            char taken = 0;
            ASSERT_EQ(::read(ready[0], &taken, 1), 1);
            ASSERT_EQ(taken, 'y');
        };
        if (!*c.lockFile)
            startHolder();
        bool marked = false;
        const auto mark = [&] {
            if (holder < 0 || marked)
                return;
            marked = true;
            char order = 'm';
            ASSERT_EQ(::write(control[1], &order, 1), 1);
            ASSERT_EQ(::read(ready[0], &order, 1), 1);
        };
        const auto letGo = [&] {
            if (holder < 0)
                return;
            ::close(control[1]);
            int status = 0;
            ::waitpid(holder, &status, 0);
            holder = -1;
            for (int* fd : {&ready[0], &ready[1]}) {
                if (*fd >= 0)
                    ::close(*fd);
                *fd = -1;
            }
        };
        bool tookOver = false;
        CVirtualClock clock;
        const auto act = [&] {
            if (c.markedAtMs >= 0 && clock.elapsedMs() >= c.markedAtMs)
                mark();
            if (c.releasedAtMs >= 0 && clock.elapsedMs() >= c.releasedAtMs && !tookOver) {
                letGo();
                if (c.takenOver)
                    startHolder();
                tookOver = c.takenOver;
            }
        };
        act();
        clock.onSleep = [&](int) { act(); };
        EXPECT_EQ(takeServiceLock(QDir(dir), kLimitMs), c.expected);
        EXPECT_GE(clock.elapsedMs(), c.waitedMs);
        EXPECT_LE(clock.elapsedMs(), c.waitedMs + kServiceLockPollMs);
        EXPECT_EQ(g_serviceLockFd >= 0, c.expected != ServiceLock::Unopened);
        if (c.expected == ServiceLock::Taken) {
            EXPECT_EQ(readFile(lockFile), QByteArray()) << "the dead holder's mark is cleared";
        }
        letGo();
    }
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/victim"));
    EXPECT_GE(logPos("The service holding the lock is not stopping"), 0);
}

TEST(StartupLocks, LockFileIsNotOpenedThroughASymbolicLinkNorWithoutProgramDirectory)
{
    ZUVO_REQUIRE_SANDBOX();
    startLogging();
    QDir().mkpath("/opt/zuvo/bin");
    g_appDir.setPath("/opt/zuvo/bin");
    ASSERT_TRUE(QFile::link("/opt/zuvo/victim", "/opt/zuvo/bin/ondemand.lock"));
    EXPECT_TRUE(lockFileForConcurrency(1));
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/victim"));
    EXPECT_GE(logPos("Unable to create /opt/zuvo/bin/ondemand.lock file"), 0);

    g_appDir.setPath("/opt/zuvo/none");
    EXPECT_TRUE(lockFileForConcurrency(0));
    EXPECT_GE(logPos("Unable to get temp path"), 0);
    EXPECT_GE(logPos("lockFile = []"), 0);
}
