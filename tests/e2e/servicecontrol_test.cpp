// REGISTER and DEREGISTER run by the operator against the stand-ins: the service started and
// stopped through the host's daemon control, the lines the operator reads, the black-box
// records, the provider registration withdrawn, and the installer's lock files.
#include "e2etestsupport.h"
#include "metadata/metadatatestsupport.h"
#include "recordclasses.h"

#include <QFile>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace e2etest;
using namespace e2etest::host;

namespace
{

// The tool page: present after the provider registration, and answered with "none" once DEREGISTER
// has withdrawn it.
const QString kRoot = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");

// The stored Mode and request state, in the local copies the provider registration left (or
// new ones).
void storeState(const QString& mode, const QString& requestStatus)
{
    // Reads the copy, replaces one member and writes it back, so the other members of a registered
    // record survive.
    const auto update = [](const QString& className, const char* name, const QString& value) {
        const QString path = kVitalDir + "/" + className + ".json";
        QJsonObject record = jsonObject(zuvotest::readFile(path));
        record.insert(name, value);
        zuvotest::writeFile(path, QJsonDocument(record).toJson());
    };
    update("CZUVOData", "Mode", mode);
    update("CZUVOSettingsData", "RequestStatus", requestStatus);
}

// Runs kProgram, not agentPath() as the other suites do, and allows 150 s because a command may
// start or stop the service.
RunResult runInstalled(const QStringList& arguments)
{
    return zuvotest::run(kProgram, arguments, std::chrono::milliseconds(150000));
}

// Blank lines are dropped, so the comparisons below check the text and order of the printed lines
// but not the spacing between them.
QStringList lines(const RunResult& r)
{
    return QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts);
}

// The agent's provider registration as a deploy would have made it.
void registerProvider()
{
    // This runs in the test's own process, before the first agent command. Logging is started
    // ahead of initNamespaces so that a failure can show the log text.
    registerRecordClasses();
    cryptotest::startLogging();
    kvrtest::prepareAgent();
    metadatatest::Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(true), 0) << cryptotest::logText().toStdString();
}

} // namespace

TEST(ServiceControl, RegisterStartsTheServiceAndDeregisterStopsItAndWithdrawsTheProvider)
{
    VexaSim sim;
    START_E2E(sim);
    ServiceReaper reaper;
    installAgent();
    installServiceScript();
    registerProvider();
    // Without this check the "none" expected after DEREGISTER would also hold for a page that
    // never existed.
    ASSERT_NE(sim.control("rest.get " + kRoot), "none");
    storeState("autostage", "Idle");

    const RunResult reg = runInstalled({"-register"});
    EXPECT_EQ(reg.exitCode, 0) << reg.out.toStdString();
    EXPECT_EQ(lines(reg),
              QStringList({"Service already registered", "ZUVO Service started successfully",
                           "Registration successful"}))
        << reg.out.toStdString();
    // The whole list is compared, so a second start or an extra stop would fail here too.
    EXPECT_EQ(zuvotest::simCalls("esxcli-daemon"),
              QStringList{"/opt/zuvo/bin daemon control start -s zuvo"});
    EXPECT_TRUE(blackboxHolds("ZUVO service is registered successfully"));
    // Kept now, because the process has to be recognised after the service has ended.
    const qint64 pid = servicePid();
    ASSERT_TRUE(alive(pid));

    // The installer's old lock files go as files; a link in their place stays with its target.
    for (const char* name : {"service.lock", "ondemand.lock"})
        zuvotest::writeFile("/opt/zuvo/" + QString(name), "");
    zuvotest::writeFile("/opt/zuvo/data/keep.txt", "target");
    ASSERT_TRUE(QFile::link("/opt/zuvo/data/keep.txt", "/opt/zuvo/vexarest.lock"));

    // Marks the end of the request log, so that only DEREGISTER's own requests are counted below.
    const int from = servicetest::restLog().size();
    const RunResult dereg = runInstalled({"-deregister", "-installer"});
    EXPECT_EQ(dereg.exitCode, 0) << dereg.out.toStdString();
    EXPECT_EQ(lines(dereg), QStringList({"Service deregistration successful",
                                         "Successfully removed ZUVO KVR Provider"}))
        << dereg.out.toStdString();
    // Entry 0 is the start made by REGISTER. With no second call, value(1) gives an empty string
    // and the comparison fails without an out-of-range access.
    EXPECT_EQ(zuvotest::simCalls("esxcli-daemon").value(1),
              "/opt/zuvo/bin daemon control stop -s zuvo");
    // The process may outlast the command that asked for the stop, hence the polling.
    EXPECT_TRUE(zuvotest::waitFor([&] { return !alive(pid); }, std::chrono::milliseconds(30000)));
    // Exactly one provider is deleted, with status 200 or 204; a failed or repeated DELETE changes
    // the count.
    EXPECT_EQ(servicetest::restLog()
                  .mid(from)
                  .filter(QRegularExpression("^DELETE "
                                             "/redfish/v1/Providers/"
                                             "[^ ]+ 20[04] "))
                  .size(),
              1)
        << servicetest::restLog().mid(from).join('\n').toStdString();
    EXPECT_EQ(sim.control("rest.get " + kRoot), "none");
    EXPECT_EQ(sim.control("rest.get /redfish/v1/Providers/ZUVO-PROVIDER/"), "none");
    EXPECT_TRUE(blackboxHolds("ZUVO service deregistration successful"));
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/service.lock"));
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/ondemand.lock"));
    // Both halves matter: the link was not removed, and its target was not emptied or deleted
    // through it.
    EXPECT_TRUE(QFileInfo("/opt/zuvo/vexarest.lock").isSymLink());
    EXPECT_EQ(zuvotest::readFile("/opt/zuvo/data/keep.txt"), "target");
}

TEST(ServiceControl, RegisterOnDemandStartsNothingAndARequestInProgressRefuses)
{
    VexaSim sim;
    START_E2E(sim);
    installAgent();
    installServiceScript();

    storeState("ondemand", "Idle");
    RunResult r = runInstalled({"-register"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(lines(r), QStringList{"Registration successful"});
    EXPECT_TRUE(zuvotest::simCalls("esxcli-daemon").isEmpty());

    // The Mode is one that starts the service when idle, so the refusal can only come from the
    // request state.
    storeState("autostage", "Staging");
    r = runInstalled({"-register"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lines(r),
              QStringList{"Current deploy status is Staging. Register command is not allowed"});
    // The recorded calls cover both runs: neither reached the daemon control.
    EXPECT_TRUE(zuvotest::simCalls("esxcli-daemon").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(kPidFile));
}

TEST(ServiceControl, DeregisterWithoutDaemonControlFails)
{
    VexaSim sim;
    START_E2E(sim);
    installAgent();
    installServiceScript();
    storeState("autostage", "Idle");
    // A running service as the agent sees it, on a host whose daemon control cannot be run:
    // every stand-in tool but esxcli.
    zuvotest::writeFile(kPidFile, QByteArray::number(qint64(::getpid())));
    const QString tools = QStringLiteral("/tmp/tools-without-esxcli");
    QDir().mkpath(tools);
    const QDir sims(buildDir() + QStringLiteral("/sim/bin"));
    for (const QString& name : sims.entryList(QDir::Files))
        if (name != QLatin1String("esxcli"))
            QFile::link(sims.filePath(name), tools + "/" + name);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", (tools + ":/usr/sbin:/usr/bin:/sbin:/bin").toUtf8());
    const RunResult r = runInstalled({"-deregister"});
    qputenv("PATH", path);

    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_EQ(lines(r), QStringList{"Failed to stop service. Service deregistration failed"});
    EXPECT_TRUE(blackboxHolds("ZUVO failed to stop its service. Service deregistration failed"));
    // A failed stop must leave the pid file, since the process it names is still running: here the
    // test itself.
    EXPECT_TRUE(QFileInfo::exists(kPidFile));
}
