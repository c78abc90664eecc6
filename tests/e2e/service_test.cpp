// "zuvo" alone runs as the service: it writes its pid file, polls until SIGTERM and then stops
// in order, leaving ServiceState "Stopped" on the controller and in the local copy.
#include "e2etestsupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

using namespace e2etest;

namespace
{

constexpr int kStopLimitMs = 30000;

qint64 pidInFile()
{
    bool ok = false;
    const qint64 pid = zuvotest::readFile(kPidFile).trimmed().toLongLong(&ok);
    return ok ? pid : -1;
}

// The agent installed and its service past its first step, on an empty queue.
bool startPollingService(VexaSim& sim, host::Service& service)
{
    sim.control("taskqueue.set");
    host::installAgent();
    return service.start() &&
           zuvotest::waitFor([] { return logHas("zuvoservice", "PollingIntervalInMinutes="); },
                             std::chrono::milliseconds(90000));
}

// SIGTERM: the service ends in order, well inside the host's wait for it.
void expectStopWithinAMinute(host::Service& service)
{
    QElapsedTimer stopping;
    stopping.start();
    service.terminate();
    ASSERT_TRUE(service.waitForEnd(120000));
    EXPECT_LT(stopping.elapsed(), 60000);
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_TRUE(logHas("zuvoservice", "Service stopped"));
    EXPECT_FALSE(QFileInfo::exists(kPidFile));
}

} // namespace

TEST(Service, RunsAloneOrWithAnEmptyArgumentAndStopsInOrderOnSigterm)
{
    VexaSim sim;
    START_E2E(sim);
    // An empty queue: the first automode step decides "nothing requested" at once.
    sim.control("taskqueue.set");
    for (const QStringList& args : {QStringList{}, QStringList{""}}) {
        const std::string label = args.isEmpty() ? "no argument" : "an empty argument";
        QFile::remove(kVitalDir + "/CZUVOData.json");
        QProcess agent;
        agent.setProcessChannelMode(QProcess::ForwardedChannels);
        agent.start(agentPath(), args);
        ASSERT_TRUE(agent.waitForStarted(10000)) << label;
        ASSERT_TRUE(zuvotest::waitFor([&] { return pidInFile() == agent.processId(); },
                                      std::chrono::milliseconds(20000)))
            << label;
        ASSERT_TRUE(zuvotest::waitFor([] {
            return logHas("zuvoservice", "Starting polling loop");
        })) << label;
        // Its memory holds the controller's password: no core file, soft or hard limit.
        const QString limits = QString::fromUtf8(
            zuvotest::readFile(QString("/proc/%1/limits").arg(agent.processId())));
        EXPECT_TRUE(QRegularExpression("Max core file size +0 +0 ").match(limits).hasMatch())
            << label << limits.toStdString();

        ::kill(pid_t(agent.processId()), SIGTERM);
        ASSERT_TRUE(agent.waitForFinished(kStopLimitMs)) << label;
        EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit) << label;
        EXPECT_EQ(agent.exitCode(), 0) << label;

        EXPECT_TRUE(logHas("zuvoservice", "Arguments=/svc")) << label;
        EXPECT_TRUE(logHas("zuvoservice", "In killSignalHandler(); received kill signal")) << label;
        EXPECT_TRUE(logHas("zuvoservice", "Service stopped")) << label;
        EXPECT_FALSE(QFileInfo::exists(kPidFile)) << label;

        const QJsonObject local = jsonObject(zuvotest::readFile(kVitalDir + "/CZUVOData.json"));
        EXPECT_EQ(local.value("ServiceState").toString(), "Stopped") << label;
        const QJsonObject page =
            jsonObject(sim.control("rest.get /redfish/v1/systems/1/wzzuvo/").toUtf8());
        EXPECT_EQ(page.value("ServiceState").toString(), "Stopped") << label;
        const QJsonObject details =
            jsonObject(zuvotest::readFile(kVitalDir + "/CZUVOVexaDetails.json"));
        ASSERT_TRUE(details.contains("isread")) << label;
        EXPECT_FALSE(details.value("isread").toBool(true)) << label;
    }
    // Both runs' events in the black-box log, with copies in syslog.
    EXPECT_EQ(blackboxCount(2, "Service started"), 2);
    EXPECT_EQ(blackboxCount(2, "Service stopped"), 2);
    EXPECT_TRUE(zuvotest::waitFor([] {
        const QStringList syslog = zuvotest::syslogRecords();
        return !syslog.filter("Service started").isEmpty() &&
               !syslog.filter("Service stopped").isEmpty();
    }));
}

// A start without arguments consults the stored Mode: "ondemand" (any case) hands the
// synthesised "/svc" to the on-demand runner, which refuses it, and so does a stored copy that
// cannot stand as the tool page (its Mode is unknown); on hypervisor 7.0.0 the service runs
// whatever the Mode says.
TEST(Service, StoredOnDemandModeRunsTheRunnerExceptOn700)
{
    VexaSim sim;
    START_E2E(sim);
    // A whole tool record, so that the service's first step can register it.
    QJsonObject tools = jsonObject(zuvotest::readFile("/opt/zuvo/data/ZUVO_Ryn10.json"));
    tools["Mode"] = "OnDemand";
    tools["IsSelfUpdate"] = false;
    const struct {
        const char* name;
        QByteArray text;
    } copies[] = {
        {"on demand", QJsonDocument(tools).toJson()},
        {"failing the page's checks", R"({"Mode":5,"PollingIntervalInMinutes":"x"})"},
        {"unreadable", R"({"Mode":"ondem)"},
    };
    sim.control("taskqueue.set");
    for (const auto& copy : copies) {
        SCOPED_TRACE(copy.name);
        zuvotest::writeFile(kVitalDir + "/CZUVOData.json", copy.text);
        const RunResult r = runAgent({});
        EXPECT_EQ(r.exitCode, 1);
        // The operation-mode read of the migration check may add the controller's advice first.
        EXPECT_EQ(QString::fromUtf8(r.out).trimmed().split('\n').last(),
                  "Command or parameter(s) is invalid or out-of-range. Use zuvo /help to get "
                  "available commands and syntax.");
        EXPECT_TRUE(logHas("zuvoservice", "Arguments=/svc"));
        EXPECT_TRUE(logHas("zuvoservice", "Executing OnDemand mode command"));
        EXPECT_FALSE(logHas("zuvoservice", "Service started"));
    }
    zuvotest::writeFile(kVitalDir + "/CZUVOData.json", copies[0].text);

    zuvotest::setSimState("vorodu", "version", "7.0.0");
    QProcess agent;
    agent.start(agentPath(), QStringList());
    ASSERT_TRUE(agent.waitForStarted(10000));
    ASSERT_TRUE(zuvotest::waitFor([&] { return pidInFile() == agent.processId(); },
                                  std::chrono::milliseconds(20000)));
    ::kill(pid_t(agent.processId()), SIGTERM);
    ASSERT_TRUE(agent.waitForFinished(kStopLimitMs));
    EXPECT_EQ(agent.exitCode(), 0);
    zuvotest::recordConsole("service",
                            agent.readAllStandardOutput() + agent.readAllStandardError());
    EXPECT_TRUE(logHas("zuvoservice", "Service stopped"));
}

// A second service beside a running one is refused within seconds, also from a copy of the
// program elsewhere; on-demand runs stay allowed. One started while the first is stopping
// (after its SIGTERM) waits for it and takes over once it has ended. A lock file that cannot
// be opened keeps every service out.
TEST(Service, ASecondServiceIsRefusedWhileOnDemandRunsGoOn)
{
    VexaSim sim;
    START_E2E(sim);
    sim.control("taskqueue.set");
    QProcess agent;
    agent.setProcessChannelMode(QProcess::ForwardedChannels);
    agent.start(agentPath(), {"/svc"});
    ASSERT_TRUE(agent.waitForStarted(10000));
    ASSERT_TRUE(zuvotest::waitFor([] { return logHas("zuvoservice", "Starting polling loop"); }));

    const QString copy = "/opt/zuvo/tmp/othercopy/zuvo";
    QDir().mkpath(QFileInfo(copy).path());
    ASSERT_TRUE(QFile::copy(agentPath(), copy));
    QElapsedTimer waited;
    waited.start();
    QProcess seconds[2];
    seconds[0].start(agentPath(), {"/svc"});
    seconds[1].start(copy, {"/svc"});
    EXPECT_EQ(runAgent({"-version"}).exitCode, 0);
    for (QProcess& second : seconds) {
        SCOPED_TRACE(second.program().toStdString());
        ASSERT_TRUE(second.waitForFinished(150000));
        EXPECT_EQ(second.exitCode(), 1);
        EXPECT_EQ(second.readAllStandardOutput(), QByteArray("ZUVO Service is already running\n"));
    }
    EXPECT_LT(waited.elapsed(), 5000) << "a service that is not stopping is not waited for";
    EXPECT_TRUE(logHas("zuvoservice", "The service holding the lock is not stopping"));
    EXPECT_EQ(agentLog("zuvoservice").count(cryptotest::squeezed("Starting polling loop")), 1);
    EXPECT_EQ(pidInFile(), agent.processId());
    EXPECT_EQ(agent.state(), QProcess::Running);

    // The first is told to stop (its last writes to the controller slowed, so the stop lasts
    // seconds), then the next starts: it waits for the stop and is not refused.
    ASSERT_EQ(sim.control("rest.delay 1500 4"), "ok");
    ::kill(pid_t(agent.processId()), SIGTERM);
    QProcess next;
    next.setProcessChannelMode(QProcess::ForwardedChannels);
    next.start(agentPath(), {"/svc"});
    ASSERT_TRUE(next.waitForStarted(10000));
    ASSERT_TRUE(agent.waitForFinished(kStopLimitMs));
    EXPECT_EQ(agent.exitCode(), 0);
    ASSERT_TRUE(zuvotest::waitFor(
        [] {
            return agentLog("zuvoservice").count(cryptotest::squeezed("Starting polling loop")) ==
                   2;
        },
        std::chrono::milliseconds(60000)))
        << "the start during the stop takes over";
    EXPECT_TRUE(logHas("zuvoservice", "The running service is stopping; waiting up to 60 s for "
                                      "the service lock"));
    EXPECT_EQ(next.state(), QProcess::Running);
    ::kill(pid_t(next.processId()), SIGTERM);
    ASSERT_TRUE(next.waitForFinished(kStopLimitMs));
    EXPECT_EQ(next.exitCode(), 0);

    for (const char* form : {"link", "directory"}) {
        SCOPED_TRACE(form);
        const QString lock = "/opt/zuvo/tmp/service.lock";
        QFile::remove(lock);
        if (QByteArray(form) == "link") {
            ASSERT_TRUE(QFile::link("/opt/zuvo/tmp/elsewhere.lock", lock));
        } else {
            ASSERT_TRUE(QDir().mkpath(lock));
        }
        const RunResult r = runAgent({"/svc"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, QByteArray("ZUVO Service not started: the lock file "
                                    "/opt/zuvo/tmp/service.lock cannot be opened\n"));
        EXPECT_EQ(agentLog("zuvoservice").count(cryptotest::squeezed("Starting polling loop")), 2);
        EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/tmp/elsewhere.lock"));
        QFile::remove(lock);
        QDir().rmdir(lock);
    }
}

// The controller goes away under a running service: the stop's controller calls give up at
// their bound, and the service ends well inside the host's wait for it.
TEST(Service, EndsWithinAMinuteOfSigtermAfterTheControllerHasGone)
{
    VexaSim sim;
    START_E2E(sim);
    host::Service service;
    ASSERT_TRUE(startPollingService(sim, service));
    // The service holds a node open, so the stand-in cannot end cleanly: it is killed.
    static VexaSim* controller = nullptr;
    controller = &sim;
    EXPECT_NONFATAL_FAILURE(controller->stop(), "did not end cleanly");

    ASSERT_NO_FATAL_FAILURE(expectStopWithinAMinute(service));
    // The controller details are read again by the next start, as after any stop.
    const QJsonObject details =
        jsonObject(zuvotest::readFile(kVitalDir + "/CZUVOVexaDetails.json"));
    ASSERT_TRUE(details.contains("isread"));
    EXPECT_FALSE(details.value("isread").toBool(true));
}

// Another process (an on-demand command, a migration) holds the controller lock for longer than
// the host waits for a stopping service: the stop's write gives up at the stop's bound, is kept
// in the local copy for the next sync, and the service ends within a minute of SIGTERM.
TEST(Service, EndsWithinAMinuteOfSigtermWhileAnotherProcessHoldsTheControllerLock)
{
    VexaSim sim;
    START_E2E(sim);
    host::Service service;
    ASSERT_TRUE(startPollingService(sim, service));

    QProcess holder;
    // "-o": the lock is the flock process's alone, not its command's.
    holder.start("flock",
                 {"-n", "-o", "/opt/zuvo/tmp/vexarest.lock", "-c", "echo locked; exec sleep 100"});
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_EQ(holder.readAllStandardOutput(), "locked\n");

    ASSERT_NO_FATAL_FAILURE(expectStopWithinAMinute(service));
    EXPECT_EQ(holder.state(), QProcess::Running) << "the holder kept the lock all along";
    EXPECT_TRUE(logHas("zuvoservice", "Unable to lock vexarest.lock"));

    const QJsonObject local = jsonObject(zuvotest::readFile(kVitalDir + "/CZUVOData.json"));
    EXPECT_EQ(local.value("ServiceState").toString(), "Stopped");
    EXPECT_FALSE(local.value("isWriteSynced").toBool(true)) << "kept for the next sync";
    const QJsonObject page =
        jsonObject(sim.control("rest.get /redfish/v1/systems/1/wzzuvo/").toUtf8());
    EXPECT_NE(page.value("ServiceState").toString(), "Stopped");
    holder.kill();
    holder.waitForFinished(10000);
}
