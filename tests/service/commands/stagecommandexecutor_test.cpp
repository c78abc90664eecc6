// STAGE in process over the stand-ins (controller with virtual media, mount, df, ps and the
// update manager) and an image built for each test; the verifier of staged content is a fake
// whose answers the test sets, as its own tests cover it. What is checked is what a peer sees:
// the console, the result, the settings page, the REST log (insert, eject) and the staging
// directory's content.
#include "stagecommandexecutor.h"

#include "baselineimage.h"
#include "clearstagingdirectorycommandexecutor.h"
#include "engine/kormtestsupport.h"
#include "globalconstants.h"
#include "kormtool.h"
#include "messageidcode.h"
#include "metadata/metadatatestsupport.h"
#include "peervalues.h"
#include "sandboxtest.h"
#include "servicecommandtestsupport.h"
#include "stagerules.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/mount.h>

// GoogleTest finds PrintTo by the namespace of the argument's type. QString lives in the global
// namespace, so this has to stand there too and not in the unnamed one below; failed comparisons
// then show the text in quotes.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

using namespace metadatatest;
using servicecommandtest::FakeSecurity;
using servicetest::countInLog;
using zuvotest::BaselineImage;
using zuvotest::BaselineTree;
using zuvotest::KormTool;

namespace
{

const QString kStaging = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");
const QString kUri = QStringLiteral("http://depot/dir/sp.iso");
// The trailing slash belongs to the value: mediaBodies() compares method and path as a whole, so
// the same path without it would match no request.
const QString kDvd = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");

// Holds the text as QString, unlike the Output of the shared helpers, so that the tests can use
// contains() and count() on it.
struct Output {
    int result;
    QString printed;
};

// The insert and eject bodies of the DVD device from request `from` on.
QStringList mediaBodies(int from)
{
    QStringList out;
    const QStringList all = servicetest::restRequests();
    // The index runs over the whole log, because bodyOfRequest() is asked by the same index. The
    // first two words of an entry are the method and the path; whatever follows them is ignored.
    for (int i = from; i < all.size(); ++i)
        if (all[i].section(' ', 0, 1) == "PATCH " + kDvd)
            out << QString::fromUtf8(bodyOfRequest(i));
    return out;
}

QStringList entriesOf(const QString& dir)
{
    // Hidden entries are listed too, so a leftover dot file fails an exact comparison. The list is
    // sorted by name, and expected lists have to be in that order. A directory that does not exist
    // gives the same empty list as an empty one.
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// A baseline database with the two tables the selection reads.
bool writeBaselineDb(const QString& path, const QList<QPair<QString, QString>>& components)
{
    // SQLite creates a missing database file but not the directory it lies in.
    QDir().mkpath(QFileInfo(path).path());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        return false;
    // Plain CREATE TABLE fails when the table exists, and the function then returns false. The
    // path must therefore not hold a database from an earlier call.
    QString sql = "CREATE TABLE CComponent (h_id_h_LONGLONG INTEGER, "
                  "component_file_name_h_STRING TEXT);"
                  "CREATE TABLE CSWKey (attachable_id_h_LONGLONG INTEGER, "
                  "sw_key_expected_path_h_STRING TEXT);";
    // The id ties the tables together: the n-th pair becomes row n in both, its first text as the
    // file name and its second as the expected path.
    int id = 1;
    for (const auto& c : components) {
        // The texts are pasted into the statement between single quotes, so a fixture's name must
        // not contain one.
        sql += QString("INSERT INTO CComponent VALUES (%1, '%2');").arg(id).arg(c.first);
        sql += QString("INSERT INTO CSWKey VALUES (%1, '%2');").arg(id).arg(c.second);
        ++id;
    }
    const bool ok =
        sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// One simulated controller, one agent and a scripted verifier per test, with the staging
// directory, a depot URI and the status Pending preset. A test changes what it is about, calls
// run(), and compares console, controller and directory.
class StageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_CRYPTO_LOADED();
        START_KVR(m_sim);
        // Files cannot be created in the kernel's own directories, so an empty tmpfs is laid over
        // both and the drive's files below are written into it. This also hides the real drives of
        // the machine, and it needs the right to mount.
        for (const char* dir : {"/proc/sys/dev", "/sys/block"})
            ASSERT_EQ(::mount("zuvo-fixture", dir, "tmpfs", 0, "mode=755"), 0)
                << dir << ": " << std::strerror(errno);
        zuvotest::setSimState("mount", "mounted", "/dev/sda1 /boot\n");
        zuvotest::writeFile(
            "/proc/sys/dev/cdrom/info",
            "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\nDrive Name:\t\tsr0\n");
        // The block device has to carry the name the cdrom list gives, sr0, for the list and the
        // device's vendor and model to describe one drive.
        zuvotest::writeFile("/sys/block/sr0/device/vendor", "Other\n");
        zuvotest::writeFile("/sys/block/sr0/device/model", "DVD-RW\n");
        // The namespaces have to be loaded before set() writes into them.
        ASSERT_EQ(m_agent.facade.initNamespaces(false), 0);
        set("Settings", "RequestStatus", "Pending");
        set("Settings", "UriBaseline", kUri);
        set("WZZUVO", "Mode", "OnDemand");
        set("WZZUVO", "StagingDirectory", kStaging);
        // Made anew for each test, so its counters start at 0. Both answers are 0 as well, meaning
        // accepted, until a test sets one.
        m_security = QSharedPointer<FakeSecurity>::create();
    }
    // The clock is shared by the tests, and a callback may refer to locals of the test that set
    // it. Clearing it here also covers a test that a fatal assertion ended early.
    void TearDown() override { servicetest::virtualClock().onSleep = nullptr; }

    void set(const QString& ns, const QString& p, const QString& v)
    {
        ASSERT_EQ(m_agent.facade.setString(ns, p, v), 0) << p.toStdString();
    }

    Output run(bool offline = false)
    {
        // The command that empties the staging directory is the real one and no recorder, so the
        // tests can judge a failed stage by what is left on disk.
        CommandExecutorPtr clear(
            new CClearStagingDirectoryCommandExecutor(false, false, &m_agent.facade, true, false));
        CStageCommandExecutor stage(false, false, &m_agent.adapter, &m_agent.facade, clear,
                                    m_security, offline, false);
        ::testing::internal::CaptureStdout();
        const int result = stage.execute();
        return {result, QString::fromStdString(::testing::internal::GetCapturedStdout())};
    }

    // Reads through the agent's facade, while remote() below reads the controller's page itself.
    // Use both where a test has to show that the two agree.
    QString settings(const char* p) { return m_agent.facade.getString("Settings", p); }
    QString remote(const char* p)
    {
        return QString::fromStdString(resource(m_sim, kSettings)[p].asString());
    }
    // The non-empty additional message ids on the controller, "id" or "id|arg,arg".
    QStringList remoteAdditionalIds()
    {
        QStringList out;
        const Json::Value page = resource(m_sim, kSettings);
        for (const Json::Value& r : page["AdditionalMessageIDs"]) {
            const QString id = QString::fromStdString(r["MessageID"].asString());
            // Records with an empty id are skipped, so the comparison does not depend on how many
            // unfilled records the page holds.
            if (id.isEmpty())
                continue;
            QStringList args;
            for (const Json::Value& a : r["MessageArgs"])
                args << QString::fromStdString(a.asString());
            out << (args.isEmpty() ? id : id + "|" + args.join(','));
        }
        return out;
    }

    // The old layout's stage report naming the applicable components.
    static void stageReport(const QStringList& needs, const QString& failed = QString(),
                            bool hasFailed = false)
    {
        QString needed;
        QString inventory;
        for (const QString& file : needs) {
            // Each file is reported as version 2.0 over an installed 1.0 without a reboot, and
            // once more in the inventory part as firmware. Tests that need other values build the
            // report themselves.
            needed += kormtest::component(file, "Package " + file,
                                          "<version>2.0</version><installedversion>1.0"
                                          "</installedversion><reboot_required>No"
                                          "</reboot_required>");
            inventory += kormtest::component(file, "Package " + file,
                                             "<typeofcomponent>Firmware</typeofcomponent>");
        }
        KormTool::setState("reportdir/WZKORM_Combined_Report_1.xml",
                           kormtest::combinedReport(needed, inventory, failed, hasFailed));
    }

    // Declared before the agent so that it is constructed first and destroyed last; the agent
    // never outlives its controller.
    VexaSim m_sim;
    Agent m_agent;
    QSharedPointer<FakeSecurity> m_security;
};

// The old layout with a self-discovery database: a.scexe and r1.rpm are selected, c.scexe is on
// the image but unknown to the database (selected too), b.scexe known but not selected.
BaselineTree selfDiscoveryTree()
{
    BaselineTree tree;
    tree.newLayout = false;
    for (const char* f : {"a.scexe", "b.scexe", "c.scexe", "r1.rpm"})
        tree.files[f] = QByteArray("package ") + f;
    // r1 gets two signature files and a configuration folder, b one of each. A test can then see
    // that all of r1's companions come along and that b's stay behind with b.
    tree.files["r1.compsig"] = "sig of r1";
    tree.files["r1_part2.compsig"] = "second sig of r1";
    tree.files["b.compsig"] = "sig of b";
    tree.files["r1_conf/settings.txt"] = "conf";
    tree.files["b_conf/settings.txt"] = "conf";
    tree.files["assets/KORMRegistryEN.json"] = "{}";
    return tree;
}

bool stageSelfDiscoveryImage(BaselineTree tree)
{
    const QString db = "/var/tmp/BaselineDB.pdb";
    // The path is reused when a test stages several images, and writeBaselineDb() cannot create
    // its tables in a database that already has them.
    QFile::remove(db);
    // The last three rows must select nothing beyond themselves: gone.scexe is not on the image,
    // ../x.scexe leads out of the directory, and *.scexe would match each .scexe package if it
    // were taken as a pattern.
    if (!writeBaselineDb(db, {{"a.scexe", "x:sd:1"},
                              {"b.scexe", "software"},
                              {"r1.rpm", "firmware:NIC:2"},
                              {"gone.scexe", ":sd:"},
                              {"../x.scexe", ":sd:"},
                              {"*.scexe", ":sd:"}}))
        return false;
    // The tree came by value, so the database is added to this copy and the caller's tree stays as
    // it was.
    tree.files["db/BaselineDB.pdb"] = zuvotest::readFile(db);
    return BaselineImage::stage("sp.iso", tree);
}

} // namespace

// The full way through a stage: insert the medium, select from the database, copy and verify, let
// the update manager write its report, reduce the directory to what the report names, eject, and
// record the times and versions.
TEST_F(StageTest, SelfDiscoveryStagesExactlyTheApplicablePackages)
{
    ASSERT_TRUE(stageSelfDiscoveryImage(selfDiscoveryTree()));
    stageReport({"a.scexe", "r1.rpm"});
    // A file beside the staging directory that "../x.scexe" would reach.
    zuvotest::writeFile("/opt/zuvo/tmp/x.scexe", "not staged");
    const int from = requestCount();

    const Output out = run();
    EXPECT_EQ(out.result, Success) << out.printed.toStdString();
    EXPECT_TRUE(out.printed.contains("Staging in progress...")) << out.printed.toStdString();
    EXPECT_TRUE(out.printed.contains("Analyzing applicable components..."));
    // Two packages are counted, a.scexe and r1.rpm; the signature files, folders and program files
    // that lie beside them are not.
    EXPECT_TRUE(out.printed.contains("Staged 2 components to [" + kStaging + "]"));
    EXPECT_EQ(remote("RequestStatus"), "Staged");
    EXPECT_EQ(remote("MessageID"), "Success");

    const QStringList media = mediaBodies(from);
    // An ASSERT, since the next lines index the list. Exactly two requests means one insert and
    // one eject, in that order and without a second attempt.
    ASSERT_EQ(media.size(), 2) << media.join('\n').toStdString();
    EXPECT_TRUE(media[0].contains("\"Image\":\"" + kUri + "\"")) << media[0].toStdString();
    EXPECT_EQ(media[1], "{\"Image\":null}");

    // The selection was staged and verified before the stage run, then taken out again; the
    // applicable packages came back with their signature files and configuration folders.
    EXPECT_EQ(m_security->toolCalls, 1);
    EXPECT_EQ(m_security->stagedCalls, 2);
    const QStringList staged = entriesOf(kStaging);
    for (const char* f : {"a.scexe", "r1.rpm", "r1.compsig", "r1_part2.compsig", "r1_conf",
                          "bp1.xml", "KORMRegistryEN.json", "x64", "gatherlogs.sh"})
        EXPECT_TRUE(staged.contains(f)) << f << " in " << staged.join(' ').toStdString();
    // These went different ways: b.scexe was not selected in the first place, while c.scexe was
    // copied as unknown to the database and removed because the report does not name it. The db
    // folder serves the selection and is no part of the staged content.
    for (const char* f : {"b.scexe", "c.scexe", "b.compsig", "b_conf", "db"})
        EXPECT_FALSE(staged.contains(f)) << f;
    // The update manager is started from here, so being copied is not enough: the file has to keep
    // or get its execute permission.
    EXPECT_TRUE(QFileInfo(kStaging + "/x64/wzkorm_bin_x64").isExecutable());
    // The name ../x.scexe in the database neither overwrote nor removed the file it points to from
    // the staging directory.
    EXPECT_EQ(zuvotest::readFile("/opt/zuvo/tmp/x.scexe"), "not staged");
    EXPECT_EQ(countInLog("Skipping component ../x.scexe: not a plain file name"), 1);

    const Json::Value inventory = resource(m_sim, kInventory);
    EXPECT_FALSE(inventory["StageStartTime"].asString().empty());
    EXPECT_FALSE(inventory["StageEndTime"].asString().empty());
    EXPECT_TRUE(inventory.isMember("TotalStageTimeInSecs"));
    EXPECT_EQ(inventory["BundleVersion"].asString(), "2026.12.0");
    EXPECT_TRUE(QString::fromStdString(inventory["VexaVersion"].asString()).startsWith("Vexa"))
        << inventory["VexaVersion"].asString();
    EXPECT_EQ(settings("UriBaselineVersion"), "2026.12.0");
}

// Three reports over the same image. In the first no name is usable; in the second one nameless
// component fails the stage although a.scexe beside it is in order; in the third a missing reboot
// value changes nothing.
TEST_F(StageTest, ReportWithoutStageableComponentsFails)
{
    const QString noReboot = "<reboot_required>No</reboot_required>";
    const struct {
        const char* name;
        QString needs;
        int result;
        const char* state;
        int inventoryRecords;
    } rows[] = {
        {"every name refused",
         kormtest::component("../x.scexe", "X", noReboot) +
             kormtest::component("sub/a.scexe", "A", noReboot),
         WZKORMInventoryFailed, "StageFailed", 0},
        {"a component without its file name",
         kormtest::component("a.scexe", "A", noReboot) + "<component><name>Nameless</name>" +
             noReboot + "</component>",
         CompSecurityVerficationFailed, "StageFailed", 0},
        // A missing optional value is no failure, also in the last component (last: the
        // inventory it writes stays).
        {"the last without its reboot value",
         kormtest::component("a.scexe", "A", "<reboot_required>Yes</reboot_required>") +
             kormtest::component("r1.rpm", "R1"),
         Success, "Staged", 2},
    };
    // The status and the image are set up again for each row, since the row before ended in a
    // final state and used its medium. The log is not, so the counts after the loop cover all
    // three.
    for (const auto& row : rows) {
        set("Settings", "RequestStatus", "Pending");
        ASSERT_TRUE(stageSelfDiscoveryImage(selfDiscoveryTree())) << row.name;
        KormTool::setState("reportdir/WZKORM_Combined_Report_1.xml",
                           kormtest::combinedReport(row.needs));
        const Output out = run();
        EXPECT_EQ(out.result, row.result) << row.name << out.printed.toStdString();
        EXPECT_EQ(remote("RequestStatus"), row.state) << row.name;
        const Json::Value records = resource(m_sim, kInventory)["ComponentInventory"];
        EXPECT_EQ(int(records.size()), row.inventoryRecords) << row.name;
        // Applies to the last row: a.scexe asks for a reboot and r1.rpm says nothing, and the one
        // Yes has to hold for the whole set.
        if (row.inventoryRecords > 0) {
            EXPECT_TRUE(resource(m_sim, kInventory)["RebootRequiredAfterDeploy"].asBool());
        }
    }
    EXPECT_EQ(countInLog("None of the 2 components of the report can be staged"), 1);
    // The update manager did its inventory: the operator is told the agent refused the names.
    EXPECT_EQ(countInLog("None of the 2 components of the report can be staged; refused file "
                         "names: ../x.scexe, sub/a.scexe; Staging Failed"),
              1);
    EXPECT_EQ(countInLog("KORM Inventory could not be completed"), 0);
    EXPECT_EQ(countInLog("Component Nameless of the combined report has no file name"), 1);
}

TEST_F(StageTest, UpdateManagerEndedBySignalFailsTheInventory)
{
    ASSERT_TRUE(stageSelfDiscoveryImage(selfDiscoveryTree()));
    // A usable report is supplied on purpose, so that the way the process ended is the only reason
    // left for the failure.
    stageReport({"a.scexe"});
    // SIGHUP's number is the exit code of success with a reboot.
    KormTool::setState("signal", "HUP");
    const Output out = run();
    EXPECT_EQ(out.result, WZKORMInventoryFailed) << out.printed.toStdString();
    EXPECT_EQ(remote("RequestStatus"), "StageFailed");
    EXPECT_EQ(remote("MessageID"), "WZKORMInventoryFailed");
    EXPECT_EQ(KormTool::values("signal"), QStringList{"HUP"});
    EXPECT_EQ(countInLog("Reading the report xml file"), 0) << "the report is not read";
}

TEST_F(StageTest, GateRefusesWithoutWriting)
{
    set("Settings", "RequestStatus", "Idle");
    int from = requestCount();
    Output out = run();
    EXPECT_EQ(out.result, 15);
    EXPECT_TRUE(out.printed.contains("Current deploy status is Idle. Staging not allowed"));
    // Refusing an Idle status leaves no trace on the controller: neither a status nor a message is
    // written, and no medium is inserted.
    EXPECT_EQ(countRequests(from, "PATCH", kSettings), 0);
    EXPECT_EQ(countRequests(from, "PATCH", kDvd), 0);

    set("Settings", "RequestStatus", "Pending");
    set("WZZUVO", "Mode", "autodeploy");
    set("Settings", "UpdateSubOperationAllowed", "");
    out = run();
    EXPECT_EQ(out.result, 15);
    // Unlike the first refusal this one does leave a message id. The status stays Pending both on
    // the controller and as the agent reads it, so the stage can still run later.
    EXPECT_EQ(remote("MessageID"), "WaitingForUpdateManagerInstruction");
    EXPECT_EQ(remote("RequestStatus"), "Pending");
    EXPECT_EQ(settings("RequestStatus"), "Pending");
}

TEST_F(StageTest, InvalidUriIsMaskedEverywhere)
{
    set("Settings", "UriBaseline", "ftp://u:secret@h/b.iso");
    const int from = requestCount();
    const Output out = run();
    EXPECT_EQ(out.result, InvalidBaselineUri);
    EXPECT_TRUE(out.printed.contains("Invalid baselineuri provided. Staging failed"));
    EXPECT_EQ(remote("RequestStatus"), "StageFailed");
    EXPECT_EQ(remote("MessageID"), "InvalidBaselineUri");
    // User, password and @ sign are replaced as one piece, also in the argument of the message
    // that is sent to the controller.
    EXPECT_EQ(remoteAdditionalIds(),
              QStringList({"ZUVO.4.6.0.InvalidBaselineUriDetail|ftp://<********>h/b.iso"}));
    EXPECT_FALSE(out.printed.contains("secret"));
    EXPECT_FALSE(servicetest::agentLog().contains("secret"));
    // The scheme is judged before the medium is touched, so there is no insert that would need an
    // eject.
    EXPECT_EQ(countRequests(from, "PATCH", kDvd), 0);
}

TEST_F(StageTest, BusyMediaIsRetriedAndNeverEjected)
{
    ASSERT_EQ(m_sim.control("kvr.vmbusy on"), "ok");
    ASSERT_EQ(m_agent.facade.setInt("Settings", "StageRetryCount", 2), 0);
    ASSERT_EQ(m_agent.facade.setInt("Settings", "StageRetryDelay", 1), 0);
    // The clock's total at the start: earlier waits are in it, so the check below works on the
    // difference.
    const qint64 slept = servicetest::virtualClock().sleptMs();
    const int from = requestCount();
    const Output out = run();
    EXPECT_EQ(out.result, VirtualMediaBusy);
    // Two retries make three attempts: the first one and two after a pause, each with its own busy
    // message.
    EXPECT_EQ(out.printed.count("Vexa Virtual Media is busy"), 3) << out.printed.toStdString();
    EXPECT_TRUE(out.printed.contains(
        "Mount attempt failed sleeping for 1 seconds before retry 1 out of total 2 retries."));
    EXPECT_TRUE(out.printed.contains(
        "Mount attempt failed sleeping for 1 seconds before retry 2 out of total 2 retries."));
    EXPECT_EQ(remote("MessageID"), "VirtualMediaBusy");
    EXPECT_EQ(remote("RequestStatus"), "StageFailed");
    // The medium in the device is not this stage's own, as its insert never succeeded; an eject
    // would take it from whoever uses it.
    EXPECT_FALSE(mediaBodies(from).contains("{\"Image\":null}"));
    // Two pauses of 1 second make 2000 ms. The bound is a minimum because other waits run on the
    // same clock.
    EXPECT_GE(servicetest::virtualClock().sleptMs() - slept, 2000);
    ASSERT_EQ(m_sim.control("kvr.vmbusy off"), "ok");
}

TEST_F(StageTest, RetryPauseIsAtMostADay)
{
    ASSERT_EQ(m_sim.control("kvr.vmbusy on"), "ok");
    ASSERT_EQ(m_agent.facade.setInt("Settings", "StageRetryCount", 1), 0);
    // The largest pause the store holds.
    ASSERT_EQ(m_agent.facade.setInt("Settings", "StageRetryDelay", INT_MAX), 0);
    // The pause is slept in slices, so that a stop key cuts it short: their sum is the day.
    qint64 pause = 0;
    // Sleeps of up to 100 ms are taken as slices of the pause and longer ones are left out. The
    // clock is virtual, so the day passes without real waiting.
    servicetest::virtualClock().onSleep = [&](int ms) {
        if (ms <= 100)
            pause += ms;
    };
    const Output out = run();
    // The callback writes to the local pause and must not outlast it.
    servicetest::virtualClock().onSleep = nullptr;
    EXPECT_EQ(out.result, VirtualMediaBusy);
    EXPECT_TRUE(out.printed.contains(
        "Mount attempt failed sleeping for 86400 seconds before retry 1 out of total 1 retries."))
        << out.printed.toStdString();
    // 24 hours of 3600 seconds are 86400 seconds, or 86400000 ms. The sum has to match exactly, so
    // neither a missing nor an extra slice would pass.
    EXPECT_EQ(pause, 86400000);
    EXPECT_EQ(countInLog("StageRetryDelay 2147483647 is above a day; retrying after 86400 seconds"),
              1);
    ASSERT_EQ(m_sim.control("kvr.vmbusy off"), "ok");
}

TEST_F(StageTest, UpdateManagerThatFailsItsSignatureCheckLeavesStagingEmpty)
{
    ASSERT_TRUE(stageSelfDiscoveryImage(selfDiscoveryTree()));
    m_security->tool = 1;
    const int from = requestCount();
    const Output out = run();
    EXPECT_EQ(out.result, KORMSecurityVerficationFailed);
    EXPECT_TRUE(
        out.printed.contains("Signature verification of KORM files failed; Staging Failed"));
    EXPECT_EQ(remote("MessageID"), "KORMSecurityVerficationFailed");
    // The files were copied before they could be verified, so the failed check has to take them
    // out again; the medium is ejected as well.
    EXPECT_EQ(entriesOf(kStaging), QStringList());
    EXPECT_EQ(mediaBodies(from).last(), "{\"Image\":null}");
}

TEST_F(StageTest, StageReportWithSignatureFailuresLeavesStagingEmpty)
{
    ASSERT_TRUE(stageSelfDiscoveryImage(selfDiscoveryTree()));
    // The sentence is passed in capitals below, which shows that it is recognised without regard
    // to letter case. Its address part comes from the shared constant, so text and check cannot
    // drift apart there.
    const QString sentence =
        QString("Signature validation failed on this component.Please download it from ") +
        peer::kKormSignatureDownloadSite + " again";
    // a.scexe is reported as applicable and in order; the failed r1.rpm beside it is enough to
    // fail the stage and to empty the directory.
    stageReport({"a.scexe"},
                kormtest::component("r1.rpm", "Driver R1",
                                    "<version>1</version><failed_dependencies_list>"
                                    "<failed_dependency>" +
                                        sentence.toUpper() +
                                        "</failed_dependency></failed_dependencies_list>"),
                true);
    const Output out = run();
    EXPECT_EQ(out.result, CompSecurityVerficationFailed) << out.printed.toStdString();
    EXPECT_EQ(remote("RequestStatus"), "StageFailed");
    EXPECT_EQ(remote("MessageID"), "CompSecurityVerficationFailed");
    EXPECT_EQ(entriesOf(kStaging), QStringList());
}

TEST_F(StageTest, TooLittleSpaceForTheUpdateManagerCopiesNothing)
{
    ASSERT_TRUE(stageSelfDiscoveryImage(selfDiscoveryTree()));
    zuvotest::setSimState("df", "available", "1000");
    const Output out = run();
    EXPECT_EQ(out.result, InsufficientDiskSpace);
    EXPECT_TRUE(out.printed.contains(
        "Insufficient available disk space to copy KORM files; Staging Failed"));
    const QStringList ids = remoteAdditionalIds();
    ASSERT_EQ(ids.size(), 1);
    EXPECT_TRUE(ids[0].startsWith("ZUVO.4.6.0.InsufficientDiskSpaceDetail|" + kStaging + ","))
        << ids[0].toStdString();
    const QStringList staged = entriesOf(kStaging);
    EXPECT_FALSE(staged.contains("x64"));
    EXPECT_FALSE(staged.contains("gatherlogs.sh"));
    // The space is checked before anything is copied, and so the verifier is never asked.
    EXPECT_EQ(m_security->toolCalls, 0);
}

// The edge of the update manager's free-space check through the df stand-in, whose free
// space comes in 1024-byte blocks: a size is chosen so that the amount needed is whole blocks.
TEST_F(StageTest, UpdateManagerSpaceCheckEdge)
{
    const QString source = "/var/tmp/um-source";
    // The same name filters that the check uses to add up the sizes. The padding file written
    // below has to match one of them, or it would not count.
    const QStringList filters =
        CStageCommandExecutor::programFiles(true) + CStageCommandExecutor::dataFiles();
    zuvotest::writeFile(source + "/gatherlogs.sh", "#!/bin/sh\n");
    zuvotest::writeFile(source + "/x64/korm_bin_x64", QByteArray(1000, 'k'));
    qint64 size = 0;
    CGlobal::sumFileSizes(source, filters, size);
    // 2 * size + 1e9 is a multiple of 1024 when size is 256 modulo 512.
    const int pad = int((256 - size % 512 + 512) % 512);
    // Worked through for the case that both files match: 10 + 1000 = 1010 bytes, 1010 % 512 = 498,
    // so the padding is 270 and the size 1280. Twice that plus 1000000000 is 1000002560, which is
    // exactly 976565 blocks.
    zuvotest::writeFile(source + "/Pruna_en.qm", QByteArray(pad, 'q'));
    size += pad;
    const quint64 required = CStageRules::updateManagerBytesRequired(quint64(size));
    ASSERT_EQ(required % 1024, 0u);
    QDir().mkpath(kStaging);

    // No clearing command is passed, since the check is called directly and the stage itself does
    // not run. The tests below do the same to reach single steps.
    CStageCommandExecutor stage(false, true, &m_agent.adapter, &m_agent.facade,
                                CommandExecutorPtr(), m_security, false, false);
    quint64 out = 0;
    zuvotest::setSimState("df", "available", QByteArray::number(required / 1024));
    // Exactly the amount needed is enough; one block less, tried next, is not. The required bytes
    // are handed back with the refusal, for the message to the operator.
    EXPECT_TRUE(stage.checkDiskSpaceForUpdateManager(source, filters, kStaging, out));
    EXPECT_EQ(out, 0u) << "written only on failure";
    zuvotest::setSimState("df", "available", QByteArray::number(required / 1024 - 1));
    EXPECT_FALSE(stage.checkDiskSpaceForUpdateManager(source, filters, kStaging, out));
    EXPECT_EQ(out, required);
    // A free space the tool cannot tell never blocks.
    zuvotest::setSimState("df", "rc", "1");
    EXPECT_TRUE(stage.checkDiskSpaceForUpdateManager(source, filters, kStaging, out));
    HIntentList none;
    EXPECT_TRUE(stage.checkDiskSpaceForFileList(source, none, kStaging));
}

// The component steps on directories of their own: names from the database that are not
// plain, or that are wildcards, select nothing else; the clean-up keeps what a kept package's
// name starts; the agent's own package stays only when it is newer.
TEST_F(StageTest, SelectionAndFirstCopyTakeNamesLiterally)
{
    // "*.scexe" is a real file name here. Taken as a pattern it would also bring z.scexe, which
    // the database knows but does not select.
    const QString source = "/var/tmp/pkgs";
    for (const char* f : {"*.scexe", "k.scexe", "x.scexe", "A.RPM", "z.scexe", "bp1.xml"})
        zuvotest::writeFile(source + "/" + f, "pkg");
    zuvotest::writeFile(source + "/k_conf/k.cfg", "conf");
    zuvotest::writeFile(source + "/z_conf/z.cfg", "conf");
    const QString db = "/var/tmp/sel/BaselineDB.pdb";
    ASSERT_TRUE(writeBaselineDb(db, {{"*.scexe", ":sd:"},
                                     {"k.scexe", "firmware:QLOGIC:1"},
                                     {"../x.scexe", ":sd:"},
                                     {"gone.scexe", ":sd:"},
                                     {"A.RPM", "software"},
                                     {"z.scexe", "firmware only"}}));
    CStageCommandExecutor stage(false, true, &m_agent.adapter, &m_agent.facade,
                                CommandExecutorPtr(), m_security, false, false);
    QStringList selected;
    ASSERT_EQ(stage.selectComponentsFromBaselineDb(selected, db, source), 0);
    selected.sort();
    // x.scexe is chosen as a file the database does not know: its entry says ../x.scexe, which is
    // a different name. A.RPM and z.scexe are known with paths that do not qualify, and gone.scexe
    // is not in the directory.
    EXPECT_EQ(selected, QStringList({"*.scexe", "k.scexe", "x.scexe"}));

    QDir().mkpath(kStaging);
    HIntentList installSet;
    bool none = false;
    EXPECT_EQ(stage.stageComponents(source, kStaging, installSet, selected, false, false, none),
              Success);
    EXPECT_FALSE(none);
    // bp1.xml is copied without being selected, and k_conf comes with k.scexe. z_conf stays behind
    // because its package does.
    EXPECT_EQ(entriesOf(kStaging),
              QStringList({"*.scexe", "bp1.xml", "k.scexe", "k_conf", "x.scexe"}));

    // A database that cannot be read leaves the selection unusable.
    zuvotest::writeFile("/var/tmp/sel/broken.pdb", "not a database");
    QStringList none2;
    EXPECT_EQ(stage.selectComponentsFromBaselineDb(none2, "/var/tmp/sel/broken.pdb", source), 1);
}

TEST_F(StageTest, CleanUpKeepsWhatTheApplicableNamesStart)
{
    for (const char* f : {"abc.rpm", "abc.compsig", "abcd.rpm", "p1.scexe", "p1_part.compsig",
                          "q.rpm", "q.compsig", "other.txt", "korm_bin_x64"})
        zuvotest::writeFile(kStaging + "/" + f, "x");
    zuvotest::writeFile(kStaging + "/abc_conf/c", "x");
    zuvotest::writeFile(kStaging + "/q_conf/c", "x");
    zuvotest::writeFile("/opt/zuvo/tmp/q.rpm", "outside");
    CStageCommandExecutor stage(false, true, &m_agent.adapter, &m_agent.facade,
                                CommandExecutorPtr(), m_security, false, false);
    const auto record = [](const char* file) {
        HSharedPtr r(new CHIntent());
        r->setString("filename", file);
        return r;
    };
    EXPECT_EQ(stage.deleteUnneededComponents(kStaging, {}), 1) << "an empty list keeps everything";
    // Nine files and two folders, all still there after the call with an empty list.
    EXPECT_EQ(entriesOf(kStaging).size(), 11);

    // The names are compared without regard to case, so P1.SCEXE keeps p1.scexe and
    // p1_part.compsig. abc.rpm also keeps abcd.rpm, whose name starts with abc. ../q.rpm is no
    // plain name and keeps nothing: q.rpm, q.compsig and q_conf go, which leaves 8 of the 11
    // entries.
    EXPECT_EQ(stage.deleteUnneededComponents(
                  kStaging, {record("abc.rpm"), record("P1.SCEXE"), record("../q.rpm")}),
              0);
    EXPECT_EQ(entriesOf(kStaging),
              QStringList({"abc.compsig", "abc.rpm", "abc_conf", "abcd.rpm", "korm_bin_x64",
                           "other.txt", "p1.scexe", "p1_part.compsig"}));
    EXPECT_EQ(zuvotest::readFile("/opt/zuvo/tmp/q.rpm"), "outside");
    EXPECT_EQ(stage.deleteUnneededComponents(kStaging, {record("abc.rpm"), record("p1.scexe")}), 1)
        << "nothing left to remove";
}

TEST_F(StageTest, OwnPackageStaysOnlyWhenNewer)
{
    // The running agent's version has to lie between these two for the test to hold; raise the
    // newer name when the agent's version reaches it.
    const QString older = "zuvo-4.5.0-1.linux.x86_64.rpm";
    const QString newer = "zuvo-4.7.0-1.linux.x86_64.rpm";
    zuvotest::writeFile(kStaging + "/" + older, "old agent");
    zuvotest::writeFile(kStaging + "/" + newer, "new agent");
    CStageCommandExecutor stage(false, true, &m_agent.adapter, &m_agent.facade,
                                CommandExecutorPtr(), m_security, false, false);
    const auto list = [](const QStringList& files) {
        HIntentList out;
        for (const QString& f : files) {
            HSharedPtr r(new CHIntent());
            r->setString("filename", f);
            out << r;
        }
        return out;
    };
    ASSERT_EQ(m_agent.facade.setBool("WZZUVO", "IsSelfUpdate", true), 0);
    bool selfUpdate = true;
    bool found = true;
    QString own = newer;
    HIntentList components = list({"a.scexe", newer});
    // The flag, the own package's name, the component list and found are passed as variables
    // because the call may change them. With the newer package the flag, the list and the file
    // stay as they are.
    EXPECT_TRUE(stage.keepHigherZuvoComponent(selfUpdate, own, components, kStaging, found));
    EXPECT_TRUE(selfUpdate);
    EXPECT_EQ(components.size(), 2);
    EXPECT_TRUE(QFileInfo::exists(kStaging + "/" + newer));

    own = older;
    components = list({"a.scexe", older});
    // The older package is withdrawn everywhere at once: from the list, from the directory, and
    // from the self-update flag both in the variable and in the store. A flag left set would
    // announce an update that is no longer staged.
    EXPECT_FALSE(stage.keepHigherZuvoComponent(selfUpdate, own, components, kStaging, found));
    EXPECT_FALSE(selfUpdate);
    EXPECT_FALSE(m_agent.facade.getBool("WZZUVO", "IsSelfUpdate"));
    EXPECT_EQ(components.size(), 1);
    EXPECT_FALSE(QFileInfo::exists(kStaging + "/" + older));

    // Found in the list when the report named none; a list without it clears the flag.
    own.clear();
    selfUpdate = true;
    components = list({"a.scexe"});
    EXPECT_FALSE(stage.keepHigherZuvoComponent(selfUpdate, own, components, kStaging, found));
    EXPECT_FALSE(found);
    EXPECT_EQ(components.size(), 1);
}

// Offline, with the image's packages expected at the boot medium: a medium without a package
// directory is no baseline, recorded at once with the masked URI.
TEST_F(StageTest, MediumWithoutPackageDirectoryIsNoBaseline)
{
    set("Settings", "OperationMode", "Offline");
    set("Settings", "UriBaseline", "https://u:pw@depot/sp.iso");
    // The boot medium is there but holds just an unrelated folder, so the failure is about its
    // content and not about a missing mount.
    QDir().mkpath("/mnt/boot/other");
    const Output out = run(true);
    EXPECT_EQ(out.result, BaselineUriIsNotAnTRV) << out.printed.toStdString();
    EXPECT_EQ(remote("MessageID"), "BaselineUriIsNotAnTRV");
    // The password is masked in the offline case as well: the message's argument keeps the scheme,
    // the host and the path.
    EXPECT_EQ(
        remoteAdditionalIds(),
        QStringList({"ZUVO.4.6.0.BaselineUriIsNotAnTRVDetail|https://<********>depot/sp.iso"}));
    EXPECT_EQ(countInLog("wzkormPath="), 0) << "no paths from the empty text";
}
