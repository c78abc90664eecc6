// DEPLOY offlinehighsecurity through the program: the floppy's work order, the copies in the
// offline staging directory, the announcements in the log and the exit code.
#include "e2etestsupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace e2etest;

namespace
{

// floppy() names this same path as the mount point in the sandbox's mount table, so the work
// order's location and the mounted path cannot drift apart.
const QString kFloppy = QStringLiteral("/var/tmp/floppy");
const QString kPackages = QStringLiteral("/mnt/boot/packages");
const QString kOfflineStaging = QStringLiteral("/var/tmp/zuvo/stagingdirectory");

// The environment variable for the runs of one test.
struct OfflineEnvironment {
    // Set in the test's own process for the agent runs that follow; the destructor clears it even
    // when an ASSERT leaves the test early, so the next test starts online again.
    OfflineEnvironment() { qputenv("TARPON", "1"); }
    ~OfflineEnvironment() { qunsetenv("TARPON"); }
};

// Needs the simulation's state directory, so call it after START_E2E. Calling it again puts a new
// work order in the same place.
void floppy(const QByteArray& installSet)
{
    QDir().mkpath(kFloppy);
    zuvotest::writeFile(kFloppy + "/installset.json", installSet);
    zuvotest::writeFile(zuvotest::simDir() + "/state/mount/mounted",
                        "/dev/sdb " + kFloppy.toUtf8() + " vfat (rw,nosuid,usb)\n");
}

// Of the four entries only a.scexe and c.scexe are expected to be taken. b.scexe names two
// updaters, and "../x" climbs out of its directory: from kPackages it leads to /mnt/boot/x, from
// kOfflineStaging to /var/tmp/zuvo/x.
const QByteArray kInstallSet =
    "{\"Sequence\":["
    "{\"UpdatableBy\":[\"RuntimeAgent\"],\"Command\":\"ApplyUpdate\",\"Filename\":\"a.scexe\","
    "\"ExecutionParameters\":\"-s\",\"WaitTimeSeconds\":\"1\"},"
    "{\"UpdatableBy\":[\"runtimeagent\"],\"Command\":\"applyupdate\",\"Filename\":\"../x\","
    "\"ExecutionParameters\":\"-f\"},"
    "{\"UpdatableBy\":[\"RuntimeAgent\",\"Controller\"],\"Command\":\"ApplyUpdate\","
    "\"Filename\":\"b.scexe\",\"ExecutionParameters\":\"\"},"
    "{\"UpdatableBy\":[\"RuntimeAgent\"],\"Command\":\"ApplyUpdate\",\"Filename\":\"c.scexe\","
    "\"ExecutionParameters\":\"\"}"
    "]}";

} // namespace

TEST(OfflineDeployE2E, CopiesAndAnnouncesTheFloppysComponents)
{
    VexaSim sim;
    START_E2E(sim);
    OfflineEnvironment offline;
    floppy(kInstallSet);
    // b.scexe is written too, so its absence from staging later comes from its entry and not from
    // a missing package.
    for (const char* f : {"a.scexe", "b.scexe", "c.scexe"})
        zuvotest::writeFile(kPackages + "/" + f, QByteArray("package ") + f);
    // Gives "../x" a real source; without it the check that /var/tmp/zuvo/x does not exist would
    // pass for the wrong reason.
    zuvotest::writeFile("/mnt/boot/x", "outside the package directory");
    QDir().mkpath("/var/tmp/zuvo");
    // Requests logged up to here belong to the setup and are left out of the check at the end.
    const int from = servicetest::restRequests().size();

    const RunResult r = runAgent({"-deploy", "offlinehighsecurity"});
    // The run ends with 1 even though two components are copied, so the exit code cannot tell this
    // outcome from a refusal; the log and the files have to.
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(logHas("zuvo", "Deploying component (a.scexe) with parameters (-s)"))
        << agentLog("zuvo").right(3000).toStdString();
    EXPECT_TRUE(logHas("zuvo", "Deploying component (c.scexe) with parameters ()"));
    EXPECT_FALSE(logHas("zuvo", "Deploying component (b.scexe)")) << "updatable by two";
    EXPECT_FALSE(logHas("zuvo", "Deploying component (../x)"));
    EXPECT_TRUE(QFileInfo::exists(kOfflineStaging + "/a.scexe"));
    EXPECT_TRUE(QFileInfo::exists(kOfflineStaging + "/c.scexe"));
    EXPECT_FALSE(QFileInfo::exists(kOfflineStaging + "/b.scexe"));
    EXPECT_FALSE(QFileInfo::exists("/var/tmp/zuvo/x"));
    // Reads may still reach the controller; what must not appear is a write by PATCH or PUT.
    for (const QString& line : servicetest::restRequests().mid(from))
        EXPECT_FALSE(line.startsWith("PATCH") || line.startsWith("PUT")) << line.toStdString();
}

TEST(OfflineDeployE2E, RefusedOnlineAndWithoutAWorkOrder)
{
    VexaSim sim;
    START_E2E(sim);
    floppy(kInstallSet);
    // The work order is valid and mounted, so the missing offline variable is what this refusal
    // rests on.
    RunResult r = runAgent({"-deploy", "offlinehighsecurity"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(
        logHas("zuvo", "This command is not supported; it is supported only in offline mode"))
        << r.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(kOfflineStaging));

    // Declared only now, so the run above was online and the runs below are offline.
    OfflineEnvironment offline;
    // A work order with no entry to take, and one the JSON reader throws on (a number inside an
    // array): both unparsable work orders, neither an application error.
    for (const QByteArray& order :
         {QByteArray("{\"Sequence\":[{\"Command\":\"ApplyUpdate\",\"Filename\":\"a.scexe\"}]}"),
          QByteArray("{\"Sequence\":[1]}")}) {
        floppy(order);
        r = runAgent({"-deploy", "offlinehighsecurity"});
        EXPECT_EQ(r.exitCode, 1) << order.constData();
        // The message quotes the work order, so the second pass cannot be satisfied by the line
        // the first one logged.
        EXPECT_TRUE(logHas("zuvo", "No component found in installset.json or error while parsing "
                                   "file; file content: " +
                                       QString::fromUtf8(order)))
            << agentLog("zuvo").right(3000).toStdString();
    }
    EXPECT_FALSE(logHas("zuvo", "Application error"));

    // Only the file goes; the mount entry stays, so the agent still has a mount path to search.
    QFile::remove(kFloppy + "/installset.json");
    r = runAgent({"-deploy", "offlinehighsecurity"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(logHas("zuvo", "Could not find the installset.json file in all available mount "
                               "paths"));
}

// The fixed staging directory lies under /var/tmp: a directory on its way that another user
// owns (who could swap what lies below for a link) makes the deploy copy nothing.
TEST(OfflineDeployE2E, StagingBelowAnotherUsersDirectoryCopiesNothing)
{
    VexaSim sim;
    START_E2E(sim);
    OfflineEnvironment offline;
    floppy(kInstallSet);
    zuvotest::writeFile(kPackages + "/a.scexe", "package a.scexe");
    QDir().mkpath("/var/tmp/zuvo");
    // Asserted because with the directory still owned by the test's user the run would be an
    // ordinary deploy.
    ASSERT_EQ(::chown("/var/tmp/zuvo", 65534, 65534), 0);

    const RunResult r = runAgent({"-deploy", "offlinehighsecurity"});
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(logHas("zuvo", "cannot be used")) << agentLog("zuvo").right(3000).toStdString();
    EXPECT_FALSE(logHas("zuvo", "Deploying component (a.scexe)"));
    EXPECT_FALSE(QFileInfo::exists(kOfflineStaging + "/a.scexe"));
}
