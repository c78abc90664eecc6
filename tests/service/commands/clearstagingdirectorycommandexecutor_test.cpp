// CLEARSTAGING and its chained form as the operator and the staging directory see them: the
// states that refuse, the old default moved, a directory the staging rules refuse left alone,
// and a missing directory that clears with 0.
#include "clearstagingdirectorycommandexecutor.h"

#include "isselfupdatecommandexecutor.h"
#include "metadata/metadatatestsupport.h"
#include "sandboxtest.h"
#include "stagingpathrules.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace metadatatest;

namespace
{

// The path a stored old default is rewritten to, as the test of the moved default checks.
const QString kDefault = QStringLiteral("/opt/zuvo/tmp/stagingdirectory");

struct Output {
    int result;
    QString printed;
};

// Capturing starts right before the execution, so printed holds the command's own console text and
// nothing from the setup.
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
    // The constructor takes quiet second and chained and queued last, in another order than this
    // helper. An executor is made per call, so only the stored settings and the disk carry over
    // from one clear to the next.
    Output clear(bool chained = false, bool queued = false, bool quiet = false)
    {
        CClearStagingDirectoryCommandExecutor executor(false, quiet, &m_agent.facade, chained,
                                                       queued);
        return run(executor);
    }
    // Declared before the agent, so it is built first and destroyed last: the agent has its
    // controller for its whole life.
    VexaSim m_sim;
    Agent m_agent;
};

} // namespace

TEST_F(ClearStagingTest, StatesDecideAndTheDirectoryIsEmptied)
{
    set("WZZUVO", "StagingDirectory", kDefault);
    zuvotest::writeFile(kDefault + "/a.scexe", "pkg");
    // A file below a subdirectory, so that the clear has to descend and remove x64 as well.
    zuvotest::writeFile(kDefault + "/x64/korm_bin_x64", "tool");

    set("Settings", "RequestStatus", "Staged");
    Output out = clear();
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.printed, "Current deploy status is Staged. Staging directory cannot be cleared "
                           "in this state\n");
    EXPECT_TRUE(QFileInfo::exists(kDefault + "/a.scexe"));

    // The chained form without the queued flag is refused too, and "staging" in lower case shows
    // that the state is compared without regard to case.
    for (const char* state : {"staging", "Installing", "InstalledPendingReboot"}) {
        set("Settings", "RequestStatus", state);
        EXPECT_EQ(clear(true).result, 1) << state;
        EXPECT_TRUE(QFileInfo::exists(kDefault + "/a.scexe")) << state;
    }
    // The queued variant's chained step clears in every state.
    out = clear(true, true);
    // The state is still InstalledPendingReboot from the last round of the loop, so the queued
    // flag alone makes the difference.
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, "Cleared Staging directory\n");
    // The directory has to survive its own clearing: only its content goes.
    EXPECT_TRUE(QFileInfo(kDefault).isDir());
    EXPECT_EQ(QDir(kDefault).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

    // The directory was just emptied, so it needs a new file before the plain form can prove
    // anything.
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
    // The three successful clears, queued, idle and quiet, log one line each; the refused ones do
    // not count towards it.
    EXPECT_GE(servicetest::countInLog("Cleared Staging directory"), 3);
}

TEST_F(ClearStagingTest, OldDefaultMovesAndMissingDirectoryClearsWithZero)
{
    set("Settings", "RequestStatus", "Idle");
    set("WZZUVO", "StagingDirectory", "/OPT/WZ/WZZUVO/STAGINGDIRECTORY");
    // Removed so that the first clear meets the moved path without a directory behind it.
    QDir(kDefault).removeRecursively();
    Output out = clear();
    EXPECT_EQ(out.result, 0);
    // The message names the new default, not the upper-case path that was set: the move comes
    // before the look at the disk.
    EXPECT_EQ(out.printed, "Clear staging: Staging directory " + kDefault + " does not exist\n");
    EXPECT_FALSE(QFileInfo::exists(kDefault)) << "nothing is created";
    // The move is stored, not just used for this run: both the agent's value and the controller's
    // root resource now hold the new path.
    EXPECT_EQ(m_agent.facade.getString("WZZUVO", "StagingDirectory"), kDefault);
    EXPECT_EQ(resource(m_sim, kRoot)["StagingDirectory"].asString(), kDefault.toStdString());

    // The second clear starts from the rewritten setting and takes the ordinary way.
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
    // Owner and others get full access and the group none, which is mode 0707: a directory anyone
    // may write to.
    QFile::setPermissions("/var/tmp/open", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::WriteOther |
                                               QFileDevice::ReadOther | QFileDevice::ExeOther);
    zuvotest::writeFile("/var/tmp/open/keep.txt", "keep");
    QFile::link("/var/tmp/other", "/var/tmp/link");
    // The paths fail for different reasons: system directories and the root itself, a directory
    // others can write, a link, a path that climbs to /etc by "..", and one that is not absolute.
    for (const char* path : {"/etc", "/opt/zuvo/vital", "/", "/var/tmp/open", "/var/tmp/link",
                             "/var/tmp/../etc", "relative/dir"}) {
        set("WZZUVO", "StagingDirectory", path);
        const Output out = clear();
        EXPECT_EQ(out.result, 1) << path;
        EXPECT_EQ(out.printed, "Failed to clear staging directory\n") << path;
    }
    // A refusal message alone would not prove that nothing was deleted first, so a file behind
    // several of the refused paths is checked as well.
    EXPECT_TRUE(QFileInfo::exists("/etc/passwd"));
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/open/keep.txt"));
    EXPECT_TRUE(QFileInfo::exists("/var/tmp/other/keep.txt"));
    EXPECT_TRUE(QFileInfo(CHIntent::metadataFilePath("CZUVOData")).exists());
}

// One staging directory named in every form a console or a SET may write, judged by the rules
// and then cleared: only the forms that lead there by root's own directories and links empty
// it. The last form passes the rules while /tmp/swap is missing; another user's link appears
// there before the directory is opened (as a mkdir/rmdir loop does only sometimes).
TEST_F(ClearStagingTest, EveryFormOfOnePathThroughTheRulesAndTheClear)
{
    // Without root the lchown below fails, and the links meant to be root's would belong to
    // someone else.
    ASSERT_EQ(geteuid(), 0u) << "the ownership rules need root";
    set("Settings", "RequestStatus", "Idle");
    const QString real = "/var/tmp/real/stage";
    const QStringList files = {"a.rpm", "b.rpm", "c.rpm"};
    // Run before each row, because an accepted form empties the directory. The modes are set
    // explicitly so that the umask of the test run cannot decide whether the rules accept the
    // path.
    const auto fill = [&] {
        for (const QString& f : files)
            zuvotest::writeFile(real + "/" + f, "pkg");
        ASSERT_EQ(::chmod("/var/tmp/real", 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0700), 0);
    };
    // lchown changes the link itself; chown would follow it and give away /var/tmp/real, which
    // would spoil the rows that must be accepted.
    const auto userLink = [](const char* target, const char* link) {
        ASSERT_EQ(::symlink(target, link), 0) << link;
        ASSERT_EQ(::lchown(link, 65534, 65534), 0) << link;
    };
    // Made by root and left as it is, so it differs from userlink in nothing but its owner.
    ASSERT_EQ(::symlink("/var/tmp/real", "/tmp/rootlink"), 0);
    userLink("/var/tmp/real", "/tmp/userlink");
    userLink("/var/tmp/real/stage", "/tmp/userleaf");
    // Read by the hook through a reference, so one hook serves the whole table and each row turns
    // it on or off.
    bool swap = false;
    // Runs between the check of the path and its opening. The look for an existing link keeps a
    // repeated call in the same row from failing on a name that is already taken.
    CStagingPathRules::setBeforeOpen([&](const QString&) {
        if (swap && !QFileInfo("/tmp/swap").isSymLink())
            userLink("/var/tmp/real", "/tmp/swap");
    });
    const QString userLinkOnTheWay =
        "/tmp/userlink on it is a link not owned by root in a directory others can write";
    const QString swapOnTheWay =
        "/tmp/swap on it is a link not owned by root in a directory others can write";
    const struct {
        const char* form;
        const char* path;
        bool swapped;
        // An empty refusal marks a form that must be opened and emptied; the expectations on
        // result, text and files are derived from it.
        QString refusal;
    } rows[] = {
        {"as given", "/var/tmp/real/stage", false, ""},
        {"trailing /", "/var/tmp/real/stage/", false, ""},
        {"doubled /", "/var/tmp//real//stage", false, ""},
        {"a root link on the way", "/tmp/rootlink/stage", false, ""},
        {"another user's link on the way", "/tmp/userlink/stage", false, userLinkOnTheWay},
        {"the same with a trailing /", "/tmp/userlink/stage/", false, userLinkOnTheWay},
        {"another user's link at the end", "/tmp/userleaf", false, "it is a link"},
        {"the same with a trailing /", "/tmp/userleaf/", false, "it is a link"},
        {"the same with doubled /", "/tmp//userleaf//", false, "it is a link"},
        {"an ancestor swapped after the check", "/tmp/swap/stage", true, swapOnTheWay},
    };
    for (const auto& r : rows) {
        fill();
        ::unlink("/tmp/swap");
        swap = r.swapped;
        QString refusal;
        // Asked directly as well, because the command prints one general message and would hide
        // which rule refused.
        CStagingPathRules::open(QString::fromUtf8(r.path), refusal);
        EXPECT_EQ(refusal, r.refusal) << r.form;

        ::unlink("/tmp/swap");
        set("WZZUVO", "StagingDirectory", r.path);
        // /tmp/swap was removed again just before, so in the swapped row the command meets the
        // same late link as the direct call did.
        const Output out = clear();
        const bool emptied = r.refusal.isEmpty();
        EXPECT_EQ(out.result, emptied ? 0 : 1) << r.form;
        EXPECT_EQ(out.printed,
                  emptied ? "Cleared Staging directory\n" : "Failed to clear staging directory\n")
            << r.form;
        // Looks at the real directory rather than the form given: an accepted form leaves no file
        // there, a refused one all three. The listing is sorted by name, like the list it is
        // compared with.
        EXPECT_EQ(QDir(real).entryList(QDir::Files), emptied ? QStringList() : files) << r.form;
    }
    // The hook refers to local variables of this test, so it has to go before they do; otherwise a
    // later opening would call into a dead frame.
    CStagingPathRules::setBeforeOpen(nullptr);
}

// The clear empties the directory the rules judged, in place, through its descriptor: a root
// link on the way repointed after the check leaves its new target whole, and the directory
// itself is neither removed nor made again, so nobody can take its name meanwhile.
TEST_F(ClearStagingTest, EmptiesInPlaceOnlyTheDirectoryJudged)
{
    ASSERT_EQ(geteuid(), 0u) << "the ownership rules need root";
    set("Settings", "RequestStatus", "Idle");
    const QString real = "/var/tmp/real/stage";
    const QString other = "/var/tmp/other/stage";
    // Hidden files and a nested directory, which a clear that lists only plain names or only the
    // top level would leave behind.
    for (const char* f : {"a.rpm", ".hidden", "x64/korm_bin_x64", "x64/rest/.conf"})
        zuvotest::writeFile(real + "/" + f, "staged");
    // The same last name, stage, under another parent: once the link is repointed,
    // /tmp/rootlink/stage is a valid path to this directory, and a clear that went by the path
    // again would empty it.
    zuvotest::writeFile(other + "/keep.txt", "keep");
    ASSERT_EQ(::chmod("/var/tmp/real", 0755), 0);
    // Both trees get the same modes, so the second one would pass the rules as well and is not
    // spared by a refusal.
    ASSERT_EQ(::chmod("/var/tmp/other", 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(other).constData(), 0700), 0);
    // A link inside is removed as a link: what it leads to stays.
    ASSERT_EQ(::symlink(QFile::encodeName(other).constData(),
                        QFile::encodeName(real + "/elsewhere").constData()),
              0);
    ASSERT_EQ(::symlink("/var/tmp/real", "/tmp/rootlink"), 0);
    struct stat before;
    // Taken before the clear, to compare the identity of the directory and not just its name.
    ASSERT_EQ(::stat(QFile::encodeName(real).constData(), &before), 0);

    // Runs once the judged directory is open: from here on the path leads to the other tree, while
    // the open descriptor still means the first.
    CStagingPathRules::setAfterOpen([](const QString&) {
        ::unlink("/tmp/rootlink");
        ASSERT_EQ(::symlink("/var/tmp/other", "/tmp/rootlink"), 0);
    });
    set("WZZUVO", "StagingDirectory", "/tmp/rootlink/stage");
    const Output out = clear();
    // Dropped at once, so that no later opening repoints the link again.
    CStagingPathRules::setAfterOpen(nullptr);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.printed, "Cleared Staging directory\n");
    // Hidden and System are needed in the filter: without them a leftover .hidden would not show
    // and the directory would pass as empty.
    EXPECT_EQ(
        QDir(real).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
        QStringList());
    // Covers both ways into the other tree, the repointed link on the path and the link named
    // elsewhere inside the cleared directory.
    EXPECT_EQ(QDir(other).entryList(QDir::Files), QStringList{"keep.txt"});
    struct stat after;
    ASSERT_EQ(::stat(QFile::encodeName(real).constData(), &after), 0);
    // A directory removed and made again could have the right name and mode; the inode number is
    // what ties it to the one that was judged.
    EXPECT_EQ(after.st_ino, before.st_ino) << "emptied in place, never made again";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, 0u);
}

// The answer is in the word, not in the result: execute() gives 1 for yes and for no alike, so a
// caller cannot take 1 for a failure here.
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
    // The third row repeats a yes in quiet mode, where the console stays empty and the log is the
    // only place for the answer.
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
