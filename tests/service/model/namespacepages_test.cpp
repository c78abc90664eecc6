// The eight namespace page kinds: class name and members at construction, deep clones of the
// same class, create, assignment from a record, and no prototype in the class registry.
#include "namespacerecords.h"
#include "operatingsystemsettingsns.h"
#include "tasksettingsns.h"
#include "vexataskqueuens.h"
#include "vztasksettingsns.h"
#include "wztoolsdeployresultns.h"
#include "wztoolsns.h"
#include "wztoolssettingsns.h"
#include "wztoolssysteminventoryns.h"
#include "zuvosettingsdata.h"
#include "zuvovexadetails.h"

#include "globalconstants.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <typeinfo>

namespace
{

// The tests handle the pages through their common base CHIntent. kPages pairs each class name with
// a factory and the members a new object starts with, and the first test walks that table through
// clone and create. Only the inventory page starts with members, the two links here, and it does
// so only while the global g_supportedPlatform is true; the table expects them, so the flag must
// be true when the first test runs. The test that changes the flag restores it through a guard.
const QStringList kInventoryLinks = {"@odata.id", "@odata.context"};

struct Page {
    const char* className;
    // Returns a new object that the caller owns; the test puts it into a unique_ptr at once.
    std::function<CHIntent*()> make;
    QStringList membersAtConstruction;
};

const Page kPages[] = {
    {"CWZToolsNS", [] { return new CWZToolsNS(); }, {}},
    {"CWZToolsSettingsNS", [] { return new CWZToolsSettingsNS(); }, {}},
    {"CWZToolsSystemInventoryNS", [] { return new CWZToolsSystemInventoryNS(); }, kInventoryLinks},
    {"CTaskSettingsNS", [] { return new CTaskSettingsNS(); }, {}},
    {"COperatingSystemSettingsNS", [] { return new COperatingSystemSettingsNS(); }, {}},
    {"CVZTaskSettingsNS", [] { return new CVZTaskSettingsNS(); }, {}},
    {"CVEXATaskQueueNS", [] { return new CVEXATaskQueueNS(); }, {}},
    {"CWZToolsDeployResultNS", [] { return new CWZToolsDeployResultNS(); }, {}},
};

// Works on its own copy, so the lists in the table keep their order. Both sides of a comparison go
// through it, since the order of member names is not fixed.
QStringList sorted(QStringList names)
{
    names.sort();
    return names;
}

// Members compare as JSON: the record keeps no order of its members.
QJsonObject jsonOf(const CHIntent& record)
{
    return QJsonDocument::fromJson(record.toJson().toUtf8()).object();
}

// Reads the flag when constructed, so it must be declared before the flag is changed. The
// destructor restores it even when a failed ASSERT leaves the test early.
struct PlatformFlag {
    const bool saved = g_supportedPlatform;
    ~PlatformFlag() { g_supportedPlatform = saved; }
};

} // namespace

TEST(NamespacePages, EachKindKeepsItsClassThroughCloneAndCreate)
{
    // With every record class registered, still no page class is found by name.
    registerNamespaceRecordClasses();
    CZUVOVexaDetails::registerPrototype();
    for (const Page& p : kPages) {
        SCOPED_TRACE(p.className);
        std::unique_ptr<CHIntent> page(p.make());
        EXPECT_EQ(page->getClassName(), p.className);
        EXPECT_EQ(sorted(page->getMemberNames()).join(",").toStdString(),
                  sorted(p.membersAtConstruction).join(",").toStdString());
        EXPECT_FALSE(page->isActiveRecord());
        EXPECT_FALSE(CHIntent::isClassRegistered(p.className));
        EXPECT_FALSE(CHIntent::getRegisteredPrototype(p.className));
        EXPECT_EQ(CHIntent::createInstance(p.className, false), nullptr);

        // Filled with a nested record and a list of records, then cloned and the clone changed.
        CHIntent item(QStringLiteral("Item"));
        item.setString("Name", "first");
        page->setHIntent("Nested", &item);
        page->setHIntentList("Items", HIntentList{HSharedPtr(new CHIntent(item))});
        page->setString("Text", "kept");
        // Taken before the clone and compared twice: with the copy, which must be equal, and with
        // the page after the copy was changed, which must not have moved.
        const QJsonObject before = jsonOf(*page);
        std::unique_ptr<CHIntent> copy(page->clone());
        ASSERT_TRUE(copy);
        // typeid on the objects gives their dynamic type, so a clone that is a plain CHIntent
        // carrying the right class name still fails.
        EXPECT_EQ(typeid(*copy), typeid(*page));
        EXPECT_EQ(copy->getClassName(), p.className);
        EXPECT_EQ(jsonOf(*copy), before);
        bool ok = false;
        // The writes go through the copy's nested records. If the clone shared them with the page,
        // "changed" would appear in the page as well, which a change to a top-level text could not
        // reveal.
        copy->getHIntent("Nested", ok)->setString("Name", "changed");
        copy->getHIntentFromList("Items", 0, ok)->setString("Name", "changed");
        copy->setString("Text", "changed");
        EXPECT_EQ(jsonOf(*page), before);

        // Made from the filled page, yet it must have only the members of a new object: Nested,
        // Items and Text do not carry over.
        std::unique_ptr<CHIntent> fresh(page->create());
        ASSERT_TRUE(fresh);
        EXPECT_EQ(typeid(*fresh), typeid(*page));
        EXPECT_EQ(fresh->getClassName(), p.className);
        EXPECT_EQ(sorted(fresh->getMemberNames()).join(",").toStdString(),
                  sorted(p.membersAtConstruction).join(",").toStdString());
    }
}

TEST(NamespacePages, InventoryPageStartsWithItsLinksOnASupportedPlatformOnly)
{
    PlatformFlag restore;
    g_supportedPlatform = true;
    CWZToolsSystemInventoryNS page;
    bool ok = false;
    EXPECT_EQ(page.getString("@odata.id", ok), "/redfish/v1/Systems/1/wzzuvo/systeminventory/");
    EXPECT_EQ(page.getString("@odata.context", ok), "/redfish/v1/$metadata#zuvo.zuvo/");
    g_supportedPlatform = false;
    // A second object is needed because the links are put in at construction; the page above was
    // built while the flag was true.
    EXPECT_TRUE(CWZToolsSystemInventoryNS().getMemberNames().isEmpty());
}

// Assigning a record replaces the page's class name and members; copying a page keeps its own.
TEST(NamespacePages, AssignmentTakesTheRecordsNameAndMembers)
{
    CWZToolsSettingsNS page;
    // Set first so that a replacement can be told from a merge, which would leave this member
    // behind.
    page.setString("Stale", "x");
    CZUVOSettingsData record;
    page = record;
    EXPECT_EQ(page.getClassName(), "CZUVOSettingsData");
    EXPECT_FALSE(page.hasMember("Stale"));
    EXPECT_EQ(jsonOf(page), jsonOf(record));

    CWZToolsDeployResultNS results;
    results.setString("Outcome", "done");
    const CWZToolsDeployResultNS copy(results);
    EXPECT_EQ(copy.getClassName(), "CWZToolsDeployResultNS");
    EXPECT_EQ(jsonOf(copy), jsonOf(results));
}
