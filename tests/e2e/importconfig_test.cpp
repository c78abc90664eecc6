// IMPORTCONFIG and IMPORTCONFIGFROMTRV as the operator and an installation run them: an export
// changed with SET and imported back, the help's forms of both, hostile files that change nothing
// and send nothing, and a baseline image's configuration during a self-update. The imports apply
// through SET, which needs the REGISTER, DEREGISTER and settings-export executors; a build without
// them says so and the tests are skipped.
#include "baselineimage.h"
#include "e2etestsupport.h"
#include "helpforms.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace e2etest;

namespace
{

const QString kRoot = QStringLiteral("/redfish/v1/systems/1/wzzuvo/");
const QString kSettingsPage = QStringLiteral("/redfish/v1/systems/1/wzzuvo/settings/");
const QString kFixtures = QStringLiteral(ZUVO_SOURCE_DIR "/tests/service/fixtures/settingsfiles/");
const QString kWork = QStringLiteral("/var/tmp/import");

// "METHOD PATH" of the writes the stand-in received from `from` on.
QStringList writesSince(int from)
{
    QStringList out;
    for (const QString& request : servicetest::restRequests().mid(from))
        if (request.startsWith("PUT ") || request.startsWith("PATCH "))
            out << request.section(' ', 0, 1);
    return out;
}

// Every run stamps the tool page's LastOperationTime in whole seconds and sends it only when it
// changed: a run started in a second of its own sends the same writes as any other.
void waitForTheNextSecond()
{
    QThread::msleep(1000 - QDateTime::currentMSecsSinceEpoch() % 1000);
}

// A local copy or page without what every run's pull and write-back change.
QJsonObject settled(QJsonObject v)
{
    for (const char* m : {"etag", "isWriteSynced", "@odata.etag", "LastOperationTime"})
        v.remove(m);
    return v;
}

// A registered agent in the on-demand Mode with no request running.
#define START_IMPORT(sim)                                                                          \
    do {                                                                                           \
        START_E2E(sim);                                                                            \
        ASSERT_EQ(runAgent({"-version"}).exitCode, 0);                                             \
        const RunResult first_ = runAgent({"-set", "MODE=ondemand"});                              \
        if (first_.out.contains("unsupported command"))                                            \
            GTEST_SKIP() << "this build has no REGISTER, DEREGISTER or EXPORTCONFIG executor";     \
        if (!QFileInfo::exists(kVitalDir + "/CZUVOData.json"))                                     \
            GTEST_SKIP() << "the on-demand runner of this build does not set up the namespaces";   \
        QDir(kWork).removeRecursively();                                                           \
        QDir().mkpath(kWork);                                                                      \
    } while (0)

} // namespace

TEST(ImportConfig, ExportedSettingsComeBackAfterChanges)
{
    VexaSim sim;
    START_IMPORT(sim);
    const QString uri = QStringLiteral("https://admin:Pw7q@depot.example/base.iso");
    ASSERT_EQ(runAgent({"-set", "POLLINGINTERVALINMINUTES=30", "FORCE=DOWNGRADE,FIRMWARE",
                        "OPTIONALCOMPONENTS=SNMP", "REBOOTDELAY=120", "BASELINEURI=" + uri})
                  .exitCode,
              0);
    const QString file = kWork + "/cfg.dat";
    ASSERT_EQ(runAgent({"-exportconfig", file}).exitCode, 0);
    const QJsonObject tools = pageObject(sim, kRoot);
    const QJsonObject settings = pageObject(sim, kSettingsPage);

    RunResult r = runAgent({"-set", "POLLINGINTERVALINMINUTES=45", "FORCE=REWRITE",
                            "OPTIONALCOMPONENTS=DKM", "REBOOTDELAY=300", "REBOOTMESSAGE=Bye"});
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
    r = runAgent({"-importconfig", file});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Configuration settings imported successfully and will take effect "
                               "during stage/deploy operation"))
        << r.out.toStdString();

    const QJsonObject toolsAfter = pageObject(sim, kRoot);
    const QJsonObject settingsAfter = pageObject(sim, kSettingsPage);
    EXPECT_EQ(toolsAfter.value("PollingIntervalInMinutes"),
              tools.value("PollingIntervalInMinutes"));
    for (const char* member : {"InstallationOptions", "OptionalComponents", "RebootOptions"})
        EXPECT_EQ(settingsAfter.value(member), settings.value(member)) << member;
    EXPECT_EQ(settingsAfter.value("UriBaseline").toString(), uri);
    EXPECT_EQ(localCopy("CZUVOSettingsData").value("UriBaseline").toString(), uri);
    EXPECT_FALSE(r.out.contains("Pw7q"));
}

// The help's forms of the export and the import, typed as printed with a file name: the export
// lands at that name (not at a name made of the form, below the working directory) and the
// import takes the settings back from it.
TEST(ImportConfig, TheHelpsFormsExportToAndImportFromTheNamedFile)
{
    VexaSim sim;
    START_IMPORT(sim);
    const QString text = helpforms::installedText();
    const QString file = kWork + "/help.dat";
    const auto typed = [&](const char* word) {
        return helpforms::instanceOf(helpforms::formOf(text, word), QString(), true,
                                     {{"<file>", {file}}})
            .split(' ');
    };
    ASSERT_EQ(runAgent({"-set", "POLLINGINTERVALINMINUTES=30"}).exitCode, 0);
    RunResult r = runAgent(typed("-exportconfig"));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Exported to " + file.toUtf8() + " successfully"))
        << r.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(file)) << r.out.toStdString();
    const QStringList strays = QDir::current().entryList({"FILENAME=*"});
    EXPECT_TRUE(strays.isEmpty()) << strays.join(' ').toStdString();
    for (const QString& stray : strays)
        QDir(QDir::current().filePath(stray)).removeRecursively();

    ASSERT_EQ(runAgent({"-set", "POLLINGINTERVALINMINUTES=45"}).exitCode, 0);
    r = runAgent(typed("-importconfig"));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_EQ(pageObject(sim, kRoot).value("PollingIntervalInMinutes").toInt(), 30);
}

TEST(ImportConfig, HostileFilesChangeNothingAndSendNothing)
{
    VexaSim sim;
    START_IMPORT(sim);
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(kWork + "/zero.dat").constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(kWork + "/fifo.dat").constData(), 0600), 0);
    zuvotest::writeFile(kWork + "/longline.dat",
                        "[<REBOOTMESSAGE>]\n" + QByteArray(2 * 1024 * 1024, 'a') + "\n");
    // What the runner's preparation writes in every run: a file of comments only applies
    // nothing.
    waitForTheNextSecond();
    int from = servicetest::restRequests().size();
    ASSERT_EQ(runAgent({"-importconfig", kFixtures + "commentsonly.dat"}).exitCode, 0);
    const QStringList preparation = writesSince(from);
    const QByteArray backup = zuvotest::readFile(kVitalDir + "/backup_cfg.dat");
    const QJsonObject tools = settled(localCopy("CZUVOData"));
    const QJsonObject settings = settled(localCopy("CZUVOSettingsData"));
    const QJsonObject toolPage = settled(pageObject(sim, kRoot));
    const QJsonObject settingsPage = settled(pageObject(sim, kSettingsPage));
    for (const QString& path : {kWork + "/zero.dat", kWork + "/fifo.dat", kWork + "/longline.dat",
                                kFixtures + "nul.dat", kFixtures + "unknownname.dat"}) {
        waitForTheNextSecond();
        from = servicetest::restRequests().size();
        const RunResult r = runAgent({"-importconfig", path});
        EXPECT_EQ(r.exitCode, 1) << path.toStdString();
        EXPECT_TRUE(r.out.contains(("Error while reading config file " + path).toUtf8()))
            << r.out.toStdString();
        EXPECT_EQ(writesSince(from).join('\n').toStdString(), preparation.join('\n').toStdString())
            << path.toStdString();
        EXPECT_EQ(zuvotest::readFile(kVitalDir + "/backup_cfg.dat"), backup) << path.toStdString();
        EXPECT_EQ(settled(localCopy("CZUVOData")), tools) << path.toStdString();
        EXPECT_EQ(settled(localCopy("CZUVOSettingsData")), settings) << path.toStdString();
        EXPECT_EQ(settled(pageObject(sim, kRoot)), toolPage) << path.toStdString();
        EXPECT_EQ(settled(pageObject(sim, kSettingsPage)), settingsPage) << path.toStdString();
    }
}

// A refused option is no failed write: the others of the file take, nothing is rolled back,
// and the operator's import fails naming it. Rows: the refused option's namespace (the staging
// directory's rules in the tools, the baseline URI's gate in the settings) by the namespace of
// the option that takes.
TEST(ImportConfig, ARefusedOptionFailsTheImportAndTheOthersStay)
{
    const struct {
        const char* refused; // file text
        const char* refusedName;
        const char* refusedClass;
        const char* refusedMember;
        const char* other;
        const char* otherClass;
        const char* otherMember;
        QJsonValue otherValue;
    } rows[] = {
        {"[<STAGINGDIRECTORY>]\n/etc/x\n", "STAGINGDIRECTORY", "CZUVOData", "StagingDirectory",
         "[<POLLINGINTERVALINMINUTES>]\n45\n", "CZUVOData", "PollingIntervalInMinutes", 45},
        {"[<STAGINGDIRECTORY>]\n/etc/x\n", "STAGINGDIRECTORY", "CZUVOData", "StagingDirectory",
         "[<STAGERETRYCOUNT>]\n7\n", "CZUVOSettingsData", "StageRetryCount", 7},
        {"[<BASELINEURI>]\nhttps://depot.example/new.iso\n", "BASELINEURI", "CZUVOSettingsData",
         "UriBaseline", "[<POLLINGINTERVALINMINUTES>]\n50\n", "CZUVOData",
         "PollingIntervalInMinutes", 50},
        {"[<BASELINEURI>]\nhttps://depot.example/new.iso\n", "BASELINEURI", "CZUVOSettingsData",
         "UriBaseline", "[<STAGERETRYCOUNT>]\n8\n", "CZUVOSettingsData", "StageRetryCount", 8},
    };
    VexaSim sim;
    START_IMPORT(sim);
    // With a queued update on the controller a baseline URI is refused.
    ASSERT_EQ(sim.control("taskqueue.set Pending"), "ok");
    const auto page = [&](const char* cls) {
        return pageObject(sim, QString(cls) == "CZUVOData" ? kRoot : kSettingsPage);
    };
    for (const auto& row : rows) {
        const std::string name = std::string(row.refusedName) + " with " + row.otherMember;
        const QJsonValue refusedBefore = localCopy(row.refusedClass).value(row.refusedMember);
        ASSERT_NE(localCopy(row.otherClass).value(row.otherMember), row.otherValue) << name;
        const QString file = kWork + "/partial.dat";
        zuvotest::writeFile(file, QByteArray(row.other) + row.refused);

        const RunResult r = runAgent({"-importconfig", file});
        EXPECT_EQ(r.exitCode, 1) << name << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QByteArray("Configuration settings imported, except the "
                                              "options that could not be applied: ") +
                                   row.refusedName))
            << name << r.out.toStdString();
        EXPECT_FALSE(r.out.contains("imported successfully")) << name;
        EXPECT_EQ(localCopy(row.otherClass).value(row.otherMember), row.otherValue) << name;
        EXPECT_EQ(page(row.otherClass).value(row.otherMember), row.otherValue) << name;
        EXPECT_EQ(localCopy(row.refusedClass).value(row.refusedMember), refusedBefore) << name;
        EXPECT_EQ(page(row.refusedClass).value(row.refusedMember), refusedBefore) << name;
        EXPECT_FALSE(logHas("zuvo", "Restoring the settings as they were before the import"))
            << name;
    }
}

// A file's controller credentials are stored by nothing: the import names them as not applied
// (in their own spelling, whatever the file's letter case) and fails, the interval beside them
// takes, the stored credentials stay as they were, and the password is nowhere (the test-end
// scan of the whole world, the system log included).
TEST(ImportConfig, CredentialsInTheFileAreNamedAsNotApplied)
{
    VexaSim sim;
    START_IMPORT(sim);
    const QString file = kWork + "/credentials.dat";
    zuvotest::writeFile(file, "[<POLLINGINTERVALINMINUTES>]\n41\n[<vexaUserName>]\nimporter\n"
                              "[<VexaPassword>]\nIm9rtPw\n");
    zuvotest::registerSecret(QStringLiteral("imported password"), "Im9rtPw");
    const QJsonValue user = localCopy("CZUVOVexaDetails").value("username");

    const RunResult r = runAgent({"-importconfig", file});
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Configuration settings imported, except the options that could "
                               "not be applied: VEXAUSERNAME, VEXAPASSWORD"))
        << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("imported successfully")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("Im9rtPw"));
    EXPECT_EQ(pageObject(sim, kRoot).value("PollingIntervalInMinutes").toInt(), 41);
    EXPECT_EQ(localCopy("CZUVOData").value("PollingIntervalInMinutes").toInt(), 41);
    EXPECT_EQ(localCopy("CZUVOVexaDetails").value("username"), user);
    QFile::remove(file);
}

// Both namespaces written, then the service start fails: the import keeps what it wrote, the
// settings with the tools, for the staged components have moved and the previous staging
// directory is gone.
TEST(ImportConfig, FailureAfterBothWritesKeepsTheMovedStagingDirectory)
{
    VexaSim sim;
    START_IMPORT(sim);
    const QString before = localCopy("CZUVOData").value("StagingDirectory").toString();
    ASSERT_FALSE(before.isEmpty());
    QDir().mkpath(before);
    zuvotest::writeFile(before + "/a.rpm", "rpm");
    QJsonObject settings = pageObject(sim, kSettingsPage);
    settings["RequestStatus"] = "InstalledPendingReboot";
    ASSERT_EQ(
        sim.control("rest.put " + kSettingsPage + " " +
                    QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact))),
        "ok");
    QFile::remove(host::kScript);
    const QString moved = QStringLiteral("/opt/zuvo/tmp/movedstaging");
    const QString file = kWork + "/move.dat";
    // A settings option too: its namespace is written before the tools', and stays with them.
    ASSERT_NE(localCopy("CZUVOSettingsData").value("StageRetryCount"), QJsonValue(6));
    zuvotest::writeFile(file, "[<STAGERETRYCOUNT>]\n6\n[<STAGINGDIRECTORY>]\n" + moved.toUtf8() +
                                  "\n[<MODE>]\nAutoStage\n");

    const RunResult r = runAgent({"-importconfig", file});
    EXPECT_NE(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(moved + "/a.rpm")) << r.out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(before)) << r.out.toStdString();
    EXPECT_EQ(localCopy("CZUVOData").value("StagingDirectory").toString().toStdString(),
              moved.toStdString());
    EXPECT_EQ(pageObject(sim, kRoot).value("StagingDirectory").toString().toStdString(),
              moved.toStdString());
    EXPECT_EQ(localCopy("CZUVOSettingsData").value("StageRetryCount"), QJsonValue(6));
    EXPECT_EQ(pageObject(sim, kSettingsPage).value("StageRetryCount"), QJsonValue(6));
    EXPECT_FALSE(logHas("zuvo", "Restoring the settings as they were before the import"));
}

TEST(ImportConfigFromTrv, SelfUpdateAppliesTheImageConfiguration)
{
    VexaSim sim;
    START_IMPORT(sim);
    zuvotest::BaselineTree tree;
    tree.files["wzzuvo-1.0.1-9.linux.x86_64_conf/zuvo_cfg.dat"] =
        "[<SAVELOGS>]\nfalse\n[<POLLINGINTERVALINMINUTES>]\n45\n";
    ASSERT_TRUE(zuvotest::BaselineImage::stage("sp.iso", tree));

    // Outside a self-update: refused, and only logged.
    RunResult r = runAgent({"-importconfigfromtrv"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(r.out.contains("ImportConfig command is not allowed")) << r.out.toStdString();
    EXPECT_TRUE(logHas("zuvo", "ImportConfig command is not allowed"));

    seedPageAndCopy(sim, kRoot, "CZUVOData", QJsonObject{{"IsSelfUpdate", true}});
    seedPageAndCopy(
        sim, kSettingsPage, "CZUVOSettingsData",
        QJsonObject{{"RequestStatus", "Installing"}, {"UriBaseline", "http://depot/sp.iso"}});
    r = runAgent({"-importconfigfromtrv"});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_EQ(pageObject(sim, kRoot).value("PollingIntervalInMinutes").toInt(), 45);
    EXPECT_FALSE(pageObject(sim, kSettingsPage).value("SaveLogs").toBool());
    const QString vmedia =
        QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/vmedia.log"));
    EXPECT_EQ(vmedia.count("ejected"), 1) << vmedia.toStdString();
    EXPECT_TRUE(logHas("zuvo", "Configuration settings imported successfully"));
}
