// IMPORTCONFIG over local copies initialised from the controller stand-in, applied through a
// real SET executor whose backup is the real settings export (recording executors stand in for
// REGISTER and DEREGISTER): the reading rules on the fixtures of settingsfiles/, hostile files
// that change nothing and send nothing, the round trip through an export, a SET that fails
// after a write, the self-update flag of an operator's file and the system inventory.
#include "importconfigcommandexecutor.h"

#include "exportconfigcommandexecutor.h"
#include "metadata/metadatatestsupport.h"
#include "metadatafilelock.h"
#include "setcommandexecutor.h"
#include "wztoolssysteminventoryns.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace metadatatest;
using servicetest::countInLog;

namespace
{

const QString kFixtures = QStringLiteral(ZUVO_SOURCE_DIR "/tests/service/fixtures/settingsfiles/");
const QString kBackup = QStringLiteral("/opt/zuvo/vital/backup_cfg.dat");
const QString kWork = QStringLiteral("/var/tmp/import");

class Recording : public CCommandExecutor
{
public:
    Recording() : CCommandExecutor(false, true, nullptr) {}
    int execute() override { return ++runs, 0; }
    int runs = 0;
};

HSharedPtr parameter(const QString& name, const QString& value = QString())
{
    HSharedPtr p(new CHIntent(QStringLiteral("parameter")));
    p->setString("parameter_name", name);
    p->setString("parameter_value", value);
    return p;
}

HSharedPtr record(int index, const QString& value)
{
    HSharedPtr p = parameter(QString::number(index), value);
    p->setLongLong("parameter_index", index);
    return p;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(data);
}

// A page or local copy without what every write changes.
Json::Value settled(Json::Value v)
{
    // The agent's PUT of a page from its local copy carries no @odata members.
    for (const char* m :
         {"etag", "isWriteSynced", "@odata.etag", "@odata.id", "@odata.type", "LastOperationTime"})
        v.removeMember(m);
    return v;
}

// "name=value" of each record.
QStringList described(const QList<HSharedPtr>& records)
{
    QStringList out;
    for (const HSharedPtr& r : records) {
        bool ok = false;
        out << r->getString("parameter_name", ok) + "=" + r->getString("parameter_value", ok);
    }
    return out;
}

struct Output {
    int result;
    std::string printed;
};

class ImportConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        START_KVR(sim);
        ASSERT_EQ(agent.facade.initNamespaces(false), 0);
        QDir(kWork).removeRecursively();
        QDir().mkpath(kWork);
    }

    CommandExecutorPtr makeSet(bool quiet = false)
    {
        const CommandExecutorPtr backup(new CExportConfigCommandExecutor(
            false, true, true, &agent.facade, {parameter("FILENAME", kBackup)}, false));
        return CommandExecutorPtr(new CSetCommandExecutor(
            false, quiet, &agent.facade, {}, reg, dereg, backup, "/opt/zuvo/bin/zuvo", true));
    }
    Output import(const QList<HSharedPtr>& parameters, bool importEverything = false)
    {
        CImportConfigCommandExecutor executor(false, false, &agent.facade, parameters, makeSet(),
                                              importEverything, false);
        ::testing::internal::CaptureStdout();
        const int result = executor.execute();
        return {result, ::testing::internal::GetCapturedStdout()};
    }
    Output importFile(const QString& path) { return import({parameter("FILENAME", path)}); }
    // SET as the command line would run it (not in import mode).
    void set(const QList<HSharedPtr>& records)
    {
        const CommandExecutorPtr backup(new Recording);
        CSetCommandExecutor executor(false, false, &agent.facade, records, reg, dereg, backup,
                                     "/opt/zuvo/bin/zuvo", false);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(executor.execute(), 0) << ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStdout();
    }
    int exportTo(const QString& path)
    {
        CExportConfigCommandExecutor executor(false, true, false, &agent.facade,
                                              {parameter("FILENAME", path)}, false);
        return executor.execute();
    }

    // Everything an import may change, as a peer sees it.
    struct Snapshot {
        Json::Value tools, settings, toolPage, settingsPage;
        QByteArray backup;
        bool operator==(const Snapshot& o) const
        {
            return tools == o.tools && settings == o.settings && toolPage == o.toolPage &&
                   settingsPage == o.settingsPage && backup == o.backup;
        }
    };
    Snapshot snapshot()
    {
        return {settled(local("CZUVOData")), settled(local("CZUVOSettingsData")),
                settled(resource(sim, kRoot)), settled(resource(sim, kSettings)), readAll(kBackup)};
    }

    VexaSim sim;
    Agent agent;
    QSharedPointer<Recording> reg = QSharedPointer<Recording>::create();
    QSharedPointer<Recording> dereg = QSharedPointer<Recording>::create();
};

} // namespace

TEST(ImportConfigRules, StatesTheImportIsAllowedIn)
{
    struct Case {
        const char* status;
        bool selfUpdate;
        bool tarpon;
        const char* operationMode;
        bool allowed;
    } cases[] = {
        {"Idle", false, false, "Online", true},
        {"pending", false, true, "Online", true},
        {"InstalledPendingReboot", false, false, "Online", true},
        {"ActivateFailed", false, false, "Online", true},
        {"Staged", false, false, "Online", false},
        {"Staged", true, false, "Online", true},
        {"installing", true, false, "Online", true},
        {"Installing", false, false, "Online", false},
        {"Staging", true, false, "Online", false},
        {"Staging", false, false, "offline", true},
        {"Staging", false, true, "Offline", false},
        {"whatever", false, false, "Online", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CImportConfigCommandExecutor::isStateAllowed(c.status, c.selfUpdate, c.tarpon,
                                                               c.operationMode),
                  c.allowed)
            << c.status << " " << c.selfUpdate << " " << c.tarpon << " " << c.operationMode;
}

TEST(ImportConfigReader, ReadingRulesOnTheFixtures)
{
    cryptotest::startLogging();
    struct Case {
        const char* file;
        bool accepted;
        QStringList records;
        const char* logged;
    } cases[] = {
        {"commentsonly.dat", true, {}, nullptr},
        {"caseandblanks.dat", true, {"SAVELOGS=false", "POLLINGINTERVALINMINUTES=45"}, nullptr},
        {"crlf.dat", true, {"SAVELOGS=false", "POLLINGINTERVALINMINUTES=45"}, nullptr},
        {"openmarker.dat", true, {"REBOOTMESSAGE=[<Back soon #1"}, nullptr},
        {"droppednames.dat",
         true,
         {"REBOOTMESSAGE=Back soon #1", "POLLINGINTERVALINMINUTES=45"},
         nullptr},
        {"rebootallowedyes.dat", true, {"REBOOTALLOWED=True", "SAVELOGS=false"}, nullptr},
        {"selfupdate.dat",
         true,
         {"ISSELFUPDATE=true", "REQUESTSTATUS=Staged", "OPERATIONREQUESTOR=WZCorlane",
          "SAVELOGS=false"},
         nullptr},
        {"maskeduri.dat", true, {"SAVELOGS=false"}, "The value of BASELINEURI holds a masked"},
        {"valuefirst.dat", false, {}, "Parameter followed by multiple values"},
        {"twovalues.dat", false, {}, "Parameter followed by multiple values"},
        {"emptyname.dat", false, {}, "Parameter name is an empty string; config file incorrect"},
        {"unknownname.dat", false, {}, "Parameter name FOO is invalid"},
        {"badlastvalue.dat",
         false,
         {},
         "Parameter value soon for parameter REBOOTDELAY is invalid"},
        {"nul.dat", false, {}, "it holds a NUL character"},
        {"invalidutf8.dat", false, {}, "it is not UTF-8 text"},
    };
    for (const Case& c : cases) {
        QList<HSharedPtr> records;
        ::testing::internal::CaptureStdout();
        const bool accepted =
            CImportConfigCommandExecutor::parseConfigFile(kFixtures + c.file, records, true);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(accepted, c.accepted) << c.file;
        if (accepted) {
            EXPECT_EQ(described(records), c.records) << c.file;
        }
        if (c.logged) {
            EXPECT_GE(countInLog(c.logged), 1) << c.file;
        }
    }
    // The records carry the option index for SET.
    QList<HSharedPtr> records;
    ASSERT_TRUE(
        CImportConfigCommandExecutor::parseConfigFile(kFixtures + "crlf.dat", records, true));
    bool ok = false;
    EXPECT_EQ(records[1]->getLongLong("parameter_index", ok),
              COptionRules::PollingIntervalInMinutes);
}

TEST_F(ImportConfigTest, HostileFilesChangeNothingAndSendNothing)
{
    set({record(COptionRules::SaveLogs, "true")});
    ASSERT_EQ(exportTo(kBackup), 0);

    // Generated here: too big for the repository, or not files git can hold.
    writeAll(kWork + "/longline.dat", "[<REBOOTMESSAGE>]\n" + QByteArray(2 * 1024 * 1024, 'a'));
    writeAll(kWork + "/line9k.dat", "[<REBOOTMESSAGE>]\n" + QByteArray(9 * 1024, 'a') + "\n");
    QByteArray big;
    while (big.size() <= CImportConfigCommandExecutor::kMaxFileBytes)
        big += "# padding padding padding padding padding padding\n";
    writeAll(kWork + "/big.dat", big + "[<SAVELOGS>]\nfalse\n");
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(kWork + "/zero.dat").constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(kWork + "/fifo.dat").constData(), 0600), 0);
    QDir().mkpath(kWork + "/directory.dat");
    writeAll(kWork + "/lateunknown.dat",
             readAll(kFixtures + "defaults.dat").replace("false", "true") + "[<FOO>]\nx\n");

    struct Case {
        QString path;
        const char* reason;
    } cases[] = {
        {kWork + "/longline.dat", "is larger than 65536 bytes"},
        {kWork + "/line9k.dat", "has a line longer than 8192 bytes"},
        {kWork + "/big.dat", "is larger than 65536 bytes"},
        {kWork + "/zero.dat", "is not a regular file"},
        {kWork + "/fifo.dat", "is not a regular file"},
        {kWork + "/directory.dat", "is not a regular file"},
        {kFixtures + "nul.dat", "holds a NUL character"},
        {kFixtures + "invalidutf8.dat", "is not UTF-8 text"},
        {kWork + "/lateunknown.dat", "Parameter name FOO is invalid"},
        {kFixtures + "badlastvalue.dat", "for parameter REBOOTDELAY is invalid"},
    };
    const Snapshot before = snapshot();
    for (const Case& c : cases) {
        const int from = requestCount();
        const Output out = importFile(c.path);
        EXPECT_EQ(out.result, 1) << c.path.toStdString();
        EXPECT_NE(out.printed.find(("Error while reading config file " + c.path).toStdString()),
                  std::string::npos)
            << out.printed;
        EXPECT_GE(countInLog(c.reason), 1) << c.path.toStdString();
        for (const QString& request : requestsFrom(from))
            EXPECT_FALSE(request.startsWith("PUT") || request.startsWith("PATCH"))
                << c.path.toStdString() << ": " << request.toStdString();
        EXPECT_TRUE(snapshot() == before) << c.path.toStdString();
    }

    // No file, or no FILENAME record first: the does-not-exist message.
    for (const QList<HSharedPtr>& parameters :
         {QList<HSharedPtr>{}, QList<HSharedPtr>{parameter("filename", kBackup)},
          QList<HSharedPtr>{parameter("FILENAME", kWork + "/missing.dat")}}) {
        const Output out = import(parameters);
        EXPECT_EQ(out.result, 1);
        EXPECT_NE(out.printed.find("does not exist in TRV"), std::string::npos) << out.printed;
    }
    EXPECT_TRUE(snapshot() == before);
}

TEST_F(ImportConfigTest, ExportChangeImportGivesTheExportedStateBack)
{
    const QString uri = QStringLiteral("https://admin:Pw7q@depot.example/base.iso");
    QDir().mkpath("/var/tmp/stage-a");
    ::chmod("/var/tmp/stage-a", 0700);
    set({record(COptionRules::PollingIntervalInMinutes, "30"),
         record(COptionRules::Force, "DOWNGRADE,FIRMWARE"),
         record(COptionRules::OptionalComponents, "SNMP,WBEM"),
         record(COptionRules::Action, "Always"), record(COptionRules::RebootDelay, "120"),
         record(COptionRules::StagingDirectory, "/var/tmp/stage-a"),
         record(COptionRules::BaselineUri, uri)});
    const QString file = kWork + "/cfg.dat";
    ASSERT_EQ(exportTo(file), 0);
    ASSERT_TRUE(readAll(file).contains("<********>"));
    ASSERT_TRUE(readAll(file).contains("[<REBOOTMESSAGE>]\nRebooting this server\n"));
    const Snapshot exported = snapshot();

    QDir().mkpath("/var/tmp/stage-b");
    ::chmod("/var/tmp/stage-b", 0700);
    set({record(COptionRules::PollingIntervalInMinutes, "45"),
         record(COptionRules::Force, "REWRITE"), record(COptionRules::OptionalComponents, "DKM"),
         record(COptionRules::Action, "Never"),
         record(COptionRules::RebootMessage, "Back in five minutes"),
         record(COptionRules::RebootDelay, "300"),
         record(COptionRules::StagingDirectory, "/var/tmp/stage-b")});
    ASSERT_NE(settled(local("CZUVOSettingsData")), exported.settings);

    const Output out = importFile(file);
    EXPECT_EQ(out.result, 0) << out.printed;
    EXPECT_NE(out.printed.find("Configuration settings imported successfully and will take "
                               "effect during stage/deploy operation"),
              std::string::npos)
        << out.printed;
    const Snapshot imported = snapshot();
    EXPECT_EQ(imported.tools, exported.tools);
    EXPECT_EQ(imported.settings, exported.settings);
    EXPECT_EQ(imported.toolPage, exported.toolPage);
    EXPECT_EQ(imported.settingsPage, exported.settingsPage);
    EXPECT_EQ(agent.facade.getString("Settings", "UriBaseline"), uri);
    EXPECT_GE(countInLog("The value of BASELINEURI holds a masked secret"), 1);
    // SET's own backup after the import.
    EXPECT_TRUE(readAll(kBackup).startsWith("[<ZUVOCOMPNAME>]\n"));
    // The same file again changes nothing.
    const Output again = importFile(file);
    EXPECT_EQ(again.result, 0) << again.printed;
    EXPECT_EQ(snapshot().settings, exported.settings);
}

// A SET that fails after its settings write is taken back, its own members only: a console's
// change of another member stays, also one the settings write read after its 412 (the agent's copy
// was taken before the console's change).
TEST_F(ImportConfigTest, FailedWriteInSetRestoresWhatTheImportChanged)
{
    const struct {
        const char* name;
        bool consoleChange;
    } rows[] = {{"no console change", false}, {"console change read on the 412", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeAll(kWork + "/both.dat", "[<SAVELOGS>]\nfalse\n[<POLLINGINTERVALINMINUTES>]\n45\n");
        Json::Value console = resource(sim, kSettings);
        if (row.consoleChange) {
            console["StageRetryCount"] = console["StageRetryCount"].asInt() + 5;
            Json::StreamWriterBuilder b;
            b["indentation"] = "";
            ASSERT_EQ(sim.control("rest.put " + kSettings + " " +
                                  QString::fromStdString(Json::writeString(b, console))),
                      "ok");
        }
        const Snapshot before = snapshot();
        // Another process holds the tool copy past the lock's bound: SET writes the settings,
        // then fails on the tool namespace.
        const int fd = ::open(QFile::encodeName(CMetadataFileLock::lockFilePath("CZUVOData")),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        const Output out = importFile(kWork + "/both.dat");
        ::close(fd);
        EXPECT_EQ(out.result, 1);
        EXPECT_NE(out.printed.find("Failed to import configuration settings"), std::string::npos)
            << out.printed;
        EXPECT_GE(countInLog("Restoring the settings as they were before the import"), 1);
        const Snapshot after = snapshot();
        EXPECT_EQ(after.settingsPage, before.settingsPage);
        EXPECT_EQ(after.tools, before.tools);
        EXPECT_EQ(after.toolPage, before.toolPage);
        // The copy as before, but for the console's change its settings write read.
        Json::Value expected = before.settings;
        expected["StageRetryCount"] = console["StageRetryCount"];
        EXPECT_EQ(after.settings, expected);
    }
}

TEST_F(ImportConfigTest, OperatorFileCannotClaimASelfUpdate)
{
    // An operator's import: ISSELFUPDATE "true" is dropped, so the state options stay refused.
    Output out = importFile(kFixtures + "selfupdate.dat");
    EXPECT_EQ(out.result, 0) << out.printed;
    EXPECT_GE(countInLog("ISSELFUPDATE true is not applied"), 1);
    EXPECT_FALSE(agent.facade.getBool("WZZUVO", "IsSelfUpdate"));
    EXPECT_EQ(agent.facade.getString("Settings", "RequestStatus"), "Idle");
    EXPECT_EQ(agent.facade.getString("WZZUVO", "OperationRequestor"), "OS Administrator");
    EXPECT_FALSE(agent.facade.getBool("Settings", "SaveLogs"));

    // A console's reboot message with a line feed and a name line, exported and imported.
    HSharedPtr options = agent.facade.getHIntent("Settings", "RebootOptions");
    ASSERT_TRUE(options);
    options->setString("RebootMessage", "Bye\n[<REQUESTSTATUS>]\nStaged");
    ASSERT_EQ(agent.facade.setHIntent("Settings", "RebootOptions", options), 0);
    ASSERT_EQ(exportTo(kWork + "/console.dat"), 0);
    out = importFile(kWork + "/console.dat");
    EXPECT_EQ(agent.facade.getString("Settings", "RequestStatus"), "Idle");
    EXPECT_FALSE(agent.facade.getBool("WZZUVO", "IsSelfUpdate"));

    // The program's own restore of a self-update's backup keeps it.
    CImportConfigCommandExecutor restore(false, true, &agent.facade,
                                         {parameter("FILENAME", kFixtures + "selfupdate.dat"),
                                          parameter(CImportConfigCommandExecutor::kProgramRestore)},
                                         makeSet(true), false, false);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(restore.execute(), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(agent.facade.getBool("WZZUVO", "IsSelfUpdate"));
    EXPECT_EQ(agent.facade.getString("Settings", "RequestStatus"), "Staged");
    EXPECT_EQ(agent.facade.getString("WZZUVO", "OperationRequestor"), "WZCorlane");
}

// An option that is refused or that nothing applies (a file's controller credentials) fails
// the operator's import, naming it, while the option that took stays; the program's own
// restore of the same file goes on with 0.
TEST_F(ImportConfigTest, AnOptionNotAppliedFailsOnlyTheOperatorsImport)
{
    const struct {
        const char* text;
        const char* named;
    } rows[] = {
        {"[<STAGINGDIRECTORY>]\n/etc/x\n", "STAGINGDIRECTORY"},
        {"[<VEXAUSERNAME>]\nadmin\n[<VEXAPASSWORD>]\nsecret\n", "VEXAUSERNAME, VEXAPASSWORD"},
        {"[<VEXAUSERNAME>]\nadmin\n", "VEXAUSERNAME"},
        {"[<VEXAPASSWORD>]\nsecret\n", "VEXAPASSWORD"},
    };
    const QString file = kWork + "/partial.dat";
    const QString staging = agent.facade.getString("WZZUVO", "StagingDirectory");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.named);
        ASSERT_EQ(agent.facade.setInt("WZZUVO", "PollingIntervalInMinutes", 30), 0);
        zuvotest::writeFile(file, QByteArray("[<POLLINGINTERVALINMINUTES>]\n45\n") + row.text);
        Output out = importFile(file);
        EXPECT_EQ(out.result, 1) << out.printed;
        EXPECT_NE(out.printed.find(std::string("Configuration settings imported, except the "
                                               "options that could not be applied: ") +
                                   row.named + "\n"),
                  std::string::npos)
            << out.printed;
        EXPECT_EQ(out.printed.find("secret"), std::string::npos) << out.printed;
        EXPECT_EQ(agent.facade.getInt("WZZUVO", "PollingIntervalInMinutes"), 45);
        EXPECT_EQ(agent.facade.getString("WZZUVO", "StagingDirectory"), staging);

        ASSERT_EQ(agent.facade.setInt("WZZUVO", "PollingIntervalInMinutes", 30), 0);
        out = import({parameter("FILENAME", file),
                      parameter(CImportConfigCommandExecutor::kProgramRestore)});
        EXPECT_EQ(out.result, 0) << out.printed;
        EXPECT_EQ(agent.facade.getInt("WZZUVO", "PollingIntervalInMinutes"), 45);
        EXPECT_EQ(agent.facade.getString("WZZUVO", "StagingDirectory"), staging);
    }
}

TEST_F(ImportConfigTest, InventoryComesBackWithImportEverything)
{
    const QString staging = agent.facade.getString("WZZUVO", "StagingDirectory");
    QDir().mkpath(staging);
    CWZToolsSystemInventoryNS inventory;
    agent.facade.getSystemInventory(inventory);
    HSharedPtr component(new CHIntent());
    component->setString("Name", "fw-a");
    inventory.setHIntentList("ComponentInventory", HIntentList{component});
    inventory.setBool("HasFailedDependencies", true);
    inventory.setString("NodeStatus", "Degraded");
    ASSERT_EQ(agent.facade.setSystemInventory(inventory), 0);
    CExportConfigCommandExecutor full(false, true, true, &agent.facade,
                                      {parameter("FILENAME", kWork + "/full.dat")}, true);
    ASSERT_EQ(full.execute(), 0);
    const QString exported = staging + "/" + CExportConfigCommandExecutor::kInventoryFileName;
    ASSERT_TRUE(QFileInfo::exists(exported));

    ASSERT_EQ(agent.facade.clearSystemInventory(), 0);
    inventory = CWZToolsSystemInventoryNS();
    agent.facade.getSystemInventory(inventory);
    bool ok = false;
    ASSERT_FALSE(inventory.getBool("HasFailedDependencies", ok) && ok);

    // Also when the settings file is missing.
    const Output out = import(
        {parameter("FILENAME", kWork + "/missing.dat"), parameter("importeverything")}, true);
    EXPECT_EQ(out.result, 1);
    EXPECT_GE(countInLog("Successfully imported system inventory name space content"), 1);
    inventory = CWZToolsSystemInventoryNS();
    agent.facade.getSystemInventory(inventory);
    EXPECT_TRUE(inventory.getBool("HasFailedDependencies", ok) && ok);
    EXPECT_EQ(inventory.getString("NodeStatus", ok), "Degraded");
    EXPECT_EQ(inventory.getListSize("ComponentInventory"), 1);

    // Without it and without a self-update the inventory file is not read.
    QFile::remove(exported);
    importFile(kWork + "/full.dat");
    EXPECT_EQ(countInLog("Importing system inventory content"), 1);
}
