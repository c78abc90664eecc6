// CLEARSTAGING and its chained form as the operator and the staging directory see them: the
// states that refuse, the old default moved, a directory the staging rules refuse left alone,
// and a missing directory that clears with 0.
#include "clearstagingdirectorycommandexecutor.h"

#include "isselfupdatecommandexecutor.h"
#include "metadata/metadatatestsupport.h"
#include "sandboxtest.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace metadatatest;

namespace
{

const QString kDefault = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");

struct Output {
    int result;
    QString printed;
};

Output run(CCommandExecutor& executor)
{
    ::testing::internal::CaptureStdout();
    const int result = executor.execute();
    return {result, QString::fromStdString(::testing::internal::GetCapturedStdout())};
}

class ClearStagingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        START_KVR(m_sim);
        ASSERT_EQ(m_agent.facade.initNamespaces(false), 0);
    }
    void set(const QString& ns, const QString& p, const QString& v)
    {
        ASSERT_EQ(m_agent.facade.setString(ns, p, v), 0) << p.toStdString();
    }
    Output clear(bool chained = false, bool queued = false, bool quiet = false)
    {
        CClearStagingDirectoryCommandExecutor executor(false, quiet, &m_agent.facade, chained,
                                                       queued);
        return run(executor);
    }
    VexaSim m_sim;
    Agent m_agent;
};

} // namespace

TEST_F(ClearStagingTest, StatesDecideAndTheDirectoryIsEmptied)
{
    set("WZZUVO", "StagingDirectory", kDefault);
    zuvotest::writeFile(kDefault + "/a.scexe", "pkg");
    zuvotest::writeFile(kDefault + "/x64/korm_bin_x64", "tool");

    set("Settings", "RequestStatus", "Staged");
    Output out = clear();
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.printed, "Current deploy status is Staged. Staging directory cannot be cleared "
                           "in this state\n");
    EXPECT_TRUE(QFileInfo::exists(kDefault + "/a.scexe"));

    for (const char* state : {"staging", "Installing", "InstalledPendingReboot"}) {
        set("Settings", "RequestStatus", state);
        EXPECT_EQ(clear(true).result, 1) << state;
        EXPECT_TRUE(QFileInfo::exists(kDefault + "/a.scexe")) << state;
    }
    // The queued variant's chained step clears in every state.
    out = clear(true, true);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, "Cleared Staging directory\n");
    EXPECT_TRUE(QFileInfo(kDefault).isDir());
    EXPECT_EQ(QDir(kDefault).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

    zuvotest::writeFile(kDefault + "/a.scexe", "pkg");
    set("Settings", "RequestStatus", "Idle");
    out = clear();
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, "Cleared Staging directory\n");
    EXPECT_FALSE(QFileInfo::exists(kDefault + "/a.scexe"));

    // Quiet: nothing printed, the line still logged.
    zuvotest::writeFile(kDefault + "/a.scexe", "pkg");
    out = clear(false, false, true);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, "");
    EXPECT_GE(servicetest::countInLog("Cleared Staging directory"), 3);
}

TEST_F(ClearStagingTest, OldDefaultMovesAndMissingDirectoryClearsWithZero)
{
    set("Settings", "RequestStatus", "Idle");
    set("WZZUVO", "StagingDirectory", "/OPT/WZ/WZZUVO/STAGINGDIRECTORY");
    QDir(kDefault).removeRecursively();
    Output out = clear();
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, "Clear staging: Staging directory " + kDefault + " does not exist\n");
    EXPECT_FALSE(QFileInfo::exists(kDefault)) << "nothing is created";
    EXPECT_EQ(m_agent.facade.getString("WZZUVO", "StagingDirectory"), kDefault);
    EXPECT_EQ(resource(m_sim, kRoot)["StagingDirectory"].asString(), kDefault.toStdString());

    zuvotest::writeFile(kDefault + "/a.rpm", "pkg");
    out = clear();
    EXPECT_EQ(out.result, 0);
    EXPECT_FALSE(QFileInfo::exists(kDefault + "/a.rpm"));
}

TEST_F(ClearStagingTest, DirectoriesTheStagingRulesRefuseAreNotTouched)
{
    set("Settings", "RequestStatus", "Idle");
    zuvotest::writeFile("/var/tmp/other/keep.txt", "keep");
    QDir().mkpath("/var/tmp/open");
    QFile::setPermissions("/var/tmp/open", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::WriteOther |
                                               QFileDevice::ReadOther | QFileDevice::ExeOther);
    zuvotest::writeFile("/var/tmp/open/keep.txt", "keep");
    QFile::link("/var/tmp/other", "/var/tmp/link");
    for (const char* path : {"/etc", "/opt/zuvo/vital", "/", "/var/tmp/open", "/var/tmp/link",
                             "/var/tmp/../etc", "relative/dir"}) {
        set("WZZUVO", "StagingDirectory", path);
        const Output out = clear();
        EXPECT_EQ(out.result, 1) << path;
        EXPECT_EQ(out.printed, "Failed to clear staging directory\n") << path;
    }
    EXPECT_TRUE(QFileInfo::exists("/etc/passwd"));
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/open/keep.txt"));
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/other/keep.txt"));
    EXPECT_TRUE(QFileInfo(CHIntent::metadataFilePath("CZUVOData")).exists());
}

TEST_F(ClearStagingTest, IsSelfUpdatePrintsTheWordAndGivesOne)
{
    const struct {
        bool value;
        bool quiet;
        const char* printed;
        const char* logged;
    } rows[] = {
        {true, false, "yes\n", "yes"},
        {false, false, "no\n", "no"},
        {true, true, "", "yes"},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(m_agent.facade.setBool("WZZUVO", "IsSelfUpdate", r.value), 0);
        CIsSelfUpdateCommandExecutor executor(false, r.quiet, &m_agent.facade);
        EXPECT_TRUE(executor.isCommandAllowed());
        const Output out = run(executor);
        EXPECT_EQ(out.result, 1) << r.printed;
        EXPECT_EQ(out.printed.toStdString(), r.printed);
        // Logged whether printed or not: the newest line.
        EXPECT_TRUE(servicetest::agentLog().endsWith(QString("]::") + r.logged)) << r.logged;
    }
}
