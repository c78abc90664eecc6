// Checks before a run: the tool's version (asked of the stand-in with "-v") against the
// controller's security state, the tool's files and the baseline's bundle description.
#include "wzkormadapter.h"

#include "kormtestsupport.h"
#include "messageidcode.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace kormtest;
using zuvotest::KormTool;

// Each row sets what the tool answers to the version query and what the controller reports, then
// compares both the returned code and the version the adapter kept. A new adapter is built per row
// because the kept version builds up inside the object.
TEST(KormChecks, VersionAgainstSecurityState)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    ASSERT_TRUE(KormTool::layout(kUm, true));
    struct Case {
        const char* version;
        bool controller;
        int securityResult;
        const char* state;
        int expected;
        // What the adapter keeps is shorter than what the tool said: "7.3.0" becomes "7.3", while
        // "abc" and "10" leave nothing. So "10" meets the HighSecurity mismatch with an empty
        // version, where "8.1.0" passes as "8.1".
        const char* toolVersion;
    } cases[] = {
        {"7.3.0", true, 0, "Production", WZKORMVersionMismatch, "7.3"},
        {"6.9", false, 0, "", WZKORMVersionMismatch, "6.9"},
        {"abc", false, 0, "", WZKORMVersionMismatch, ""},
        {"7.4", true, 0, "HighSecurity", KORMVersionMismatchInHighSecurityMode, "7.4"},
        {"7.4", true, 0, "production", 0, "7.4"},
        {"7.4", true, 1, "", 0, "7.4"},
        {"7.4", false, 0, "HighSecurity", 0, "7.4"},
        {"8.1.0", true, 0, "HighSecurity", 0, "8.1"},
        {"10", true, 0, "HighSecurity", KORMVersionMismatchInHighSecurityMode, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        KormTool::setState("version", c.version);
        FakeMetadata meta;
        meta.securityResult = c.securityResult;
        meta.securityState = c.state;
        // The high security refusal needs all three inputs: a controller, a security lookup
        // returning 0 and the state HighSecurity. The 7.4 rows change one of these at a time and
        // then expect 0.
        g_supportedPlatform = c.controller;
        CWZKORMAdapter a(kUm, kSource, &meta, false, true);
        EXPECT_EQ(a.checkWZKORMVersion(), c.expected);
        EXPECT_EQ(a.toolVersion(), QString(c.toolVersion));
    }
    // The flag is global to the test program, so it goes back to false before other code depends
    // on it.
    g_supportedPlatform = false;
    EXPECT_GE(logPos("KORM version : 8.1.0"), 0);

    // A second check extends the version, as the adapter always did.
    KormTool::setState("version", "8.1.0");
    // The first call leaves "8.1" and the second appends another "8.1" to it, which gives
    // "8.18.1".
    CWZKORMAdapter twice(kUm, kSource, nullptr, false, true);
    twice.checkWZKORMVersion();
    twice.checkWZKORMVersion();
    EXPECT_EQ(twice.toolVersion(), QString("8.18.1"));
}

TEST(KormChecks, ToolThatDoesNotRunIsAnExecutionError)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    // With its directory gone the tool cannot be started. The adapter's last constructor argument
    // then picks which of the two execution error codes comes back.
    QDir(kUm).removeRecursively();
    EXPECT_EQ(CWZKORMAdapter(kUm, kSource, nullptr, false, true).checkWZKORMVersion(),
              KORMExecutionError);
    EXPECT_EQ(CWZKORMAdapter(kUm, kSource, nullptr, false, false).checkWZKORMVersion(),
              WZKORMExecutionError);
}

TEST(KormChecks, ToolFilesAndLayout)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    QDir(kUm).removeRecursively();
    ASSERT_TRUE(KormTool::layout(kUm, true, {"vexarest"}));
    EXPECT_TRUE(CWZKORMAdapter::isWZKORMBuild800OrLater(kUm));
    CWZKORMAdapter a(kUm, kSource, nullptr, false, true);
    EXPECT_EQ(a.compareWZKORMFiles(), 1);
    const QString log = cryptotest::squeezed(logText());
    // This text is also the beginning of "KORMFiles:vexarest_nexo.so", so it cannot tell the two
    // names apart. The next expectation rules out the longer one.
    EXPECT_TRUE(log.contains("KORMFiles:vexarest"));
    EXPECT_FALSE(log.contains("KORMFiles:vexarest_nexo.so"))
        << "the check ends at the first missing file";

    // A name present in other letter case counts.
    zuvotest::writeFile(kUm + "/x64/rest/VEXAREST", "x");
    EXPECT_EQ(a.compareWZKORMFiles(), 0);

    // The directory is emptied first so that files of the first layout cannot be taken for part of
    // the second.
    QDir(kUm).removeRecursively();
    ASSERT_TRUE(KormTool::layout(kUm, false));
    EXPECT_FALSE(CWZKORMAdapter::isWZKORMBuild800OrLater(kUm));
    EXPECT_EQ(CWZKORMAdapter(kUm, kSource, nullptr, false, false).compareWZKORMFiles(), 0);
}

TEST(KormChecks, BundleDescriptionAndBaselineVersion)
{
    ZUVO_REQUIRE_SANDBOX();
    cryptotest::startLogging();
    QDir(kSource).removeRecursively();
    QDir().mkpath(kSource);
    CWZKORMAdapter a(kUm, kSource, nullptr, false, true);
    // The starting value shows that a failed read leaves the caller's string alone; it is checked
    // after both failures below.
    QString version = "unchanged";
    EXPECT_EQ(a.checkBundleXml(kSource), 1);
    EXPECT_EQ(a.readBaselineVersion(version), 1);
    EXPECT_GE(logPos("Bundle XML file is not found in this ISO; ISO is not a valid TRV"), 0);

    // A well-formed file without a version satisfies checkBundleXml but not readBaselineVersion.
    zuvotest::writeFile(kSource + "/bp.xml", "<bundle><name>x</name></bundle>");
    EXPECT_EQ(a.checkBundleXml(kSource), 0);
    EXPECT_EQ(a.readBaselineVersion(version), 1);
    EXPECT_EQ(version, QString("unchanged"));
    EXPECT_GE(logPos("version field is empty in xml file " + kSource + "/bp.xml"), 0);

    zuvotest::writeFile(kSource + "/bp.xml",
                        "<bundle><version value=\"2023.09.0\" revision=\"1\"/></bundle>");
    EXPECT_EQ(a.readBaselineVersion(version), 0);
    EXPECT_EQ(version, QString("2023.09.0 1"));
    EXPECT_GE(
        logPos("Bundle XML file is : " + kSource + "/bp.xml and TRV version is : 2023.09.0 1"), 0);

    // Without a revision the value stands alone, with no trailing space, and it replaces the
    // earlier string.
    zuvotest::writeFile(kSource + "/bp.xml", "<bundle><version value=\"2023.09.0\"/></bundle>");
    EXPECT_EQ(a.readBaselineVersion(version), 0);
    EXPECT_EQ(version, QString("2023.09.0"));
}
