// The bridge over the real facade and controller adapter, against the controller stand-in: what
// the update-manager adapter reads, and the progress watcher's codes arriving in the stand-in's
// AdditionalMessageIDs.
#include "wzkormmetadatabridge.h"

#include "clock.h"
#include "globalconstants.h"
#include "kormgranularupdate.h"
#include "kormtestsupport.h"
#include "metadata/metadatatestsupport.h"
#include "wzkormadapter.h"

#include <QDir>
#include <QElapsedTimer>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using namespace metadatatest;
using servicetest::countInLog;

namespace
{

// Tests the bridge at three depths: single reads compared with what the facade and adapter hold, a
// watcher thread fed by replacing one XML file, and a whole stage run of the adapter. In the
// watcher test data enters through nodeDetails and writeDetails, which put the file at this path,
// and leaves through controllerMessage, which reads the first message slot of the settings page.
// Each test starts the simulated controller before it creates the agent, and initialises the
// namespaces before it uses the bridge or an adapter.
const QString kDetails = QStringLiteral("/var/log/korm/KORM_Execution_Details_1.xml");

// Builds a one-node report by plain concatenation, so code and args must hold no XML markup
// characters. Arguments are one comma-separated text: "a.rpm,1" is later expected at the
// controller as two arguments.
QByteArray nodeDetails(const QString& code, const QString& args = QString())
{
    QString x = "<executiondetails><noderesults><node><name>localhost</name><status_code>" + code +
                "</status_code>";
    // Tests for null, not for empty: the default QString() leaves the element out, while "" would
    // write an empty one.
    if (!args.isNull())
        x += "<status_args>" + args + "</status_args>";
    return (x + "</node></noderesults></executiondetails>\n").toUtf8();
}

// Put in place whole with the given modification time: the watcher reads by that time.
void writeDetails(const QByteArray& content, const QDateTime& modified)
{
    // The part file lies in the same directory, so the rename replaces the target in one step and
    // a reader never sees half a file. The time is set before the rename, so the final name never
    // shows the time of writing.
    const QString part = kDetails + ".part";
    zuvotest::writeFile(part, content);
    // Splits milliseconds into seconds and nanoseconds: 1500 ms becomes 1 s and 500 * 1000000 =
    // 500000000 ns.
    const qint64 ms = modified.toMSecsSinceEpoch();
    const timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    const timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(part).constData(), times, 0), 0);
    ASSERT_EQ(
        ::rename(QFile::encodeName(part).constData(), QFile::encodeName(kDetails).constData()), 0);
}

// The first message slot of the stand-in's settings page, as "id" or "id|arg|arg".
QString controllerMessage(VexaSim& sim)
{
    // With an empty list this yields an empty string, because jsoncpp reads a missing element as
    // null and null as empty text. A caller can therefore poll before the first message has
    // arrived.
    const Json::Value first = resource(sim, kSettings)["AdditionalMessageIDs"][0];
    QString out = QString::fromStdString(first["MessageID"].asString());
    for (const Json::Value& a : first["MessageArgs"])
        out += "|" + QString::fromStdString(a.asString());
    return out;
}

} // namespace

// Values are written below the bridge, through the facade and the adapter, and read back through
// the bridge alone.
TEST(WZKORMMetadataBridge, ReadsThroughTheFacadeAndTheControllerAdapter)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(agent.facade.setString(NS_ZUVO, "Mode", "AutoDeploy"), 0);
    ASSERT_EQ(agent.facade.setBool(NS_SETTINGS, "DirectDeploy", true), 0);
    HSharedPtr reboot(new CHIntent(QStringLiteral("RebootOptions")));
    reboot->setLongLong(QStringLiteral("DelaySeconds"), 30);
    ASSERT_EQ(agent.facade.setHIntent(NS_SETTINGS, "RebootOptions", reboot), 0);
    agent.adapter.setCredentials("operator", "s3cret");

    CWZKORMMetadataBridge bridge(agent.facade);
    EXPECT_EQ(bridge.getString(NS_ZUVO, "Mode"), "AutoDeploy");
    EXPECT_TRUE(bridge.getBool(NS_SETTINGS, "DirectDeploy"));
    const HSharedPtr read = bridge.getHIntent(NS_SETTINGS, "RebootOptions");
    ASSERT_TRUE(read);
    bool ok = false;
    EXPECT_EQ(read->getLongLong(QStringLiteral("DelaySeconds"), ok), 30);
    QString user, password;
    bridge.getCredentials(user, password);
    EXPECT_EQ(user, "operator");
    EXPECT_EQ(password, "s3cret");
    QString direct, bridged;
    // The adapter's own answers serve as the expected values, so the test pins that the bridge
    // passes them on, not what the simulated controller reports.
    const int directRc = agent.adapter.getSecurityState(direct);
    EXPECT_EQ(bridge.getSecurityState(bridged), directRc);
    EXPECT_EQ(bridged, direct);
    EXPECT_EQ(bridge.checkTPMModule(), agent.adapter.checkTPMModule());
}

TEST(WZKORMMetadataBridge, WatcherCodesReachTheControllersAdditionalMessageIds)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    CWZKORMMetadataBridge bridge(agent.facade);

    // Virtual periods of a few real milliseconds each.
    const QDateTime start = QDateTime::currentDateTimeUtc();
    CVirtualClock clock(start);
    // The requested duration is ignored: a virtual sleep costs about 500 real microseconds. It is
    // set before the watcher starts, so the callback is not assigned while the thread runs.
    clock.onSleep = [](int) { std::this_thread::sleep_for(std::chrono::microseconds(500)); };
    // A file left from an earlier run could otherwise be read ahead of the first step.
    QFile::remove(kDetails);
    // The watcher keeps working with the bridge from its own thread. Declared after the bridge and
    // the clock, it is destroyed before both.
    CKormGranularUpdate watcher(QStringList(), &bridge);
    watcher.start();

    struct Step {
        const char* what;
        QByteArray content;
        QString atController;
    } steps[] = {
        {"a node code", nodeDetails("KORM.Stage.Started"), "KORM.Stage.Started"},
        {"arguments", nodeDetails("KORM.Stage.Comp", "a.rpm,1"), "KORM.Stage.Comp|a.rpm|1"},
        {"same code, new arguments: recorded again", nodeDetails("KORM.Stage.Comp", "b.rpm,2"),
         "KORM.Stage.Comp|b.rpm|2"},
        {"completed: rewritten", nodeDetails("KORM.Stage.DeploymentCompleted", "c.rpm"),
         "KORM.Stage.ComponentDeploymentInProgress|c.rpm"},
    };
    // Incremented before each use, so the files are dated start + 60 s, start + 120 s and so on.
    // Rising times make each file look newer than the last, however quickly they are written.
    int minute = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        writeDetails(s.content, start.addSecs(60 * ++minute));
        // Waiting within each step matters: the next rename would otherwise replace a file that
        // the watcher had not yet read.
        EXPECT_TRUE(zuvotest::waitFor([&] { return controllerMessage(sim) == s.atController; }))
            << controllerMessage(sim).toStdString();
    }
    // Two steps send this code with different arguments; a watcher that compared codes alone would
    // record it once.
    EXPECT_GE(countInLog("KORM Granular status update Node Status Code is  KORM.Stage.Comp"), 2);

    // Rewritten just before the stop: the last pass reads it, and the thread ends promptly.
    writeDetails(nodeDetails("KORM.Stage.Last"), start.addSecs(60 * ++minute));
    QElapsedTimer elapsed;
    elapsed.start();
    watcher.stop();
    // Once the thread has ended nothing more can be sent, so the checks below read the state once
    // instead of polling.
    ASSERT_TRUE(watcher.wait(30000));
    EXPECT_LT(elapsed.elapsed(), 5000);
    EXPECT_EQ(controllerMessage(sim), "KORM.Stage.Last");
    EXPECT_EQ(countInLog("KORM Granular status update Node Status Code is  KORM.Stage.Last"), 1);
    // The local copy holds the latest record, as the controller's first slot does.
    const Json::Value local = metadatatest::local("CZUVOSettingsData")["AdditionalMessageIDs"];
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0]["MessageID"].asString(), "KORM.Stage.Last");
}

// The adapter built over the facade: a stage run of the stand-in tool has its progress relayed
// to the controller before the run goes on.
TEST(WZKORMMetadataBridge, AdapterOverTheFacadeRelaysARunsProgress)
{
    REQUIRE_CRYPTO_LOADED();
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    QDir().mkpath(kormtest::kSource);
    ASSERT_TRUE(zuvotest::KormTool::layout(kormtest::kUm, true));
    zuvotest::KormTool::setState("version", "8.1.0");
    // The tool's state has to be in place before stage() starts the run that reports it.
    zuvotest::KormTool::setState("nodecode", "KORM.Stage.DeploymentCompleted");
    zuvotest::KormTool::setState("nodeargs", "fw.zip,BIOS");
    zuvotest::KormTool::setState("reportdir/KORM_Combined_Report_1.xml",
                                 kormtest::combinedReport(kormtest::component("fw.zip", "BIOS")));
    CWZKORMAdapter adapter(kormtest::kUm, kormtest::kSource, agent.facade, false, true);
    ASSERT_EQ(adapter.checkWZKORMVersion(), 0);
    HIntentList components;
    bool own = false;
    QString ownFile;
    EXPECT_EQ(adapter.stage(components, own, ownFile, 60000), CWZKORMAdapter::RunSuccess);
    // Read without polling, so progress still on its way when stage() returned would fail here.
    // The completed code set above arrives rewritten, with its arguments split at the comma.
    EXPECT_EQ(controllerMessage(sim), "KORM.Stage.ComponentDeploymentInProgress|fw.zip|BIOS");
}
