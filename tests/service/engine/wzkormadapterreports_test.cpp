// The combined report the tool leaves after a stage or verify run, read into the staged system
// inventory consoles see; and the check that every staged file is in place.
#include "wzkormadapter.h"

#include "kormtestsupport.h"
#include "messageidcode.h"
#include "peervalues.h"

#include <QDir>
#include <QFile>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace kormtest;

namespace
{

// Tests write a report into an emptied kUm with report(), read it with parse() and then ask the
// same adapter for the inventory. The adapter carries the parsed state from one call to the next,
// so both calls must go to one object.
class KormReports : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The sandbox check has to precede the removal below, which deletes a whole directory
        // tree.
        ZUVO_REQUIRE_SANDBOX();
        cryptotest::startLogging();
        QDir(kUm).removeRecursively();
        QDir().mkpath(kUm);
    }

    // The default name suits adapters whose last constructor argument is true. Passing another
    // name puts a second report beside the first.
    void report(const QByteArray& xml, const QString& name = "KORM_Combined_Report_1.xml")
    {
        zuvotest::writeFile(kUm + "/" + name, xml);
    }

    int parse(CWZKORMAdapter& a, HIntentList& components, bool verifyMode = false)
    {
        bool own = false;
        QString ownFile;
        // Cleared before each call so that a true seen by a test comes from this parse and not
        // from an earlier one.
        needsInstallEmpty = false;
        // What the parser says about the product's own component is dropped here; a test that
        // needs it calls parseCombinedReport directly.
        return a.parseCombinedReport(components, own, ownFile, needsInstallEmpty, verifyMode);
    }

    bool needsInstallEmpty = false;
};

qlonglong integer(const CHIntent& r, const char* name)
{
    // The flag is discarded in these three helpers, so a failed read shows up only through the
    // value that comes back.
    bool ok = false;
    return r.getLongLong(name, ok);
}

QString text(const HSharedPtr& r, const char* name)
{
    bool ok = false;
    return r->getString(name, ok);
}

HIntentList list(const CHIntent& r, const char* name)
{
    bool ok = false;
    return r.getHIntentList(name, ok);
}

} // namespace

TEST_F(KormReports, StagedInventoryCountsTypesAndReboot)
{
    // The same two file names appear in both sections: the first gives versions and reboot needs,
    // the second gives the component types.
    report(combinedReport(
        component("bios.zip", "BIOS",
                  "<version>2.1</version><installedversion></"
                  "installedversion><reboot_required>Yes</reboot_required>") +
            component("nic.zip", "NIC driver",
                      "<version>5.0</version><installedversion>4.0</"
                      "installedversion><reboot_required>No</reboot_required>"),
        component("bios.zip", "BIOS", "<typeofcomponent>Firmware</typeofcomponent>") +
            component("nic.zip", "NIC driver", "<typeofcomponent>DRIVER</typeofcomponent>")));
    CWZKORMAdapter a(kUm, kSource, nullptr, false, true);
    HIntentList components;
    ASSERT_EQ(parse(a, components), 0);
    EXPECT_FALSE(needsInstallEmpty);
    // Four entries in the report give two components, because the second section adds the type to
    // a component already listed instead of adding a new one.
    ASSERT_EQ(components.size(), 2);

    CHIntent inventory;
    EXPECT_EQ(a.getInventoryResults(inventory), 0);
    EXPECT_EQ(integer(inventory, "ComponentCount"), 2);
    // One type is "Firmware" and the other "DRIVER", so each count is 1 and together they make the
    // ComponentCount of 2.
    EXPECT_EQ(integer(inventory, "FirmwareComponentCount"), 1);
    EXPECT_EQ(integer(inventory, "SoftwareAndDriverComponentCount"), 1);
    bool ok = false;
    EXPECT_EQ(inventory.getString("NodeStatus", ok), QString("ReadyToDeploy"));
    // One component that needs a reboot is enough: bios.zip says Yes and nic.zip says No, and the
    // node is marked as needing it.
    EXPECT_TRUE(inventory.getBool("RebootRequiredAfterDeploy", ok));
    const HIntentList records = list(inventory, "ComponentInventory");
    ASSERT_EQ(records.size(), 2);
    // The exact number of members is pinned, so adding or dropping a field of the record has to be
    // done here too.
    EXPECT_EQ(records[0]->getMemberNames().size(), 6);
    EXPECT_EQ(text(records[0], "ComponentFileName"), QString("bios.zip"));
    EXPECT_EQ(text(records[0], "ComponentType"), QString("Firmware"));
    // The report holds an empty installedversion for bios.zip, which the inventory turns into the
    // word NotInstalled.
    EXPECT_EQ(text(records[0], "InstalledVersion"), QString("NotInstalled"));
    EXPECT_EQ(text(records[1], "ComponentType"), QString("DRIVER"));
    EXPECT_EQ(text(records[1], "RebootRequired"), QString("No"));
    // Without failed dependencies the member is left out altogether; it is not written as an empty
    // list.
    EXPECT_FALSE(inventory.hasMember("FailedDependencyComponents"));
}

TEST_F(KormReports, ReportsThatCannotBeRead)
{
    CWZKORMAdapter a(kUm, kSource, nullptr, false, true);
    // The list starts with a leftover entry to show that parsing empties it even when it fails.
    HIntentList components{HSharedPtr(new CHIntent())};
    EXPECT_EQ(parse(a, components), 1);
    EXPECT_TRUE(components.isEmpty());
    EXPECT_GE(logPos("The combined report xml file does not exists in " + kUm), 0);

    report("<not xml");
    EXPECT_EQ(parse(a, components), 1);
    EXPECT_GE(logPos("Error in reading the mapping file " + kUm + "/KORM_Combined_Report_1.xml"),
              0);

    // The unreadable first report is still in place, so two names now match. The logged message
    // shows that the adapter refuses because of their number and does not pick one of them.
    report(combinedReport(component("a.zip", "A")), "KORM_Combined_Report_2.xml");
    EXPECT_EQ(parse(a, components), 1);
    EXPECT_GE(logPos("There are multiple reports found, Staging will fail."), 0);

    // The old layout's name is another report.
    QDir(kUm).removeRecursively();
    // This report is readable and alone in the directory, so its name is what makes the adapter of
    // the other layout fail.
    report(combinedReport(component("a.zip", "A")));
    CWZKORMAdapter old(kUm, kSource, nullptr, false, false);
    EXPECT_EQ(parse(old, components), 1);
}

TEST_F(KormReports, EmptyNeedsInstallSection)
{
    // The last argument raises the failed dependency flag in the report, which makes the
    // expectation on hasFailedDependencies below a real test.
    report(combinedReport("", QString(), QString(), true));
    CWZKORMAdapter a(kUm, kSource, nullptr, false, true);
    HIntentList components;
    // Nothing to install is a success; callers learn of it through needsInstallEmpty, not through
    // the return value.
    EXPECT_EQ(parse(a, components), 0);
    EXPECT_TRUE(needsInstallEmpty);
    EXPECT_FALSE(a.hasFailedDependencies()) << "the flags are not read without the section";
    CHIntent inventory;
    EXPECT_EQ(a.getInventoryResults(inventory), 0);
    EXPECT_EQ(integer(inventory, "ComponentCount"), 0);
    // ComponentCount is the one member written, so readers of such an inventory must cope with a
    // missing NodeStatus and component list.
    EXPECT_EQ(inventory.getMemberNames().size(), 1);
}

TEST_F(KormReports, SignatureFailuresAndFailedDependencies)
{
    const QString sentence =
        QString("Signature validation failed on this component.Please download it from ") +
        peer::kKormSignatureDownloadSite + " again";
    // One component fails with the signature sentence in capitals, the other for an ordinary
    // reason. This separates the two lists below and shows that the sentence is matched without
    // regard to letter case.
    const QString failed =
        component("raid.zip", "RAID",
                  "<version>1</version><failed_dependencies_list><failed_dependency>" +
                      sentence.toUpper() + "</failed_dependency></failed_dependencies_list>") +
        component("hba.zip", "HBA",
                  "<version>2</version><failed_dependencies_list><failed_dependency>needs firmware"
                  "</failed_dependency></failed_dependencies_list>");
    report(combinedReport(component("nic.zip", "NIC", "<reboot_required>No</reboot_required>"),
                          QString(), failed, true));
    CWZKORMAdapter a(kUm, kSource, nullptr, false, true);
    HIntentList components;
    ASSERT_EQ(parse(a, components), 0);
    EXPECT_TRUE(a.hasFailedDependencies());
    ASSERT_EQ(a.getFailedDependencyComponents().size(), 2);
    CHIntent inventory;
    // The error code does not mean an empty inventory: both lists of failed components are filled
    // in as well, so the caller can still show the reasons.
    EXPECT_EQ(a.getInventoryResults(inventory), CompSecurityVerficationFailed);
    EXPECT_EQ(list(inventory, "FailedDependencyComponents").size(), 2);
    const HIntentList signature = list(inventory, "FailedDependencyVerificationFailedComponents");
    // raid.zip stands in both lists, hba.zip in the general one alone, hence 1 here against 2
    // above.
    ASSERT_EQ(signature.size(), 1);
    EXPECT_EQ(text(signature[0], "ComponentFileName"), QString("raid.zip"));
    EXPECT_EQ(text(signature[0], "ReasonForFailedDependency"), sentence.toUpper());
}

// Both names contain "Kelvane Tools" in some letter case and both carry version 4.6.0. The first
// is skipped, while the second stays in the list and is the one returned as the own file.
TEST_F(KormReports, OwnComponentAtTheRunningVersionIsSkipped)
{
    report(combinedReport(
        component("zuvo-4.6.0-1.zip", "Kelvane Tools Agent", "<version>4.6.0</version>") +
        component("zuvo-4.6.0-2.zip", "KELVANE TOOLS again", "<version>4.6.0</version>")));
    CWZKORMAdapter a(kUm, kSource, nullptr, false, true);
    HIntentList components;
    bool own = false;
    QString ownFile;
    bool empty = true;
    ASSERT_EQ(a.parseCombinedReport(components, own, ownFile, empty, false), 0);
    ASSERT_EQ(components.size(), 1) << "only the first own component is judged";
    EXPECT_TRUE(own);
    EXPECT_EQ(ownFile, QString("zuvo-4.6.0-2.zip"));
    EXPECT_GE(
        logPos("Skipping ZUVO component[zuvo-4.6.0-1.zip] to block rewrite to lower build number"),
        0);
}

TEST_F(KormReports, InventoryNeedsEveryFileNameAndNoOtherValue)
{
    CWZKORMAdapter a(kUm, kSource, nullptr, false, true);
    HSharedPtr named(new CHIntent());
    named->setString("filename", "a.zip");
    named->setString("reboot_required", "Yes");
    HSharedPtr unnamed(new CHIntent());
    unnamed->setString("reboot_required", "No");
    HSharedPtr noReboot(new CHIntent());
    noReboot->setString("filename", "b.zip");
    HIntentList out;
    int software = 0, firmware = 0;
    bool reboot = false;
    // The nameless record is tried first and last, so a good record before or after it cannot hide
    // the failure.
    EXPECT_FALSE(a.buildComponentInventory({unnamed, named}, out, software, firmware, reboot));
    EXPECT_FALSE(a.buildComponentInventory({named, unnamed}, out, software, firmware, reboot));
    // Output and flag are reset because the failed calls above may have left something in them,
    // and the flag must be seen to turn true in the next call.
    out.clear();
    reboot = false;
    EXPECT_TRUE(a.buildComponentInventory({named, noReboot}, out, software, firmware, reboot));
    EXPECT_TRUE(reboot);
    ASSERT_EQ(out.size(), 2);
    // A missing reboot value is passed on as an empty string and does not clear the need raised by
    // a.zip.
    EXPECT_EQ(text(out[1], "RebootRequired"), QString(""));
    EXPECT_TRUE(a.buildComponentInventory({}, out, software, firmware, reboot));

    // A report whose inventory cannot be built fails, with nothing written.
    report(
        combinedReport(component("a.zip", "A") + "<component><name>Nameless</name></component>"));
    HIntentList components;
    // Parsing accepts the component without a file name; it is getInventoryResults that rejects
    // it, so a parse result of 0 does not yet promise an inventory.
    ASSERT_EQ(parse(a, components), 0);
    CHIntent inventory;
    EXPECT_EQ(a.getInventoryResults(inventory), CompSecurityVerficationFailed);
    EXPECT_TRUE(inventory.getMemberNames().isEmpty());
    EXPECT_GE(logPos("Component Nameless of the combined report has no file name"), 0);
}

TEST_F(KormReports, OfflineFallbackOnlyInADirectoryOfRoot)
{
    // The test changes the owner of a directory and relies on files it creates belonging to root,
    // neither of which works for an ordinary user.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to tell root's directories apart";
    const QString fallback = "/tmp/WZKORM/localhost";
    QDir("/tmp/WZKORM").removeRecursively();
    zuvotest::writeFile(fallback + "/KORM_Combined_Report_9.xml",
                        combinedReport(component("a.zip", "A")));
    // kUm is empty after SetUp and the fourth argument puts the adapter offline, so the component
    // found can come only from the fallback directory.
    CWZKORMAdapter a(kUm, kSource, nullptr, true, true);
    HIntentList components;
    EXPECT_EQ(parse(a, components), 0);
    EXPECT_EQ(components.size(), 1);

    // A link planted in /tmp is not followed.
    QDir("/tmp/WZKORM").removeRecursively();
    // The link's target holds a readable report, so following the link would return 0 and the
    // failure expected below proves the refusal.
    zuvotest::writeFile("/var/tmp/elsewhere/localhost/KORM_Combined_Report_9.xml",
                        combinedReport(component("a.zip", "A")));
    // The link replaces the parent, not the localhost directory itself, so looking at the last
    // part of the path alone would not notice it.
    ASSERT_TRUE(QFile::link("/var/tmp/elsewhere", "/tmp/WZKORM"));
    EXPECT_EQ(parse(a, components), 1);
    EXPECT_GE(logPos("/tmp/WZKORM/localhost is not a directory owned by root"), 0);
    // Nor a directory of another user.
    QFile::remove("/tmp/WZKORM");
    zuvotest::writeFile(fallback + "/KORM_Combined_Report_9.xml",
                        combinedReport(component("a.zip", "A")));
    // Only the parent changes hands; localhost below it still belongs to root. The ownership rule
    // must therefore hold for the parent too.
    ASSERT_EQ(chown("/tmp/WZKORM", 65534, 65534), 0);
    EXPECT_EQ(parse(a, components), 1);
}

TEST_F(KormReports, StagedFilesPresent)
{
    CWZKORMAdapter a(kUm, kSource, nullptr, false, true);
    CHIntent inventory;
    // An inventory without a component list counts as a failure, not as having nothing to check.
    EXPECT_EQ(a.compareComponents(inventory, {}), 1);
    EXPECT_GE(logPos("Failed to read ComponentInventory from systeminventory"), 0);

    HIntentList records;
    for (const char* name : {"BIOS.zip", "nic.zip", "skip.zip"}) {
        HSharedPtr r(new CHIntent());
        r->setString("ComponentFileName", name);
        records << r;
    }
    inventory.setHIntentList("ComponentInventory", records);
    zuvotest::writeFile(kUm + "/bios.ZIP", "x");
    zuvotest::writeFile(kUm + "/nic.zip", "x");
    // skip.zip is not on disk, but the exclusion list covers it despite the capitals. BIOS.zip is
    // likewise satisfied by bios.ZIP.
    EXPECT_EQ(a.compareComponents(inventory, {"SKIP.zip"}), 0);
    // With no exclusions the same directory fails, because skip.zip is now looked for.
    EXPECT_EQ(a.compareComponents(inventory, {}), 1);
    EXPECT_GE(logPos("one or more components are missing in staging directory"), 0);
}
