// ACTIVATE and VERIFY run by the operator against the stand-ins: the host reboot through the
// esxcli stand-in (its boot time moves when it accepts), the prompt, the reboot options, a
// refused reboot, and the verification after the reboot or forced.
#include "e2etestsupport.h"
#include "kormtool.h"
#include "metadata/metadatatestsupport.h"
#include "recordclasses.h"
#include "wztoolssysteminventoryns.h"
#include "zuvorebootoptions.h"

#include <QDateTime>
#include <QFile>
#include <gtest/gtest.h>

using namespace e2etest;

namespace
{

// SetUp creates this directory and records it as StagingDirectory, so the reboot and maintenance
// mode logs that the program writes are looked for here.
const QString kStaging = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");
// Fourteen digits with a 24-hour clock and one-second resolution, for example 20261226120000. The
// same format builds LastBootUptime and parses it back, so both directions must change together.
const char kTimeFormat[] = "yyyyMMddhhmmss";

// The installed program: its trust bundle vouches for the staged update manager.
RunResult runInstalled(const QStringList& arguments,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(60000))
{
    return zuvotest::run(deployworld::kInstalled, arguments, limit);
}

// fromSecsSinceEpoch gives local time, so the text is in the time zone of the test process.
QString bootText(qint64 epoch)
{
    return QDateTime::fromSecsSinceEpoch(epoch).toString(kTimeFormat);
}

QString simFile(const QString& name)
{
    return zuvotest::simDir() + "/state/esxcli/" + name;
}

// The anchor keeps other esxcli calls, such as "system maintenanceMode get", out of the count. The
// log grows over a test, so a test that counts calls per run has to delete esxcli.log first.
QStringList rebootCalls()
{
    return zuvotest::simCalls("esxcli").filter(QRegularExpression("^system shutdown reboot"));
}

// Text that is not a number reads as 0, which fails the comparisons in the tests instead of
// stopping them.
qint64 storedBootTime()
{
    return zuvotest::readFile(simFile("boottime")).trimmed().toLongLong();
}

// An agent whose deploy ended in "InstalledPendingReboot" on a host booted an hour ago, the
// provider registered as the deploy left it; the values go through the facade, so the
// controller and the local copies agree.
class Activate : public ::testing::Test
{
protected:
    // The controller's pages come first, then the agent, then the namespaces, and only then the
    // values, because set() works through the facade of a created agent. A failed ASSERT here
    // keeps the test body from running.
    void SetUp() override
    {
        START_E2E(m_sim);
        ASSERT_TRUE(deployworld::installAgent(deployworld::toolTrust()));
        // The pages a console and the controller have; without them every read retries.
        ASSERT_EQ(m_sim.control("rest.put /redfish/v1/updateService/updatetaskqueue/ "
                                "{\"Members\":[],\"Members@odata.count\":0}"),
                  "ok");
        ASSERT_EQ(m_sim.control("rest.put /redfish/v1/systems/1/wzserversettings/ "
                                "{\"InstallState\":{\"State\":\"Idle\"},\"BaselineUri\":\"\"}"),
                  "ok");
        ASSERT_EQ(
            m_sim.control("rest.put "
                          "/redfish/v1/systems/1/wzserversettings/firmwaredriverbaselinesettings/ "
                          "{\"BaselineUri\":\"\"}"),
            "ok");
        registerRecordClasses();
        cryptotest::startLogging();
        kvrtest::prepareAgent();
        m_agent.reset(new metadatatest::Agent);
        ASSERT_EQ(facade().initNamespaces(true), 0) << cryptotest::logText().toStdString();
        m_boot = QDateTime::currentSecsSinceEpoch() - 3600;
        zuvotest::setSimState("esxcli", "boottime", QByteArray::number(m_boot));
        // Needed even for tests that never call stageDeployed(): the refused reboot still expects
        // its logs in this directory.
        QDir().mkpath(kStaging);
        set("WZZUVO", "StagingDirectory", kStaging);
        set("WZZUVO", "Mode", "ondemand");
        set("WZZUVO", "LastBootUptime", bootText(m_boot));
        set("WZZUVO", "Verify", "autoVerify");
        set("Settings", "RequestStatus", "InstalledPendingReboot");
    }

    MetadataInterface& facade() { return m_agent->facade; }
    // The agent's runs change the pages: the facade takes their ETags first.
    void set(const QString& ns, const QString& p, const QString& v)
    {
        facade().syncFromKVRToDB(true, true);
        // A failed ASSERT in a helper only returns from the helper. The test is marked as failed,
        // but its body goes on with the old value.
        ASSERT_EQ(facade().setString(ns, p, v), 0) << p.toStdString();
    }
    // What the controller holds, as a console reads it.
    QString get(const QString& ns, const QString& p)
    {
        // Only "Settings" has a page of its own here; any other namespace name reads the main
        // page. A property that is missing or not a string comes back as an empty string.
        const QString page = ns == "Settings" ? "/redfish/v1/systems/1/wzzuvo/settings/"
                                              : "/redfish/v1/systems/1/wzzuvo/";
        return jsonObject(m_sim.control("rest.get " + page).toUtf8()).value(p).toString();
    }
    // Unlike set(), this does not sync first, so after a run of the program it has to follow a
    // set() call, as it does in the table loop.
    void rebootOptions(const QString& action, const QString& message)
    {
        HSharedPtr options(new CZUVORebootOptions());
        options->setString("Action", action);
        options->setString("RebootMessage", message);
        ASSERT_EQ(facade().setHIntent("Settings", "RebootOptions", options), 0);
    }
    // Staged as a deploy left it: the old layout (no verify pass) and one component that
    // waits for the reboot.
    void stageDeployed()
    {
        ASSERT_TRUE(deployworld::signedToolLayout(kStaging, false));
        zuvotest::writeFile(kStaging + "/a.scexe", "package a");
        HSharedPtr component(new CHIntent());
        // Has to match the name of the package file written above.
        component->setString("ComponentFileName", "a.scexe");
        component->setString("DeploymentResult", "SuccessRebootRequired");
        CWZToolsSystemInventoryNS inventory;
        inventory.setHIntentList("ComponentInventory", {component}, true);
        ASSERT_EQ(facade().setSystemInventory(inventory), 0);
    }
    static QString out(const RunResult& r) { return QString::fromUtf8(r.out); }

    VexaSim m_sim;
    std::unique_ptr<metadatatest::Agent> m_agent;
    qint64 m_boot = 0;
};

} // namespace

TEST_F(Activate, ForcedRebootCarriesTheReasonAsOneArgumentAndVerifyActivatesAfterIt)
{
    stageDeployed();
    // A console's reason that a shell would run: it must arrive as it stands.
    const QString hostile = "x\"; touch /tmp/p; \"";
    rebootOptions("IfNeeded", hostile);
    RunResult r = runInstalled({"-activate", "force"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(out(r).contains("System is going to be rebooted in 10 seconds"))
        << r.out.toStdString();
    // With "force" the question must not even be printed, as this run gets no answer on its input.
    EXPECT_FALSE(out(r).contains("proceed with reboot"));
    // Comparing the whole list also proves that the reboot was requested exactly once.
    EXPECT_EQ(rebootCalls(), QStringList{"system shutdown reboot -d 10 -r " + hostile});
    EXPECT_EQ(QString::fromUtf8(zuvotest::readFile(simFile("reboot.reason"))), hostile);
    // The file would appear if a shell had run the reason's middle part. One left there by
    // something else would fail this check too.
    EXPECT_FALSE(QFileInfo::exists("/tmp/p"));
    EXPECT_TRUE(QFileInfo::exists(kStaging + "/zuvosystemreboot.log"));
    // The state between the accepted reboot and the verification; the -verify run below turns it
    // into "Activated".
    EXPECT_EQ(get("Settings", "RequestStatus"), "Activating");
    EXPECT_TRUE(blackboxHolds("ZUVO is requesting system reboot"));
    EXPECT_FALSE(blackboxHolds("in order to perform reset server task"));

    // The host comes back 10 s after the request.
    const qint64 newBoot = storedBootTime();
    // The boot time lies about 10 s after the request. Asking for only 5 s leaves room for the
    // time the program took to finish after requesting it.
    EXPECT_GE(newBoot, QDateTime::currentSecsSinceEpoch() + 5);
    // Until then the boot time is still in the future. The wait is around 12 s, well inside the
    // limit of 20 s.
    ASSERT_TRUE(zuvotest::waitFor([&] { return QDateTime::currentSecsSinceEpoch() > newBoot + 1; },
                                  std::chrono::milliseconds(20000)));
    r = runInstalled({"-verify"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(out(r).contains("Verification successful")) << r.out.toStdString();
    EXPECT_EQ(get("Settings", "RequestStatus"), "Activated");
    EXPECT_EQ(get("Settings", "MessageID"), "Success");
    EXPECT_EQ(get("WZZUVO", "Verify"), "noVerify");
    const QDateTime recorded = QDateTime::fromString(get("WZZUVO", "LastBootUptime"), kTimeFormat);
    // Verification replaces the hour-old record with the new boot time; one second of rounding is
    // allowed.
    EXPECT_LE(qAbs(recorded.toSecsSinceEpoch() - newBoot), 1);

    // The first run left Verify at "noVerify", so a repeat is refused although the state is
    // already "Activated".
    r = runInstalled({"-verify"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(
        out(r).contains("Verify command is not allowed as verification is already performed"));
}

TEST_F(Activate, PromptAndRebootOptionsDecide)
{
    RunResult r = runInstalled({"-activate"}, std::chrono::milliseconds(60000));
    // No terminal input: the end of input does not confirm.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(out(r).contains("Activate aborted"));

    // "y" is not enough, while "Yes please" passes despite its capital and second word. The action
    // is tested as well: "Never" and the lower-case "always" end in a manual reboot even after
    // "yes", but "No" lets the reboot go ahead.
    const struct {
        const char* action;
        const char* answer;
        int exitCode;
        const char* printed;
        bool reboots;
    } rows[] = {
        {"IfNeeded", "no\n", 1, "Activate aborted", false},
        {"IfNeeded", "y\n", 1, "Activate aborted", false},
        {"Never", "yes\n", 1,
         "Manual reboot is required as Operation requestor requested a manual reboot", false},
        {"always", "yes\n", 1,
         "Manual reboot is required as Operation requestor requested a manual reboot", false},
        {"No", "Yes please\n", 0, "System is going to be rebooted in 10 seconds", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.action + std::string(" ") + row.answer);
        set("Settings", "RequestStatus", "InstalledPendingReboot");
        rebootOptions(row.action, "Rebooting this server");
        // Clears the calls of earlier rows, so that the count below belongs to this run alone.
        QFile::remove(zuvotest::simDir() + "/log/esxcli.log");
        r = zuvotest::run(deployworld::kInstalled, {"-activate"}, std::chrono::milliseconds(60000),
                          row.answer);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out.toStdString();
        EXPECT_TRUE(out(r).contains(row.printed)) << r.out.toStdString();
        EXPECT_EQ(rebootCalls().size(), row.reboots ? 1 : 0);
        if (row.reboots) {
            EXPECT_TRUE(out(r).contains(
                "Ready to activate need to reboot the server proceed with reboot?[yes/no]:"));
            EXPECT_EQ(rebootCalls().first(),
                      "system shutdown reboot -d 10 -r Rebooting this server");
        } else {
            // An aborted or manual activation must leave the state as it was, so that the operator
            // can run -activate again.
            EXPECT_EQ(get("Settings", "RequestStatus"), "InstalledPendingReboot");
        }
        // An accepted reboot moved the boot time. Without this reset, the check after the loop
        // would find a real reboot and prove nothing about the unrecorded boot time.
        zuvotest::setSimState("esxcli", "boottime", QByteArray::number(m_boot));
    }

    // A deploy that never recorded the boot time: the host counts as rebooted since.
    set("Settings", "RequestStatus", "InstalledPendingReboot");
    set("WZZUVO", "LastBootUptime", "None");
    QFile::remove(zuvotest::simDir() + "/log/esxcli.log");
    // "force" skips the question but not the reboot detection, so no reboot is requested.
    r = runInstalled({"-activate", "force"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(
        out(r).contains("Reboot detected. Use -verify command to move the state to activated"))
        << r.out.toStdString();
    EXPECT_TRUE(rebootCalls().isEmpty());
}

TEST_F(Activate, RefusedRebootOnAHostOutsideMaintenanceModeFails)
{
    zuvotest::setSimState("esxcli", "reboot.rc", "1");
    zuvotest::setSimState("esxcli", "maintenancemode", "Disabled\n");
    const RunResult r = runInstalled({"-activate", "force"});
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_TRUE(out(r).contains("Reboot Failed")) << r.out.toStdString();
    EXPECT_EQ(get("Settings", "RequestStatus"), "ActivateFailed");
    EXPECT_EQ(get("Settings", "MessageID"), "RebootError");
    EXPECT_TRUE(
        zuvotest::readFile(kStaging + "/zuvosystemreboot.log").contains("maintenance mode"));
    // On a string list, contains() needs an entry equal to the whole text, so the query must have
    // been made in exactly this form.
    EXPECT_TRUE(zuvotest::simCalls("esxcli").contains("system maintenanceMode get"));
    EXPECT_TRUE(QFileInfo::exists(kStaging + "/zuvomaintenancemode.log"));
    // A refused reboot leaves the boot time alone, so a later -verify cannot mistake it for a
    // reboot.
    EXPECT_EQ(storedBootTime(), m_boot);
}

TEST_F(Activate, VerifyWithoutARebootKeepsTheStateAndForcedVerifyEndsIt)
{
    // With a host boot at 12:00:00 the rows record 11:59:57 and 12:00:06. The first small
    // difference does not count as a reboot. The second record is later than the boot itself,
    // which is reported as a failed detection. Both runs print the same request to reboot.
    const struct {
        const char* name;
        qint64 recordedOffset; // the recorded boot time against the host's
        const char* messageId;
    } rows[] = {
        {"3 s before the boot time", -3, "Success"},
        {"6 s after the boot time", 6, "RebootDetectionFailed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        set("Settings", "MessageID", "Success");
        set("WZZUVO", "LastBootUptime", bootText(m_boot + row.recordedOffset));
        const RunResult r = runInstalled({"-verify"});
        EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
        EXPECT_TRUE(out(r).contains("Requires reboot to activate some of the components. Use "
                                    "-activate command to reboot"))
            << r.out.toStdString();
        EXPECT_EQ(get("Settings", "RequestStatus"), "InstalledPendingReboot");
        EXPECT_EQ(get("Settings", "MessageID"), row.messageId);
        EXPECT_EQ(get("WZZUVO", "Verify"), "autoVerify");
        // A verification that found no reboot must not overwrite the record with the host's boot
        // time, or the evidence for the next comparison would be lost.
        EXPECT_EQ(get("WZZUVO", "LastBootUptime"), bootText(m_boot + row.recordedOffset));
    }

    // Runs on what the last row left: a record 6 s ahead of the boot time and a failed detection.
    // "force" reaches "Activated" without any reboot.
    RunResult r = runInstalled({"-verify", "force"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(out(r).contains("Force Verification successful")) << r.out.toStdString();
    EXPECT_EQ(get("Settings", "RequestStatus"), "Activated");
    EXPECT_EQ(get("WZZUVO", "Verify"), "noVerify");
    // "force" overrides the missing reboot, but not the "noVerify" left by the run before.
    r = runInstalled({"-verify", "force"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(
        out(r).contains("Verify command is not allowed as verification is already performed"))
        << r.out.toStdString();
}
