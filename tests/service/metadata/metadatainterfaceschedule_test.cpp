// Schedule state, the staging directory's check and repair, and the update mode, against the
// controller stand-in: what the controller's pages, the local copies and the file system show.
#include "metadatainterface.h"

#include "metadatatestsupport.h"
#include "stagingpathrules.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace metadatatest;
using servicetest::countInLog;

// These tests drive a MetadataInterface and compare what it reports with what ends up stored. The
// first needs only a local JsonInterface; the others start a VexaSim and act through an Agent,
// reading the controller's side with resource(), the local side with local() and the log with
// countInLog(). Where pages are compared, initNamespaces must come first so that both sides hold
// them. The staging tests also change the real file system under /tmp and /var/tmp, so rows and
// tests depend on which paths exist at that moment.
TEST(MetadataFacadeSchedule, StateNamesAndPending)
{
    // Codes outside the named range (-1, 0, 1 and 9) fall back to Idle. Pending is not one
    // contiguous range: 2 and 4 to 7 count, while 3 and 8 have names of their own but wait for
    // nothing.
    const struct {
        int code;
        const char* name;
        bool pending;
    } rows[] = {
        {-1, "Idle", false},
        {0, "Idle", false},
        {1, "Idle", false},
        {2, "Pending", true},
        {3, "CouldNotHonor", false},
        {4, "WaitingForStageAndDeploy", true},
        {5, "WaitingForRetryStageAndDeploy", true},
        {6, "WaitingForDeploy", true},
        {7, "ScheduleDeployInProgress", true},
        {8, "Completed", false},
        {9, "Idle", false},
    };
    JsonInterface json;
    // With a null first argument, the state can only come from the JsonInterface.
    MetadataInterface facade(nullptr, &json);
    for (const auto& r : rows) {
        EXPECT_EQ(MetadataInterface::scheduleStateToString(r.code), r.name) << r.code;
        json.setScheduleStatus(r.code);
        // The code comes back as stored: 9 stays 9 even though its name is Idle.
        EXPECT_EQ(facade.getScheduleState(), r.code);
        EXPECT_EQ(facade.isSchedulePending(), r.pending) << r.code;
    }
}

TEST(MetadataFacadeSchedule, StatusGoesToBothSides)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    const std::string etag = local("CZUVOSettingsData")["etag"].asString();
    agent.facade.setScheduleStatus(3);
    // Two vocabularies exist for one code: scheduleStateToString names 3 CouldNotHonor, while the
    // status text written to the pages is Missed.
    EXPECT_EQ(agent.facade.getScheduleStatusText(), "Missed");
    EXPECT_EQ(local("CZUVOSettingsData")["Schedule"]["ScheduleStatus"].asString(), "Missed");
    EXPECT_EQ(resource(sim, kSettings)["Schedule"]["ScheduleStatus"].asString(), "Missed");
    // The record keeps the ETag of the page it took, as after a property write.
    EXPECT_EQ(local("CZUVOSettingsData")["etag"].asString(), etag);
    EXPECT_TRUE(local("CZUVOSettingsData")["isWriteSynced"].asBool());
}

TEST(MetadataFacadeSchedule, LegacyControllerHasNoQueuedUpdates)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent(false);
    EXPECT_EQ(agent.facade.checkUpdateMode(), 85);
    EXPECT_EQ(agent.facade.getUpdateModeCode(), 85);
    EXPECT_FALSE(agent.facade.isVexaQueuedUpdateMode());
    EXPECT_FALSE(agent.facade.hasVexaTaskQueueEntries());
    // Having no queued updates is an answer, not a failed check, so no error may be logged.
    EXPECT_EQ(countInLog("Unable to check update mode from KVR"), 0);
}

TEST(MetadataFacadeStaging, CheckAndRepair)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(geteuid(), 0u) << "the ownership rule needs root";
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    // The table below spells this name out as a literal; this ties the literal to the message id.
    const QString failed = CGlobal::messageIdName(StagingDirectoryValidationFailed);
    ASSERT_EQ(failed, "StagingDirectoryValidationFailed");
    // symlink and mkdir fail on a name that already exists, so /tmp/s and /tmp/nobody must be
    // absent when the test starts.
    ASSERT_EQ(::symlink("/etc", "/tmp/s"), 0);
    ASSERT_EQ(::mkdir("/tmp/nobody", 0700), 0);
    ASSERT_EQ(::chown("/tmp/nobody", 65534, 65534), 0);

    // Row order matters for the last two: the first creates the directory and the second finds it
    // there. Their messages show the clearing rule: the validation message is removed whatever its
    // letter case, and another message is left alone.
    const struct {
        const char* name;
        const char* path;
        const char* messageBefore;
        bool valid;
        const char* messageAfter;
        const char* logged; // %1: the path
    } cases[] = {
        {"relative", "rel/dir", "None", false, "StagingDirectoryValidationFailed",
         "Staging dir path rel/dir is not an absolute path"},
        {"system directory", "/etc", "None", false, "StagingDirectoryValidationFailed",
         "Staging dir path /etc cannot be used: it is a top-level directory"},
        {"root", "/", "None", false, "StagingDirectoryValidationFailed",
         "Staging dir path / cannot be used: it is the root directory"},
        {"inside /usr", "/usr/x", "None", false, "StagingDirectoryValidationFailed",
         "Staging dir path /usr/x cannot be used: it lies in /usr"},
        {"agent's files", "/opt/zuvo/vital", "None", false, "StagingDirectoryValidationFailed",
         "Staging dir path /opt/zuvo/vital cannot be used: it lies in /opt/zuvo outside"},
        {"link to /etc", "/tmp/s", "None", false, "StagingDirectoryValidationFailed",
         "Staging dir path /tmp/s cannot be used: it leads to /etc"},
        {"someone else's", "/tmp/nobody", "None", false, "StagingDirectoryValidationFailed",
         "Staging dir path /tmp/nobody cannot be used: it is not owned by root"},
        {"line feed", "/tmp/a\nb", "None", false, "StagingDirectoryValidationFailed",
         "Staging dir path /tmp/a?b cannot be used: it holds a control character"},
        {"missing, created", "/var/tmp/zuvo/stagingdirectory", "stagingdirectoryvalidationfailed",
         true, "", "Staging dir path /var/tmp/zuvo/stagingdirectory does not exist"},
        {"present, other message kept", "/var/tmp/zuvo/stagingdirectory", "SomethingElse", true,
         "SomethingElse", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QString::fromUtf8(c.path);
        // exists() follows links, so a dangling link would count as absent without the isSymLink()
        // test.
        const bool existed = QFileInfo::exists(path) || QFileInfo(path).isSymLink();
        ASSERT_EQ(agent.json.setString("CZUVOData", "StagingDirectory", path, "", false), 0);
        ASSERT_EQ(agent.facade.setString("Settings", "MessageID", c.messageBefore), 0);
        // The flag starts as the opposite of the expected value, so a match proves the update
        // wrote it. For /etc it starts true and must end false.
        ASSERT_EQ(agent.facade.setBool("WZZUVO", "IsStagingPathValid", !c.valid), 0);
        // Every refused row adds this same line, so it is compared with a count taken before the
        // update, not with a fixed number.
        const int notValid = countInLog("Staging dir path  is not valid");

        agent.facade.updateStagingPathValidity();

        EXPECT_EQ(resource(sim, kRoot)["IsStagingPathValid"].asBool(), c.valid);
        EXPECT_EQ(local("CZUVOData")["IsStagingPathValid"].asBool(), c.valid);
        EXPECT_EQ(resource(sim, kSettings)["MessageID"].asString(), c.messageAfter);
        EXPECT_EQ(local("CZUVOSettingsData")["MessageID"].asString(), c.messageAfter);
        if (*c.logged) {
            // An exact count of 1 works because each row's text names its own path or reason.
            EXPECT_EQ(countInLog(QString::fromUtf8(c.logged)), 1) << c.logged;
        }
        if (c.valid) {
            struct stat st;
            // lstat does not follow a link, so a link to a directory would fail the next check.
            ASSERT_EQ(::lstat(c.path, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly
            // owner-only.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        } else {
            // The empty out text: the repair never runs on a refused path.
            EXPECT_EQ(countInLog("Staging dir path  is not valid"), notValid + 1);
            // A refusal neither creates nor removes anything: a missing path stays missing and an
            // existing one stays.
            EXPECT_EQ(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), existed);
        }
    }
    EXPECT_TRUE(QFileInfo("/tmp/s").isSymLink());
    EXPECT_EQ(countInLog("Creation of staging dir"), 0);
}

// The check and the use see one directory: the path is taken in one spelling, and once it
// exists it is judged again as opened. /tmp/swap is missing when the rules judge the path and
// becomes another user's directory holding the staging directory before it is opened.
TEST(MetadataFacadeStaging, TheCheckAndTheUseSeeOneDirectory)
{
    VexaSim sim;
    START_KVR(sim);
    ASSERT_EQ(geteuid(), 0u) << "the ownership rule needs root";
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);
    ASSERT_EQ(::mkdir("/var/tmp/zs", 0700), 0);
    ASSERT_EQ(::symlink("/var/tmp/zs", "/tmp/userleaf"), 0);
    // lchown changes the link itself. chown would follow it and give away /var/tmp/zs, which the
    // first two rows need owned by root.
    ASSERT_EQ(::lchown("/tmp/userleaf", 65534, 65534), 0);
    bool swap = false;
    CStagingPathRules::setBeforeOpen([&](const QString&) {
        // The guard lets the hook run more than once in a pass; a second mkdir would fail.
        if (!swap || QFileInfo::exists("/tmp/swap"))
            return;
        ASSERT_EQ(::mkdir("/tmp/swap", 0755), 0);
        ASSERT_EQ(::mkdir("/tmp/swap/stage", 0700), 0);
        // Only the parent changes owner. The stage directory below it stays root's, so the refusal
        // must come from looking at the ancestors.
        ASSERT_EQ(::chown("/tmp/swap", 65534, 65534), 0);
    });
    const struct {
        const char* form;
        const char* path;
        bool swapped;
        const char* used; // empty: refused
        const char* refusal;
    } rows[] = {
        {"trailing /", "/var/tmp/zs/", false, "/var/tmp/zs", ""},
        {"doubled /", "/var/tmp//zs", false, "/var/tmp/zs", ""},
        {"another user's link at the end, trailing /", "/tmp/userleaf/", false, "",
         "Staging dir path /tmp/userleaf cannot be used: it is a link"},
        {"an ancestor that becomes another user's", "/tmp/swap/stage", true, "",
         "Staging dir path /tmp/swap/stage cannot be used: /tmp/swap on it is not owned by root"},
    };
    for (const auto& r : rows) {
        // Both entry points must agree: validateStagingPath reads the path from the local record
        // and returns the spelling to use, while prepareStagingDirectory takes it as an argument.
        for (const bool prepare : {false, true}) {
            SCOPED_TRACE(std::string(r.form) + (prepare ? " (prepare)" : " (validate)"));
            // Without this the second pass would find /tmp/swap already there, and the hook would
            // have nothing to swap after the rules had judged the path.
            QDir("/tmp/swap").removeRecursively();
            swap = r.swapped;
            // Both passes log the same refusal, so the count goes from 0 to 1 and then from 1 to
            // 2.
            const int refusals = *r.refusal ? countInLog(r.refusal) : 0;
            bool accepted = false;
            QString used;
            if (prepare) {
                accepted = agent.facade.prepareStagingDirectory(QString::fromUtf8(r.path));
            } else {
                ASSERT_EQ(agent.json.setString("CZUVOData", "StagingDirectory", r.path, "", false),
                          0);
                accepted = agent.facade.validateStagingPath(used);
                EXPECT_EQ(used, QString::fromUtf8(r.used));
            }
            EXPECT_EQ(accepted, *r.used != 0);
            if (*r.refusal) {
                EXPECT_EQ(countInLog(r.refusal), refusals + 1);
            }
        }
    }
    // The hook holds a reference to the local swap, so it must be cleared before that variable
    // goes out of scope.
    CStagingPathRules::setBeforeOpen(nullptr);
}

TEST(MetadataFacadeStaging, MissingMemberAndFailedCreation)
{
    VexaSim sim;
    START_KVR(sim);
    Agent agent;
    ASSERT_EQ(agent.facade.initNamespaces(false), 0);

    // The record is valid JSON but has no StagingDirectory, which must be treated as a refused
    // path.
    zuvotest::writeFile(CHIntent::metadataFilePath("CZUVOData"), "{\"Mode\":\"autostage\"}");
    QString path;
    EXPECT_FALSE(agent.facade.validateStagingPath(path));
    EXPECT_EQ(countInLog("Staging dir path from wzzuvo namespace could not be fetched"), 1);
    agent.facade.updateStagingPathValidity();
    EXPECT_EQ(countInLog("Staging dir path  is not valid"), 1);
    EXPECT_FALSE(resource(sim, kRoot)["IsStagingPathValid"].asBool());
    EXPECT_EQ(resource(sim, kSettings)["MessageID"].asString(), "StagingDirectoryValidationFailed");

    // A file where a parent directory should be.
    zuvotest::writeFile("/var/tmp/plain", "x");
    // This path passes the rules and fails only at creation. A regular file as parent stops even
    // root, which a permission bit would not.
    ASSERT_EQ(
        agent.json.setString("CZUVOData", "StagingDirectory", "/var/tmp/plain/stage", "", false),
        0);
    agent.facade.updateStagingPathValidity();
    EXPECT_EQ(countInLog("Creation of staging dir /var/tmp/plain/stage failed"), 1);
    // The flag was already false from the first half, so this shows that a failed creation does
    // not turn it true.
    EXPECT_FALSE(resource(sim, kRoot)["IsStagingPathValid"].asBool());
}
