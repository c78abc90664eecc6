// The program's refusals at start-up, as an operator sees them: the line, the exit code and
// what the run left in the log directory.
#include "e2etestsupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace e2etest;

namespace
{

const QString kInvalid = QStringLiteral("Command or parameter(s) is invalid or out-of-range. Use "
                                        "zuvo /help to get available commands and syntax.");
const QString kInstalling =
    QStringLiteral("ZUVO installation is in progress, please retry the command later.");

QString out(const RunResult& r)
{
    return QString::fromUtf8(r.out).trimmed();
}

} // namespace

TEST(Startup, RefusesAHostWithoutTheController)
{
    VexaSim sim;
    START_E2E(sim);
    // The host's PCI table without the controller's devices.
    zuvotest::setSimState(
        "lspci", "devices",
        "Bus:Sl.Fn Vend:Dvid Subv:Subd ISR/IRQ/Vec P M Module       Name\n"
        "0000:00:1f.2 8086:a182 1f2f:0104 255/   /     @ V ahci         vmhba0\n");
    QDir().mkpath(kLogDir);
    for (const QStringList& args : {QStringList{}, QStringList{"/status"}}) {
        const RunResult r = runAgent(args);
        EXPECT_EQ(r.exitCode, 1) << args.join(' ').toStdString();
        EXPECT_EQ(out(r), "ZUVO is not supported on pre-Ryn10(Ryn9/Ryn8) systems.");
    }
    EXPECT_EQ(QDir(kLogDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    EXPECT_TRUE(servicetest::restLog().isEmpty());
}

TEST(Startup, OnlyRootsInstallerLockStopsAnOnDemandRun)
{
    VexaSim sim;
    START_E2E(sim);
    const QString lock = QStringLiteral("/tmp/installer.lock");
    zuvotest::writeFile("/tmp/root-file", "x");

    // Root's lock refuses the run; "-installer" gets past it to the command line.
    zuvotest::writeFile(lock, "");
    RunResult r = runAgent({"/version"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(out(r), kInstalling);
    EXPECT_TRUE(logHas("zuvo", "ZUVO installation is in progress, please retry the command later"));
    EXPECT_FALSE(logHas("zuvo", "Arguments="));

    r = runAgent({"-installer /x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(out(r), kInvalid);
    EXPECT_TRUE(logHas("zuvo", "Arguments=-installer /x"));

    // Anyone can make files in /tmp: a lock of another owner, or a link to root's file, is no
    // installer's, and the command goes on (VERSION answers).
    ASSERT_EQ(::chown(lock.toLocal8Bit().constData(), 65534, 65534), 0);
    r = runAgent({"/version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(out(r), kInstalling);
    QFile::remove(lock);
    ASSERT_TRUE(QFile::link("/tmp/root-file", lock));
    r = runAgent({"/version"});
    EXPECT_NE(out(r), kInstalling);
    EXPECT_TRUE(servicetest::restLog().isEmpty());
}

TEST(Startup, WaitForUpgradeAndMigrateDbEndWithOne)
{
    VexaSim sim;
    START_E2E(sim);
    RunResult r = runAgent({"/waitforupgrade"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(out(r), QString());
    EXPECT_FALSE(logHas("zuvo", "Arguments="));

    r = runAgent({"-migratedb"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(logHas("zuvo", "Arguments=-migratedb"));
}

TEST(Startup, WithoutTheCryptoLibraryTheRunEndsWithOne)
{
    VexaSim sim;
    START_E2E(sim);
    QFile::remove("/usr/lib64/libcrypto.so.3");
    const RunResult r = runAgent({"/status"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(out(r), "Error While loading OpenSSL library");
    EXPECT_TRUE(logHas("zuvo", "[ERROR]")) << agentLog("zuvo").toStdString();
    EXPECT_TRUE(logHas("zuvo", "Error While loading OpenSSL library"));
    EXPECT_FALSE(logHas("zuvo", "Arguments="));
    // The flushed audit text: a code-6 record with the audit GUID and the line.
    bool found = false;
    for (const BlackboxRecord& rec : blackboxRecords())
        found = found || (rec.code == 6 && rec.guid() == CGlobal::getAuditGuid().toUtf8() &&
                          rec.data().contains("Error While loading OpenSSL library"));
    EXPECT_TRUE(found) << blackboxRecords().size();
}

// An error a command throws ends on the runner's exception path: a task queue without its member
// count leaves the update mode unreadable.
TEST(Startup, ACommandsThrownErrorEndsWithTheApplicationError)
{
    VexaSim sim;
    START_E2E(sim);
    // The console's page spares the run the adapter's retries of a missing one.
    ASSERT_EQ(
        sim.control("rest.put allow=GET,PUT,PATCH "
                    "/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/ {}"),
        "ok");
    ASSERT_EQ(sim.control("rest.put allow=GET /redfish/v1/UpdateService/UpdateTaskQueue "
                          R"({"@odata.id":"/redfish/v1/UpdateService/UpdateTaskQueue/",)"
                          R"("Members":[]})"),
              "ok");
    const QString error = QStringLiteral("Type mismatch when reading field Members@odata.count "
                                         "from Vexa");
    const RunResult r = runAgent({"/status"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(out(r).endsWith(error)) << r.out.toStdString();
    EXPECT_TRUE(logHas("zuvo", "Application error: " + error));
    EXPECT_FALSE(logHas("zuvo", "Caught runtime error"));
    EXPECT_TRUE(logHas("zuvo", "Arguments=/status"));
}
