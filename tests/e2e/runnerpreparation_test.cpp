// What the on-demand runner does before and after a command: the refusal of the deploy words
// when nothing is requested, the wait for an initialisation the service is completing, and the
// mini image's offline mark.
#include "e2etestsupport.h"

#include <gtest/gtest.h>

using namespace e2etest;

namespace
{

const QString kSettingsPage = QStringLiteral("/redfish/v1/systems/1/wzzuvo/settings/");
const QString kNothingRequested = QStringLiteral(
    "No action needed, firmware deployment request and Vexa task queue both are empty.");

QString lastLine(const RunResult& r)
{
    return QString::fromUtf8(r.out).trimmed().split('\n').last();
}

QString localOperationMode()
{
    return jsonObject(zuvotest::readFile(kVitalDir + "/CZUVOSettingsData.json"))
        .value("OperationMode")
        .toString();
}

// A tool record whose service runs: no internal SET back to automatic staging first.
void seedRunningService()
{
    QJsonObject tools = jsonObject(zuvotest::readFile("/opt/zuvo/data/ZUVO_Ryn10.json"));
    tools["ServiceState"] = "Running";
    tools["isWriteSynced"] = true;
    zuvotest::writeFile(kVitalDir + "/CZUVOData.json", QJsonDocument(tools).toJson());
}

} // namespace

// An empty queue refuses STAGE, DEPLOY and DEPLOYREBOOT only while no baseline is set: a
// baseline set by SET is what they then work on.
TEST(RunnerPreparation, DeployWordsAtAnEmptyQueueAreRefusedOnlyWithoutABaseline)
{
    VexaSim sim;
    START_E2E(sim);
    sim.control("taskqueue.set");
    seedRunningService();

    for (const char* word : {"-stage", "-deploy", "-deployreboot"}) {
        const RunResult r = runAgent({word});
        EXPECT_EQ(r.exitCode, 1) << word;
        EXPECT_EQ(lastLine(r), kNothingRequested) << word << "\n" << r.out.toStdString();
    }
    EXPECT_TRUE(logHas("zuvo", "Mode of update is detected as 84."));
    const RunResult status = runAgent({"-status"});
    EXPECT_FALSE(QString::fromUtf8(status.out).contains(kNothingRequested));

    QJsonObject settings = jsonObject(sim.control("rest.get " + kSettingsPage).toUtf8());
    ASSERT_FALSE(settings.isEmpty());
    settings["UriBaseline"] = "https://depot.example/baseline.iso";
    ASSERT_EQ(
        sim.control("rest.put " + kSettingsPage + " " +
                    QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact))),
        "ok");
    const RunResult staged = runAgent({"-stage"});
    EXPECT_EQ(staged.exitCode, 1) << "the stage executor is the factory's to build";
    EXPECT_FALSE(QString::fromUtf8(staged.out).contains(kNothingRequested))
        << staged.out.toStdString();
}

TEST(RunnerPreparation, WaitsForTheServicesRecoveryAndMarksTheMiniImageOffline)
{
    VexaSim sim;
    START_E2E(sim);
    sim.control("taskqueue.set");

    QDir().mkpath("/usr/local/zuvo");
    zuvotest::writeFile("/usr/local/zuvo/zuvo_recovery.dat", "");
    zuvotest::setSimState("ps", "processes", "1 /sbin/init\n4242 /opt/zuvo/bin/zuvo /svc\n");
    RunResult r = runAgent({"-stage"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLine(r), "ZUVO initialization is in progress, please retry the command later.");
    EXPECT_TRUE(servicetest::restLog().isEmpty())
        << servicetest::restLog().join('\n').toStdString();
    QFile::remove("/usr/local/zuvo/zuvo_recovery.dat");

    qputenv("VUVURIRARURE", "1");
    r = runAgent({"/nosuchcommand"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(localOperationMode(), "Offline") << "a refused line changes nothing";
    r = runAgent({"-stage"});
    qunsetenv("VUVURIRARURE");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(localOperationMode(), "Offline");
    EXPECT_TRUE(logHas("zuvo", "Setting operation mode to offline after command completion in "
                               "MINI ISO"));
    EXPECT_EQ(jsonObject(sim.control("rest.get " + kSettingsPage).toUtf8())
                  .value("OperationMode")
                  .toString(),
              "Offline");
}
