// Deploy and activation results carried into the system inventory; the tool's error code from
// its execution details; the clean-up of its work files.
#include "wzkormadapter.h"

#include "kormtestsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

using namespace kormtest;

namespace
{

// This is the path getInstallDetailsPath(true) returns, so the adapters reading it are built with
// true as their last argument.
const QString kDetails = QStringLiteral("/var/log/korm/localhost/KORM_InstallDetails.xml");

QString result(const QString& file, const QString& code, bool success,
               const QString& previous = "1.0", int resultCode = 0)
{
    // The first call fills %1 to %4 in one pass and leaves %5 for the number. The description
    // differs from the file name so that tests can see which of the two was used.
    return QString(
               "<Component><ComponentName>%1</ComponentName><ComponentDescription>%1 description"
               "</ComponentDescription><InstalledVersion>2.0</InstalledVersion><PreviousVersion>%4"
               "</PreviousVersion><ResultCode>%5</ResultCode><IsComponentSuccess>%3</"
               "IsComponentSuccess>"
               "<ComponentReturnCode>%2</ComponentReturnCode><ComponentSize>10</ComponentSize>"
               "<ComponentInstallTimeInSecs>3</ComponentInstallTimeInSecs></Component>")
        .arg(file, code, success ? "true" : "false", previous)
        .arg(resultCode);
}

void details(const QString& node, const QString& results, const QString& extra = QString())
{
    // The count of 7 matches no list used in these tests, so it shows whether a count came from
    // this file or was worked out from the inventory.
    QString x =
        "<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess>"
        "<HasOmittedComponents>false</HasOmittedComponents><ComponentCount>7</ComponentCount>";
    // A null string leaves the element out, whereas an empty string that is not null would write
    // an empty element. The "Unknown" case depends on the element being absent.
    if (!node.isNull())
        x += "<NodeReturnCode>" + node + "</NodeReturnCode>";
    if (!results.isNull())
        x += "<ComponentResults>" + results + "</ComponentResults>";
    x += extra + "</InstallDetails>";
    zuvotest::writeFile(kDetails, x.toUtf8());
}

// A staged inventory of the named files, as the stage wrote it.
void staged(CHIntent& inventory, const QStringList& files)
{
    HIntentList records;
    for (const QString& f : files) {
        HSharedPtr r(new CHIntent());
        r->setString("ComponentFileName", f);
        // This value marks a record as untouched: if it is still there after an update, the update
        // passed the record by.
        r->setString("DeploymentResult", "earlier");
        records << r;
    }
    inventory.setHIntentList("ComponentInventory", records);
    // One file counts as firmware and the rest as software, so the two add up to the number of
    // files: 1 + 3 for four.
    inventory.setLongLong("FirmwareComponentCount", 1);
    inventory.setLongLong("SoftwareAndDriverComponentCount", files.size() - 1);
}

QString text(const HSharedPtr& r, const char* name)
{
    bool ok = false;
    return r->getString(name, ok);
}

HIntentList records(const CHIntent& inventory)
{
    bool ok = false;
    return inventory.getHIntentList("ComponentInventory", ok);
}

class KormResults : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZUVO_REQUIRE_SANDBOX();
        cryptotest::startLogging();
        QDir("/var/log/korm").removeRecursively();
        // The letter case differs on purpose from the zuvo-PKG.zip staged in the merge test, so
        // the own component must be recognised whatever its case.
        meta.strings.insert(NS_ZUVO + "/ZUVOCompName", "ZUVO-pkg.zip");
    }
    FakeMetadata meta;
};

} // namespace

// The node's return code alone sets the status: "1" means a reboot is due and gives 3, "0" gives
// 2. Without a code the result is 1, but the status Unknown is still written.
TEST_F(KormResults, NodeReturnCodeDecidesStatusAndResult)
{
    CWZKORMAdapter a(kUm, kSource, &meta, false, true);
    const struct {
        QString node;
        int result;
        const char* status;
        bool reboot;
    } cases[] = {{"1", 3, "SuccessRebootRequired", true},
                 {"0", 2, "Success", false},
                 {QString(), 1, "Unknown", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        details(c.node, QString());
        CHIntent inventory;
        EXPECT_EQ(a.updateDeployResults(inventory), c.result);
        bool ok = false;
        EXPECT_EQ(inventory.getString("NodeStatus", ok), QString(c.status));
        EXPECT_EQ(inventory.getBool("RebootRequiredAfterDeploy", ok), c.reboot);
        EXPECT_EQ(inventory.getLongLong("ComponentCount", ok), 7)
            << "without results the file's count stays";
    }
    QFile::remove(kDetails);
    CHIntent untouched;
    // A missing file also returns 1, the same as an unknown status. The caller can tell them apart
    // by the inventory, which stays empty here.
    EXPECT_EQ(a.updateDeployResults(untouched), 1);
    EXPECT_TRUE(untouched.getMemberNames().isEmpty());
    EXPECT_GE(logPos("The " + kDetails + " file does not exists."), 0);
}

TEST_F(KormResults, MergeIntoTheStagedInventory)
{
    CWZKORMAdapter a(kUm, kSource, &meta, false, true);
    // bios.zip has an empty previous version, which the merge turns into NotInstalled, and nic.zip
    // fails. The other two staged files have no result at all.
    details("1", result("bios.zip", "SuccessRebootRequired", true, "") +
                     result("nic.zip", "Failed", false));
    CHIntent inventory;
    staged(inventory, {"bios.zip", "nic.zip", "raid.zip", "zuvo-PKG.zip"});
    EXPECT_EQ(a.updateDeployResults(inventory), 3);
    const HIntentList r = records(inventory);
    ASSERT_EQ(r.size(), 4);
    EXPECT_EQ(text(r[0], "DeploymentResult"), QString("SuccessRebootRequired"));
    EXPECT_EQ(text(r[0], "PreviousInstalledVersion"), QString("NotInstalled"));
    EXPECT_EQ(text(r[0], "ComponentSize"), QString("10"));
    EXPECT_EQ(text(r[1], "DeploymentResult"), QString("Failed"));
    // A staged file that the details do not mention is taken as not chosen for this deploy and
    // loses its earlier result.
    EXPECT_EQ(text(r[2], "DeploymentResult"), QString("ComponentNotSelectedForDeploy"));
    EXPECT_EQ(text(r[3], "DeploymentResult"), QString("earlier"))
        << "the agent's own component keeps its result";
    bool ok = false;
    EXPECT_EQ(inventory.getStringList("FailedComponents", ok), QStringList{"nic.zip"});
    // The staged 1 + 3 replaces the 7 read from the details file, unlike the case without results
    // above.
    EXPECT_EQ(inventory.getLongLong("ComponentCount", ok), 4) << "the stage's two counts added";
}

TEST_F(KormResults, DirectDeployRebuildsTheInventory)
{
    // The setting is in place before the adapter is built, so the test holds whether it is read in
    // the constructor or later.
    meta.bools.insert(NS_SETTINGS + "/DirectDeploy", true);
    CWZKORMAdapter a(kUm, kSource, &meta, false, true);
    // The node's code is 0 while the component's own ResultCode is 1; it is the latter that makes
    // RebootRequired "Yes" below.
    details("0", result("bios.zip", "Success", true, "1.0", 1),
            "<HasFailedDependencies>true</HasFailedDependencies>");
    CHIntent inventory;
    staged(inventory, {"old.zip"});
    EXPECT_EQ(a.updateDeployResults(inventory), 2);
    const HIntentList r = records(inventory);
    // The staged old.zip is gone: in this mode the list is made anew from the details instead of
    // being merged with the stage's records.
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(text(r[0], "ComponentFileName"), QString("bios.zip"));
    // The name shown to readers comes from the description in the details, not from the
    // ComponentName element, which holds the file name.
    EXPECT_EQ(text(r[0], "ComponentName"), QString("bios.zip description"));
    EXPECT_EQ(text(r[0], "RebootRequired"), QString("Yes"));
    bool ok = false;
    EXPECT_TRUE(inventory.getBool("HasFailedDependencies", ok));
    EXPECT_EQ(inventory.getLongLong("ComponentCount", ok), 0);
    EXPECT_FALSE(inventory.hasMember("FailedComponents"));
}

TEST_F(KormResults, ActivationMarksRebootPendingComponents)
{
    CWZKORMAdapter a(kUm, kSource, &meta, false, true);
    CHIntent inventory;
    staged(inventory, {"a.zip", "b.zip"});
    HIntentList r = records(inventory);
    // Written in small letters to show that the pending state is recognised whatever its case. The
    // change to Success applies to such records, and Failed is left as it was.
    r[0]->setString("DeploymentResult", "successrebootrequired");
    r[1]->setString("DeploymentResult", "Failed");
    inventory.setHIntentList("ComponentInventory", r);
    EXPECT_EQ(a.updateActivationResults(inventory, false), 0);
    r = records(inventory);
    EXPECT_EQ(text(r[0], "DeploymentResult"), QString("Success"));
    EXPECT_EQ(text(r[1], "DeploymentResult"), QString("Failed"));
    bool ok = false;
    // The node's status becomes Success even though b.zip remains Failed.
    EXPECT_EQ(inventory.getString("NodeStatus", ok), QString("Success"));

    // Offline with nothing pending: 1, the status still written.
    CWZKORMAdapter offline(kUm, kSource, &meta, true, true);
    // The call above already turned the pending record into Success, so this second pass over the
    // same inventory finds none.
    EXPECT_EQ(offline.updateActivationResults(inventory, false), 1);
    CHIntent empty;
    EXPECT_EQ(a.updateActivationResults(empty, true), 1);
}

TEST_F(KormResults, ErrorCodeFromTheNewestExecutionDetails)
{
    CWZKORMAdapter a(kUm, kSource, &meta, false, true);
    // With no details file there is no code, and the empty string stands for that.
    EXPECT_EQ(a.readExecutionDetailsErrors(), QString());
    const QString older = "/var/log/korm/KORM_Execution_Details_1.xml";
    const QString newer = "/var/log/korm/KORM_Execution_Details_2.xml";
    zuvotest::writeFile(older, "<d><startuperror>true</startuperror><errorreport><errorcode>99</"
                               "errorcode></errorreport></d>");
    // The newer file holds a startup error code and a node error code; 12 is returned, so the
    // startup error comes before the node's 3.
    zuvotest::writeFile(
        newer,
        "<d><startuperror>true</startuperror><errorreport><errorcode>12</errorcode></errorreport>"
        "<noderesults><node><name>localhost</name><error><code>3</code></error></node></"
        "noderesults></d>");
    // Both files are written within moments of each other, so the older one is set far back to
    // make the order by modification time certain.
    struct utimbuf past = {1000000000, 1000000000};
    ASSERT_EQ(utime(older.toUtf8().constData(), &past), 0);
    EXPECT_EQ(a.readExecutionDetailsErrors(), QString("12"));

    // With no startup error the local node's code counts, in either letter case, and the 8 of the
    // other node is ignored. The second localhost entry has no error element; that is logged and
    // does not wipe out the 3.
    zuvotest::writeFile(
        newer, "<d><noderesults><node><name>LOCALHOST</name><error><code>3</code></error></node>"
               "<node><name>other</name><error><code>8</code></error></node>"
               "<node><name>localhost</name></node></noderesults></d>");
    EXPECT_EQ(a.readExecutionDetailsErrors(), QString("3"));
    EXPECT_GE(logPos("<error> element does not exist in file " + newer + " for localhost node."),
              0);

    zuvotest::writeFile(newer, "not xml");
    // An unreadable newest file gives no code. The adapter does not fall back to the older file,
    // which would have given 99.
    EXPECT_EQ(a.readExecutionDetailsErrors(), QString());
    EXPECT_GE(
        logPos("Error in reading the file or the file  " + newer + " is not xml formatted file."),
        0);

    EXPECT_EQ(a.removeExecutionDetailsFiles(), 0);
    EXPECT_TRUE(
        QDir("/var/log/korm").entryList({"KORM_Execution_Details*.xml"}, QDir::Files).isEmpty());
}

TEST_F(KormResults, DatabaseWorkFilesRemovedOnlyInRootsOwnTree)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to tell root's directories apart";
    CWZKORMAdapter a(kUm, kSource, &meta, false, true);
    QString dir;
    ASSERT_TRUE(a.getDatabaseDirectory(dir));
    // The trailing slash is part of the contract, as file names are appended to the path directly
    // below.
    EXPECT_EQ(dir, QString("/tmp/WZKORM/"));
    QDir("/tmp/WZKORM").removeRecursively();
    QDir().mkpath(dir);
    // False means that nothing was found to remove, so it is not by itself an error.
    EXPECT_FALSE(a.removeDatabaseWorkFiles(dir)) << "no work files, no sub-directories";
    zuvotest::writeFile(dir + "a.pdb-wal", "x");
    zuvotest::writeFile(dir + "sub/b.pdb-shm", "x");
    // The database file itself must survive; the files ending in -wal and -shm beside it and in
    // the sub-directory are what goes.
    zuvotest::writeFile(dir + "keep.pdb", "x");
    EXPECT_TRUE(a.removeDatabaseWorkFiles(dir));
    EXPECT_FALSE(QFileInfo::exists(dir + "a.pdb-wal"));
    EXPECT_FALSE(QFileInfo::exists(dir + "sub/b.pdb-shm"));
    EXPECT_TRUE(QFileInfo::exists(dir + "keep.pdb"));

    // A link in place of the directory, or inside it, is not followed.
    zuvotest::writeFile("/var/tmp/victim/c.pdb-wal", "x");
    ASSERT_TRUE(QFile::link("/var/tmp/victim", dir + "link"));
    // The return value is left unchecked here, since what matters is that the file behind the link
    // survives.
    a.removeDatabaseWorkFiles(dir);
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/victim/c.pdb-wal"));
    // Qt removes a link it meets here without entering its target, so the victim file is still
    // there for the next check.
    QDir("/tmp/WZKORM").removeRecursively();
    ASSERT_TRUE(QFile::link("/var/tmp/victim", "/tmp/WZKORM"));
    EXPECT_FALSE(a.removeDatabaseWorkFiles(dir));
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/victim/c.pdb-wal"));
    EXPECT_GE(logPos("/tmp/WZKORM/ is not a directory owned by root"), 0);
    // This takes away the link alone, so that no other test finds it in place of the directory.
    QFile::remove("/tmp/WZKORM");
}

// The two layouts differ in both directory and file name prefix, so a path of one cannot be
// derived by changing the directory alone.
TEST(KormInstallDetails, PathsByLayout)
{
    EXPECT_EQ(CWZKORMAdapter::getInstallDetailsPath(true),
              QString("/var/log/korm/localhost/KORM_InstallDetails.xml"));
    EXPECT_EQ(CWZKORMAdapter::getInstallDetailsPath(false),
              QString("/var/wz/log/localhost/WZKORM_InstallDetails.xml"));
    EXPECT_EQ(CWZKORMAdapter::removeInstallDetailsFile(false), 0) << "no file is no failure";
}
