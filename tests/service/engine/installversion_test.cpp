// The downgrade decision: the installed version from the esxcli stand-in's component query,
// five fields compared numerically or by the digits-then-text rule.
#include "installtestsupport.h"

using namespace installtest;
using cryptotest::logPos;

TEST_F(InstallTest, DecidesDowngradesFieldByField)
{
    const struct {
        const char* installed; // DisplayVersion on the host; empty: not installed
        const char* component;
        bool downgrade;
    } rows[] = {
        {"1.2.10-1OEM", "drv_1.2.9-1OEM.700_x.zip", true}, // numbers, not texts
        {"1.2.9-1OEM", "drv_1.2.10-1OEM.700_x.zip", false},
        {"1.2-1", "drv_1.2.0-1_x.zip", false}, // an absent field is 0
        {"1.2.4-1OEM.700", "drv_1.2.3-1OEM.700_x.zip", true},
        {"1.2.3-9", "drv_1.2.3-1_x.zip", false}, // equal: only the part before "-" counts
        {"5a", "drv_5-1_x.zip", true},           // a suffix ranks above none
        {"5", "drv_5a-1_x.zip", false},
        {"5b", "drv_5a-1_x.zip", true},
        {"5a", "drv_5b-1_x.zip", false},
        {"10b3", "drv_10b2-1_x.zip", false}, // only the letters after the digits are compared
        {"11a", "drv_10b-1_x.zip", true},
        {"1.x.3", "drv_1.0.9-1_x.zip", false},             // x is invalid: -1, the later fields 0
        {"1.2.3.4.5.6", "drv_1.2.3.4.5.7-1_x.zip", false}, // text after a fifth dot is ignored
        {"1.2.3.4.6", "drv_1.2.3.4.5-1_x.zip", true},
        {"0.1", "drv.zip", true}, // no "_": the new version is empty, all fields 0
        {"", "drv_1.0-1_x.zip", false},
    };
    for (const auto& row : rows) {
        const QString name = QString(row.component).section('_', 0, 0);
        QFile::remove(zuvotest::simDir() + "/state/esxcli/installed/" + name);
        if (*row.installed)
            zuvotest::setSimState("esxcli", "installed/" + name, row.installed);
        CInstall installer;
        QString installedName = "stale";
        EXPECT_EQ(installer.isDowngrade(row.component, installedName), row.downgrade)
            << row.installed << " against " << row.component;
        EXPECT_EQ(installedName, *row.installed ? name : QString()) << row.component;
        EXPECT_TRUE(zuvotest::simCalls("esxcli").last() ==
                    "--formatter=keyvalue software component get -n " + name);
    }
    EXPECT_GE(logPos("Minor field value in version is set to -1"), 0);
    EXPECT_GE(
        logPos(
            "Component drv_1.0-1_x.zip is not installed on the server. Skipping uninstallation."),
        0);
    EXPECT_GE(logPos("Component to be installed is drv_1.2.9-1OEM.700_x.zip and version is 1.2.9"),
              0);
    EXPECT_GE(logPos("Component installed version is 1.2.10"), 0);
    EXPECT_GE(
        logPos(
            "Running command [ esxcli --formatter=keyvalue software component get -n  drv >& "
            "/opt/zuvo/tmp/drv_1.2.9-1OEM.700_x_componentDetails.log] to validate version of the "
            "bundle file"),
        0);
    EXPECT_FALSE(QFileInfo::exists("/opt/zuvo/tmp/drv_1.2.9-1OEM.700_x_componentDetails.log"));
}

TEST_F(InstallTest, ParsesAndComparesVersionTexts)
{
    CInstall installer;
    // A text starting with a blank, or with an empty first field, is not a version.
    EXPECT_FALSE(installer.parseVersion(" 1.2", 0));
    EXPECT_FALSE(installer.parseVersion(".2", 0));
    EXPECT_TRUE(installer.parseVersion("", 0));
    EXPECT_TRUE(installer.parseVersion("1..3", 0)) << "an empty later field ends the reading";
    EXPECT_TRUE(installer.parseVersion("1.2 beta", 1));
    EXPECT_EQ(installer.compareVersions(), -1) << "1 against 1.2";

    const struct {
        const char* text;
        const char* digits;
        const char* rest;
    } segments[] = {{"10b3", "10", "b"}, {"b", "", "b"}, {"42", "42", ""}, {"", "", ""}};
    for (const auto& s : segments)
        EXPECT_EQ(CInstall::splitVersionSegment(s.text), QStringList({s.digits, s.rest})) << s.text;

    EXPECT_EQ(CInstall::compareVersionField("", 5, false, "5a", 0, true), -1);
    EXPECT_EQ(CInstall::compareVersionField("5a", 0, true, "", 5, false), 1);
    EXPECT_EQ(CInstall::compareVersionField("5a", 0, true, "5a", 0, true), 0);
    EXPECT_EQ(CInstall::compareVersionField("", 6, false, "5a", 0, true), 1);
    // Leading digits too long for 32 bits count as -1.
    EXPECT_EQ(CInstall::compareVersionField("99999999999a", 0, true, "0a", 0, true), -1);
}
