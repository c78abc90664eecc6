// The controller-queued update run against the controller stand-in, the esxcli stand-in and
// recording doubles for the clear-staging and reboot executors: what the controller's queue
// items and the agent's pages hold afterwards, what was installed, printed and audited.
#include "vexaqueuedupdatetestsupport.h"

#include "messageidcode.h"
#include "toolrunrecord.h"
#include "vexaupdatetask.h"

#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace queuedtest;
using servicetest::countInLog;

namespace
{
// A member that is absent reads as "", because JsonCpp's const lookup yields a null value and a
// null converts to an empty string. An expectation of "" therefore holds both for a missing member
// and for one stored empty. The value passed in has to be an object or null, and the member must
// not be an array or object.
std::string member(const Json::Value& v, const char* name)
{
    return v[name].asString();
}
} // namespace

// The plain successful path that the other tests depart from: two bundles lie in the repository,
// two queue items name them, and one call of execute() works through both. The checks follow an
// item from its PATCHes and stored state to the esxcli calls, the settings page, the log files and
// the staging directory.
TEST_F(QueuedUpdateTest, MainJobInstallsTwoDueAgentItemsInQueueOrder)
{
    putRepositoryFile("a.zip", bundleComponent("drva_1.0.0-1OEM.700_x.zip"));
    putRepositoryFile("b.zip", bundleComponent("drvb_2.0.0-1OEM.700_x.zip"));
    const QString first = add(agentItem("a.zip"));
    const QString second = add(agentItem("b.zip"));
    // Links are numbered from 1 in the order of adding. The tests rely on this when they name
    // items by number, as in item(2) or itemLink(2), instead of keeping what add() returned.
    ASSERT_EQ(first, itemLink(1));

    auto run = executor();
    EXPECT_EQ(run->execute(), 0);

    EXPECT_EQ(countInLog("Number of entries in the task queue is 2"), 1);
    EXPECT_TRUE(audited("Number of entries in the task queue is 2"));
    for (const QString& link : {first, second}) {
        const QList<Json::Value> patches = patchesOf(link);
        // One PATCH marks the item as begun and one ends it. The count is asserted, not merely
        // expected, because the lines below index both entries.
        ASSERT_EQ(patches.size(), 2) << link;
        // JsonCpp keeps object members sorted by name, so the literal lists ResultLog before State
        // whatever order the members were set in. Comparing the whole text also proves that no
        // further member, such as Result, was sent.
        EXPECT_EQ(compact(patches[0]), R"({"ResultLog":"!ZUVO!","State":"InProgress"})");
        EXPECT_EQ(member(patches[1], "State"), "Complete");
        EXPECT_EQ(compact(patches[1]["Result"]), R"({"MessageId":"Success"})");
        EXPECT_NE(member(patches[1], "ResultLog").find("Return Code : 0"), std::string::npos);
    }
    EXPECT_EQ(member(item(1), "State"), "Complete");
    EXPECT_EQ(member(item(2), "State"), "Complete");
    // The recorded calls stand in the order they were made, so finding drva at index 0 and drvb at
    // index 1 proves queue order and not just that both were installed.
    const QStringList applies = installtest::esxcliCalls().filter("software component apply");
    ASSERT_EQ(applies.size(), 2);
    EXPECT_TRUE(applies[0].contains("drva_1.0.0-1OEM.700_x.zip"));
    EXPECT_TRUE(applies[1].contains("drvb_2.0.0-1OEM.700_x.zip"));
    EXPECT_EQ(member(settings(), "InstallOrStageOccurredViaMode"), "DeployedInAutoVexaQueuedMode");
    EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateCompleted");
    EXPECT_TRUE(QFileInfo::exists("/opt/zuvo/tmp/localhost/a.log"));
    EXPECT_TRUE(QFileInfo::exists("/opt/zuvo/tmp/localhost/b.log"));
    // Nothing stays behind in staging after successful installs. A package refused after its
    // download is treated differently: OnlyPlainBundleFileNamesAreInstalled finds its file still
    // there.
    EXPECT_EQ(installtest::treeOf(kStaging), QStringList());
    // The line is logged once per installed item, hence 2 for this queue.
    EXPECT_EQ(countInLog("Cumulative Reboot  : FALSE"), 2);
    EXPECT_EQ(m_calls, QStringList()) << "staging did not exist: created, not cleared";
}

namespace
{
// Names the repository download was asked for.
QStringList downloads()
{
    QStringList out;
    // A log that is absent has to read as empty here, since a caller deletes it before each run
    // and some of those runs download nothing. Counting just the lines with offset=0 yields one
    // entry per download even when a file is fetched in several pieces at rising offsets. What
    // follows the first "name=" is taken whole, so a name with spaces survives.
    const QString log = QString::fromUtf8(zuvotest::readFile(VexaSim::stateDir() + "/zark.log"));
    for (const QString& line : log.split('\n', Qt::SkipEmptyParts))
        if (line.contains("getoem offset=0 "))
            out << line.section("name=", 1);
    return out;
}
} // namespace

// The page's staging directory passes the staging rules: one below another user's directory
// could be swapped for a link while the run writes into it.
TEST_F(QueuedUpdateTest, StagingDirectoryOfThePageMeetsTheStagingRules)
{
    putRepositoryFile("a.zip", bundleComponent("drva_1.0.0-1OEM.700_x.zip"));
    add(agentItem("a.zip"));
    ASSERT_TRUE(QDir().mkpath("/var/tmp/evil"));
    // The owner just has to be someone other than root. The stage directory itself does not exist
    // yet, so the run must judge the parent to refuse it. Changing the owner needs the privileges
    // of root, which is why the result is asserted.
    ASSERT_EQ(::chown("/var/tmp/evil", 65534, 65534), 0);
    ASSERT_EQ(facade().setString("WZZUVO", "StagingDirectory", "/var/tmp/evil/stage"), 0);

    auto run = executor();
    EXPECT_EQ(run->execute(), StagingDirectoryValidationFailed);
    // The message names both the configured path and the parent that caused the refusal, so an
    // operator can tell which directory to correct.
    EXPECT_EQ(countInLog("Staging dir path /var/tmp/evil/stage cannot be used: /var/tmp/evil on "
                         "it is not owned by root"),
              1);
    // The refusal comes before any effect: the directory is not created, the item stays Pending
    // for a later run, nothing is applied, and neither executor double is called.
    EXPECT_FALSE(QFileInfo::exists("/var/tmp/evil/stage"));
    EXPECT_EQ(member(item(1), "State"), "Pending");
    EXPECT_EQ(installtest::esxcliCalls().filter("software component apply").size(), 0);
    EXPECT_EQ(m_calls, QStringList());
}

// The queue item itself can be read, but the component it points to cannot. The run retries with
// pauses, then ends the item as an Exception and leaves the second item alone.
TEST_F(QueuedUpdateTest, ComponentLinkThatNeverAnswersStopsTheWalk)
{
    add(agentItem("a.zip"));
    add(agentItem("b.zip"));
    // Five reads of the link, each the adapter's three attempts.
    ASSERT_EQ(m_sim.control("rest.fault GET " + componentLink(1) + " 500 15"), "ok");

    auto run = executor();
    EXPECT_EQ(run->execute(), CVEXAQueuedUpdateExecutor::kItemException);

    // Five reads of three attempts make 5 x 3 = 15 requests, the same number the fault was set up
    // for. With fewer faults a later read would succeed and the item would take another path.
    EXPECT_EQ(getsOf(componentLink(1)), 15);
    // Five reads have four pauses between them, so n runs from 1 to 4 and the logged totals are 5,
    // 10, 15 and 20. After the fifth read there is no further pause, which is why a retry count of
    // 5 must not appear.
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(countInLog(QString("Component URI [%1] is unavailable, retry count %2, total "
                                     "waited time=%3")
                                 .arg(componentLink(1))
                                 .arg(n)
                                 .arg(n * 5)),
                  1)
            << n;
    EXPECT_EQ(countInLog("retry count 5"), 0);
    const Json::Value first = item(1);
    EXPECT_EQ(member(first, "State"), "Exception");
    // An unreachable component is reported as a bad parameter, not as a failed update: the run
    // never got as far as installing.
    EXPECT_EQ(member(first["Result"], "MessageId"), "UpdateBadParameter");
    EXPECT_EQ(member(item(2), "State"), "Pending");
    EXPECT_EQ(getsOf(itemLink(2)), 0) << "the walk stopped";
    // The settings page still says completed although an item failed. This message tells that the
    // run is over; the failure shows in the return value and in the item.
    EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateCompleted");
}

// Two refusals at different stages. Names with a path in them are turned down before any download,
// while fw.vmexe64 is a plain name, gets fetched, and is then refused because the package does not
// apply to this host.
TEST_F(QueuedUpdateTest, OnlyPlainBundleFileNamesAreInstalled)
{
    // Just the last row needs a file in the repository, since the names in the other rows must
    // never be asked for.
    putRepositoryFile("fw.vmexe64", "MZ firmware");
    const struct {
        const char* file;
        const char* messageId;
        bool downloaded;
    } rows[] = {
        {"../x.zip", "UpdateBadParameter", false},
        {"sub/x.zip", "UpdateBadParameter", false},
        {"..", "UpdateBadParameter", false},
        {"fw.vmexe64", "UpdateInvalidOS", true},
    };
    for (const auto& row : rows) {
        // Called without items, this empties the queue and restarts the numbering, so item(1)
        // below is the one this row adds.
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        // Without removing the log, downloads() would also report what earlier rows fetched.
        QFile::remove(VexaSim::stateDir() + "/zark.log");
        add(agentItem(row.file));
        auto run = executor();
        EXPECT_EQ(run->execute(), CVEXAQueuedUpdateExecutor::kItemException) << row.file;
        const Json::Value done = item(1);
        EXPECT_EQ(member(done, "State"), "Exception") << row.file;
        // The result log holds nothing but the agent's mark, because no installer ran whose output
        // could follow it.
        EXPECT_EQ(member(done, "ResultLog"), "!ZUVO!") << row.file;
        EXPECT_EQ(member(done["Result"], "MessageId"), row.messageId) << row.file;
        EXPECT_EQ(downloads(), row.downloaded ? QStringList{row.file} : QStringList()) << row.file;
        EXPECT_TRUE(run->cumulativeFailure()) << row.file;
    }
    EXPECT_TRUE(audited("fw.vmexe64 does not apply to VORODU"));
    EXPECT_TRUE(QFileInfo::exists(kStaging + "/fw.vmexe64")) << "left for the operator";
    EXPECT_FALSE(QFileInfo::exists("/var/tmp/x.zip"));
    // The filter is the bare word apply, wider than the "software component apply" used elsewhere,
    // so an install by another esxcli command would be caught as well.
    EXPECT_EQ(installtest::esxcliCalls().filter("apply"), QStringList());
}

// Three items in one walk, each leaving a different set of members to write. The point is that
// values set for one item do not leak into the PATCH of the next.
TEST_F(QueuedUpdateTest, EachItemsPatchCarriesOnlyWhatItsStepsSet)
{
    putRepositoryFile("a.zip", bundleComponent("drva_1.0.0-1OEM.700_x.zip"));
    add(agentItem("a.zip"));
    // Found InProgress but not started by this agent: nothing to write.
    Json::Value foreign = agentItem("b.zip");
    foreign["State"] = "InProgress";
    // The log text lacks the !ZUVO! mark, and that is how the run can tell that another party
    // started the item.
    foreign["ResultLog"] = "started elsewhere";
    add(foreign);
    // A reset asked for and not yet done: only its state.
    Json::Value reset = agentItem("", "ResetServer");
    // This reset has no ResultLog at all, unlike the update items the agent marks when it begins
    // them.
    reset["State"] = "InProgress";
    add(reset);

    auto run = executor();
    EXPECT_EQ(run->execute(), 1);

    ASSERT_EQ(patchesOf(itemLink(1)).size(), 2);
    // The item started elsewhere gets no PATCH and yet does not stop the walk, as the reset behind
    // it is still completed.
    EXPECT_EQ(patchesOf(itemLink(2)).size(), 0);
    const QList<Json::Value> resetPatches = patchesOf(itemLink(3));
    ASSERT_EQ(resetPatches.size(), 1);
    // The exact text matters: the first item of the same walk had both a ResultLog and a Result,
    // and neither may turn up here.
    EXPECT_EQ(compact(resetPatches[0]), R"({"State":"Complete"})");
    EXPECT_EQ(member(item(2), "State"), "InProgress");
    EXPECT_EQ(member(item(2), "ResultLog"), "started elsewhere");
    EXPECT_FALSE(item(2).isMember("Result"));
}

TEST_F(QueuedUpdateTest, AgentItemsFoundInProgressAreFinished)
{
    // Started by this agent in a run that did not end: an exception now.
    Json::Value mine = agentItem("a.zip");
    mine["State"] = "InProgress";
    // Leading blanks and small letters are deliberate: the mark has to be recognised without
    // regard to either. A stricter comparison would take the item for one started elsewhere and
    // leave it InProgress for good.
    mine["ResultLog"] = "  !zuvo! earlier run";
    add(mine);
    Json::Value reset = agentItem("", "ResetServer");
    reset["State"] = "InProgress";
    add(reset);

    auto run = executor();
    EXPECT_EQ(run->execute(), CVEXAQueuedUpdateExecutor::kItemException);
    // QList::value(0) gives a null value when no PATCH was sent, so a missing one shows as a
    // failed comparison and not as an access outside the list. The PATCH has no ResultLog, so the
    // log text of the earlier run stays on the item.
    EXPECT_EQ(compact(patchesOf(itemLink(1)).value(0)),
              R"({"Result":{"MessageId":"UpdateFailed"},"State":"Exception"})");
    // The failed item stops the walk: what follows it waited for it.
    EXPECT_EQ(patchesOf(itemLink(2)).size(), 0);
    EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateCompleted");
}

// Items that belong to the controller are observed, not carried out. The three parts cover one
// that finishes normally, one that vanishes while it is watched, and ones that end badly with or
// without a failing result.
TEST_F(QueuedUpdateTest, ControllerItemsAreWaitedFor)
{
    {
        add(controllerItem("fw1.bin"), "end=Complete after=2");
        putRepositoryFile("a.zip", bundleComponent("drva_1.0.0-1OEM.700_x.zip"));
        add(agentItem("a.zip"));
        auto run = executor();
        EXPECT_EQ(run->execute(), 0);
        EXPECT_EQ(countInLog("Wait for the component fw1.bin to be updated"), 1);
        EXPECT_EQ(countInLog("Component [fw1.bin] deployment completed"), 1);
        EXPECT_EQ(patchesOf(itemLink(1)).size(), 0) << "the controller's own item";
        EXPECT_EQ(member(item(2), "State"), "Complete") << "the walk went on";
        EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateCompleted");
    }
    {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        add(controllerItem("fw2.bin"), "gone=0");
        add(agentItem("b.zip"));
        // The request log is not emptied with the queue, and the first part has already used the
        // link of item 2. Remembering the length restricts the count below to requests of this
        // part.
        const int from = servicetest::restRequests().size();
        // Time is taken from the virtual clock, which the executor's pauses move on. That lets the
        // test cover minutes of waiting without spending them.
        const qint64 start = servicetest::virtualClock().elapsedMs();
        auto run = executor();
        EXPECT_EQ(run->execute(), 1);
        const qint64 waited = servicetest::virtualClock().elapsedMs() - start;
        // A link that answers 404 is not given up at once: the run keeps trying for at least
        // 300000 ms, five minutes. The upper bound leaves room for the other pauses but rules out
        // a much longer wait.
        EXPECT_GE(waited, 300000);
        EXPECT_LT(waited, 400000);
        EXPECT_EQ(countInLog(QString("GET command for %1 failed with return code 404, Task queue "
                                     "URI might have deleted. Please retry the operation to "
                                     "update other pending task queue items.")
                                 .arg(itemLink(1))),
                  1);
        // The message for an ordinary wait that ran out must not appear, so a vanished item stays
        // distinguishable from a slow one.
        EXPECT_EQ(countInLog("Waited for the Vexa task queue for"), 0);
        EXPECT_EQ(getsOf(itemLink(2), from), 0) << "the walk stopped";
        EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateCompleted");
    }
    // An item the controller ended Exception or Expired failed only when its result says so.
    const struct {
        const char* words;
        bool failed;
    } ends[] = {
        {"end=Exception after=1", false},
        {"end=Expired after=1", false},
        {"end=Exception after=1 result=UpdateFailed", true},
        {"end=Exception after=1 result=AlreadyUpToDate", false},
    };
    for (const auto& end : ends) {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        add(controllerItem("fw3.bin"), end.words);
        // The second item is complete before the run begins and asks for a system reset. It makes
        // the outcome of the first visible: the reset is requested when the first did not count as
        // a failure and held back when it did.
        Json::Value done = controllerItem("fw4.bin", "Complete");
        done["Result"]["MessageId"] = "SystemResetRequired";
        add(done);
        m_calls.clear();
        auto run = executor(true);
        // The return value is 0 for each row, the failing one included. A caller who needs to know
        // about a failed controller item has to ask cumulativeFailure().
        EXPECT_EQ(run->execute(), 0) << end.words;
        EXPECT_EQ(run->cumulativeFailure(), end.failed) << end.words;
        // Only a walk without a failure asks for the later item's reboot.
        EXPECT_EQ(member(settings(), "MessageID"),
                  end.failed ? "VexaQueuedUpdateCompleted" : "VexaQueuedUpdateRebootRequired")
            << end.words;
        EXPECT_EQ(m_calls.contains("reboot.execute"), !end.failed) << end.words;
    }
}

// A refusal that precedes the walk: the queue is left as it was, and the reason goes to the
// settings page as an additional message.
TEST_F(QueuedUpdateTest, RunningUpdateManagerRefusesTheRun)
{
    add(agentItem("a.zip"));
    zuvotest::setSimState("ps", "processes", "1 /sbin/init\n812 /opt/korm/korm_service_x64\n");
    auto run = executor();
    EXPECT_EQ(run->execute(), CVEXAQueuedUpdateExecutor::kKormRunning);
    EXPECT_EQ(countInLog("An instance of KORM is already running. Deployment not allowed"), 1);
    const Json::Value ids = settings()["AdditionalMessageIDs"];
    // Asserted because the next check indexes the value; a page without the additional messages
    // should fail here with a clear cause.
    ASSERT_TRUE(ids.isArray());
    EXPECT_NE(ids[0]["MessageID"].asString().find("KormRunningInstanceFound"), std::string::npos)
        << compact(ids);
    // The pattern is anchored to the method and not tied to one item link, so a PATCH to any place
    // in the queue would be noticed.
    EXPECT_EQ(servicetest::restRequests().filter(QRegularExpression("^PATCH .*UpdateTaskQueue")),
              QStringList());
    EXPECT_EQ(member(item(1), "State"), "Pending");
}

TEST_F(QueuedUpdateTest, EmptyQueueWritesNoMessageId)
{
    // A value other than the usual closing ones is put in first. Were the page empty, the test
    // could not tell "left alone" from "never set".
    ASSERT_EQ(facade().setString("Settings", "MessageID", "VexaQueuedUpdatePending"), 0);
    // An old boot time is stored so that the change to None below is the work of this run. With no
    // items there is no reboot to keep a time for.
    ASSERT_EQ(facade().setString("WZZUVO", "LastBootUptime", "20260101000000"), 0);
    // The existing directory is what brings about the clearstaging.execute call. In the first test
    // it does not exist and the call list stays empty.
    QDir().mkpath(kStaging);
    auto run = executor();
    EXPECT_EQ(run->execute(), 0);
    EXPECT_EQ(member(tools(), "LastBootUptime"), "None");
    EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdatePending");
    EXPECT_EQ(m_calls, QStringList{"clearstaging.execute"});
    EXPECT_EQ(countInLog("Number of entries in the task queue"), 0);
}

// Firmware that just Uefi can apply needs a restart, so later items must wait for it. The loop
// runs the same queue with reboots refused and allowed; both report that a reboot is required, but
// they differ in whether the reboot executor is called.
TEST_F(QueuedUpdateTest, UefiItemStopsTheWalkForAReboot)
{
    for (bool allowed : {false, true}) {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        add(controllerItem("bios.bin", "Pending", {"Uefi"}));
        add(agentItem("a.zip"));
        const int from = servicetest::restRequests().size();
        m_calls.clear();
        auto run = executor(allowed);
        EXPECT_EQ(run->execute(), 0);
        EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateRebootRequired") << allowed;
        EXPECT_EQ(getsOf(itemLink(2), from), 0) << "the walk stopped";
        if (allowed) {
            // The final decision hands the reset on with the reboot executor's own settings.
            EXPECT_EQ(m_calls.filter("reboot"), QStringList({"reboot.execute"}));
            EXPECT_EQ(countInLog("which will be deployed by UEFI after a reboot."), 1);
        } else {
            EXPECT_EQ(m_calls.filter("reboot"), QStringList());
            EXPECT_EQ(countInLog("Reset server request is not processed by ZUVO"), 1);
        }
        // Fourteen characters is the length of yyyyMMddhhmmss. The time is stored even when the
        // reboot is refused, because isActivationPending() later compares it to find out whether
        // the host has restarted since.
        EXPECT_EQ(member(tools(), "LastBootUptime").size(), 14u);
    }
    ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
    // With Bmc listed beside Uefi the controller can apply the firmware itself, so the run waits
    // for it as for an ordinary controller item and needs no reboot.
    add(controllerItem("bios2.bin", "Pending", {"Uefi", "Bmc"}), "end=Complete after=1");
    auto run = executor();
    EXPECT_EQ(run->execute(), 0);
    EXPECT_EQ(countInLog("Component [bios2.bin] deployment completed"), 1);
    EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateCompleted");
}

// A reset requested by the queue is carried out even though the run is not permitted to reboot by
// itself. The reboot double returns the value given to it, which shows how the item and the run
// end for each result.
TEST_F(QueuedUpdateTest, AgentResetServerItemIsHandedToTheRebootExecutor)
{
    for (int rebootResult : {0, int(Success), int(RebootError)}) {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        const int from = servicetest::restRequests().size();
        add(agentItem("", "ResetServer"));
        add(agentItem("a.zip"));
        m_calls.clear();
        // The first argument refuses reboots, so the override call expected below is what lets the
        // reset through.
        auto run = executor(false, rebootResult);
        EXPECT_EQ(run->execute(), rebootResult);
        EXPECT_EQ(m_calls.filter("reboot"),
                  QStringList({"reboot.override(true)", "reboot.execute"}));
        const QList<Json::Value> patches = patchesOf(itemLink(1), from);
        // A reset takes three PATCHes where an update takes two: InProgress, then Complete without
        // a Result, then the Result. When the reboot executor returns RebootError, the third turns
        // the state from Complete to Exception.
        ASSERT_EQ(patches.size(), 3);
        EXPECT_EQ(compact(patches[1]), R"({"ResultLog":"!ZUVO!","State":"Complete"})");
        EXPECT_EQ(member(patches[2]["Result"], "MessageId"),
                  rebootResult == RebootError ? "UpdateFailed" : "Success");
        EXPECT_EQ(member(patches[2], "State"),
                  rebootResult == RebootError ? "Exception" : "Complete");
        EXPECT_EQ(getsOf(itemLink(2), from), 0) << "the walk stopped";
        // The reset is handed on; nothing is left for the final decision to ask for.
        EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateCompleted");
    }
}

// Two causes keep a queued reset from being handed on, and in both the item must not remain
// Complete. The rows differ in the message left on the settings page: the console case keeps its
// own, the other ends with the ordinary completed message.
TEST_F(QueuedUpdateTest, QueuedResetNotCarriedOutIsNoSuccess)
{
    const struct {
        const char* name;
        const char* requestor;
        bool uptimeReadable;
        const char* messageId; // the settings page's, after the run
    } rows[] = {
        {"console state never ready", "WZE Corlane", true, "RebootCouldNotBeHonored"},
        {"uptime unreadable", "OS Administrator", false, "VexaQueuedUpdateCompleted"},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        ASSERT_EQ(facade().setString("WZZUVO", "OperationRequestor", row.requestor), 0);
        ASSERT_EQ(facade().setString("Settings", "RequestStatus", "Staged"), 0);
        zuvotest::setSimState("esxcli", "uptime.rc", row.uptimeReadable ? "0" : "1");
        const int from = servicetest::restRequests().size();
        add(agentItem("", "ResetServer"));
        m_calls.clear();
        // Reboots are allowed and the double would return 0, so the failure can come just from the
        // reset not being handed on.
        auto run = executor(true, 0);
        EXPECT_EQ(run->execute(), 1) << row.name;
        EXPECT_EQ(m_calls.filter("reboot.execute"), QStringList()) << row.name;
        const QList<Json::Value> patches = patchesOf(itemLink(1), from);
        ASSERT_EQ(patches.size(), 3) << row.name;
        EXPECT_EQ(member(patches[2]["Result"], "MessageId"), "UpdateFailed") << row.name;
        EXPECT_EQ(member(patches[2], "State"), "Exception") << row.name;
        // The last PATCH is checked above; here the item as the controller holds it is checked
        // too, so the Complete written by the second PATCH is known to be replaced.
        EXPECT_EQ(member(item(1)["Result"], "MessageId"), "UpdateFailed") << row.name;
        EXPECT_EQ(member(item(1), "State"), "Exception") << row.name;
        EXPECT_EQ(member(settings(), "MessageID"), row.messageId) << row.name;
    }
}

TEST_F(QueuedUpdateTest, FailedFirmwarePackageStopsTheWalk)
{
    // The second item's bundle is valid and available. If the walk went on it would be installed,
    // so the empty list of apply calls at the end does prove the stop.
    putRepositoryFile("b.zip", bundleComponent("drvb_2.0.0-1OEM.700_x.zip"));
    const struct {
        const char* name;
        QByteArray package;
    } rows[] = {
        {"failure status", installtest::packageScript()},
        {"cannot be started", "#!/nonexistent/interpreter\n"},
    };
    // Makes the package script of the first row end with status 9. The second row never gets to
    // run a script, so the setting has no effect there.
    zuvotest::setSimState("package", "fw.vmexe64.rc", "9");
    for (const auto& row : rows) {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        putRepositoryFile("fw.zip", installtest::zipOf({{"fw.vmexe64", row.package}}));
        add(agentItem("fw.zip"));
        add(agentItem("b.zip"));
        const int from = servicetest::restRequests().size();
        auto run = executor();
        EXPECT_EQ(run->execute(), CVEXAQueuedUpdateExecutor::kItemException) << row.name;
        const Json::Value failed = item(1);
        EXPECT_EQ(member(failed, "State"), "Exception") << row.name;
        EXPECT_EQ(member(failed["Result"], "MessageId"), "UpdateFailed") << row.name;
        EXPECT_TRUE(run->cumulativeFailure()) << row.name;
        EXPECT_EQ(member(item(2), "State"), "Pending") << row.name;
        EXPECT_EQ(getsOf(itemLink(2), from), 0) << row.name << ": the walk stopped";
        EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateCompleted") << row.name;
    }
    EXPECT_EQ(installtest::esxcliCalls().filter("software component apply"), QStringList());
}

// The waiting time is the smaller of the requested seconds and the item's time limit. 45 s under
// 30 minutes stays 45000 ms, "90" under 1 minute is cut to 60000 ms, and "soon" is no number and
// gives no wait, while the item still succeeds.
TEST_F(QueuedUpdateTest, WaitItemLastsItsSecondsAtMostItsTimeOut)
{
    const struct {
        // The type is Json::Value because the seconds may arrive as a number or as text, and both
        // forms have to be accepted.
        Json::Value seconds;
        int minutes;
        qint64 sleptMs;
    } rows[] = {{45, 30, 45000}, {"90", 1, 60000}, {"soon", 30, 0}};
    for (const auto& row : rows) {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        Json::Value wait = agentItem("", "Wait");
        wait["WaitTimeSeconds"] = row.seconds;
        wait["ExecutionTimeoutMinutes"] = row.minutes;
        add(wait);
        qint64 longest = 0;
        // The longest single sleep is recorded because the run may make shorter pauses of its own,
        // and a sum would mix those in.
        servicetest::virtualClock().onSleep = [&](int ms) { longest = qMax<qint64>(longest, ms); };
        auto run = executor();
        EXPECT_EQ(run->execute(), 0);
        // The hook refers to a local of this loop pass while the clock outlives it, so it has to
        // be removed before the pass ends.
        servicetest::virtualClock().onSleep = nullptr;
        // Sleeps below 45000 ms count as none, which filters out the run's other pauses. A new row
        // that expects a shorter wait would need a lower threshold here.
        EXPECT_EQ(longest < 45000 ? 0 : longest, row.sleptMs) << compact(row.seconds);
        EXPECT_EQ(compact(patchesOf(itemLink(1)).value(1)),
                  R"({"Result":{"MessageId":"Success"},"ResultLog":"!ZUVO!","State":"Complete"})");
    }
}

// Here isActivationPending() is asked directly and execute() is never called. The first half
// decides by the stored message and boot time, the second by where a firmware item stands in the
// queue.
TEST_F(QueuedUpdateTest, ActivationIsPendingUntilTheRebootOrAtAFirmwareItem)
{
    // Two boot times an hour apart are stored in turn. The one from an hour ago has to count as
    // the host's present boot, and the one from two hours ago as an earlier boot, which means a
    // restart has happened since.
    const QDateTime boot = QDateTime::currentDateTime().addSecs(-3600);
    Json::Value done = controllerItem("fw.bin", "Complete");
    add(done);
    ASSERT_EQ(facade().setString("Settings", "MessageID", "VexaQueuedUpdateRebootRequired"), 0);
    ASSERT_EQ(facade().setString("WZZUVO", "LastBootUptime", boot.toString("yyyyMMddhhmmss")), 0);
    // 87 is the number finalMessageId() gives where the settings page says
    // VexaQueuedUpdateRebootRequired, as FinalDecisionOnReboots shows.
    EXPECT_TRUE(executor()->isActivationPending()) << "87, no reboot since";
    ASSERT_EQ(facade().setString("WZZUVO", "LastBootUptime",
                                 boot.addSecs(-3600).toString("yyyyMMddhhmmss")),
              0);
    EXPECT_FALSE(executor()->isActivationPending()) << "87, rebooted since";
    EXPECT_EQ(countInLog("Reboot detected. Use -verify command to move the state to activated"), 1);

    // These rows run with the stored times of the rebooted case still in place, so a true result
    // comes from the queue. A firmware item counts when the items before it are complete and just
    // Uefi can apply it; a pending item in front, or Bmc in its list, makes the answer false.
    const struct {
        const char* name;
        QList<Json::Value> items;
        bool pending;
    } rows[] = {
        {"firmware item first", {controllerItem("b.bin", "Pending", {"Uefi"})}, true},
        {"after a complete item",
         {controllerItem("a.bin", "Complete"), controllerItem("b.bin", "Pending", {"Uefi"})},
         true},
        {"after a pending item",
         {controllerItem("a.bin"), controllerItem("b.bin", "Pending", {"Uefi"})},
         false},
        {"firmware with the controller",
         {controllerItem("b.bin", "Pending", {"Uefi", "Bmc"})},
         false},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        for (const Json::Value& v : row.items)
            add(v);
        EXPECT_EQ(executor()->isActivationPending(), row.pending) << row.name;
    }
    // The count matches the two rows that expect false.
    EXPECT_EQ(countInLog("Current deploy status is Idle. Activation cannot be performed."), 2);
}

// Four reasons not to carry out an agent item. They differ in the return value and in what is
// written to the item, but in each case the item behind it is not read.
TEST_F(QueuedUpdateTest, AgentItemsOutsideTheirWindowOrCommand)
{
    // The time is in UTC, so the ISO text ends in Z and does not depend on the time zone of the
    // machine running the tests.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const struct {
        const char* name;
        QString command;
        QString startAfter;
        QString expire;
        int result;
        const char* patch; // the last PATCH, "" none
    } rows[] = {
        {"expired, also when not yet started", "ApplyUpdate", now.addDays(1).toString(Qt::ISODate),
         now.addDays(-1).toString(Qt::ISODate), 0, R"({"ResultLog":"!ZUVO!","State":"Expired"})"},
        {"not due", "ApplyUpdate", now.addDays(1).toString(Qt::ISODate), "", 0, ""},
        {"command not carried out", "RESETBMC", "", "", 96,
         R"({"Result":{"MessageId":"UpdateNotApplicable"},"ResultLog":"!ZUVO!","State":"Exception"})"},
        {"unknown command", "Reflash", "", "", 96,
         R"({"Result":{"MessageId":"UpdateNotApplicable"},"ResultLog":"!ZUVO!","State":"Exception"})"},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        const int from = servicetest::restRequests().size();
        Json::Value v = agentItem("a.zip", row.command);
        // The member is added only when the row has a value, so the other rows test an absent
        // start time and not an empty text.
        if (!row.startAfter.isEmpty())
            v["StartAfter"] = row.startAfter.toStdString();
        if (!row.expire.isEmpty())
            v["Expire"] = row.expire.toStdString();
        add(v);
        add(agentItem("b.zip"));
        auto run = executor();
        EXPECT_EQ(run->execute(), row.result) << row.name;
        const QList<Json::Value> patches = patchesOf(itemLink(1), from);
        // The list is tested first because last() must not be called on an empty one. An empty
        // text then stands for "no PATCH" on both sides.
        EXPECT_EQ(patches.isEmpty() ? std::string() : compact(patches.last()), row.patch)
            << row.name;
        EXPECT_EQ(getsOf(itemLink(2), from), 0) << row.name << ": the walk stopped";
        EXPECT_EQ(run->cumulativeFailure(), row.result == 96) << row.name;
    }
}

// Once the walk is over the run decides whether to reboot. The first part has an item that asks
// for a reset while reboots are refused; the rows then take an item that asks for none and let the
// RebootOptions setting decide.
TEST_F(QueuedUpdateTest, FinalDecisionOnReboots)
{
    {
        Json::Value done = controllerItem("fw.bin", "Complete");
        done["Result"]["MessageId"] = "SystemResetRequired";
        add(done);
        auto run = executor();
        EXPECT_EQ(run->execute(), 0);
        EXPECT_EQ(run->finalMessageId(), 87);
        EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateRebootRequired");
        EXPECT_EQ(countInLog("Reset server request is not processed by ZUVO"), 1);
        EXPECT_EQ(m_calls.filter("reboot"), QStringList()) << "reboot not allowed";
    }
    // The comparison of Action is case-sensitive: "Always" leads to message 87 and a reboot, while
    // "always" is treated like "Never" and ends with 89 and no reboot.
    const struct {
        const char* action;
        int messageId;
        bool reset;
    } rows[] = {{"always", 89, false}, {"Always", 87, true}, {"Never", 89, false}};
    for (const auto& row : rows) {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        add(controllerItem("fw.bin", "Complete"));
        HSharedPtr options(new CHIntent());
        options->setString("Action", row.action);
        // The stored options persist between rows, so each row has to overwrite them before its
        // run.
        ASSERT_EQ(facade().setHIntent("Settings", "RebootOptions", options), 0);
        m_calls.clear();
        auto run = executor(true);
        EXPECT_EQ(run->execute(), 0) << row.action;
        EXPECT_EQ(run->finalMessageId(), row.messageId) << row.action;
        EXPECT_EQ(m_calls.filter("reboot"),
                  row.reset ? QStringList{"reboot.execute"} : QStringList())
            << row.action;
    }
}

// processResetServer() is called directly, without a queue. Its argument says whether the reset
// comes from a queue item (true) or from the final decision (false), and the requestor decides
// whether the console state has to be ready first.
TEST_F(QueuedUpdateTest, ResetHandlingByRequestor)
{
    const struct {
        const char* name;
        const char* before;
        const char* during; // written during the 30 s wait, "" nothing
        // Being unlike the 0 and 1 the method returns itself, the 5 in these rows shows that the
        // reboot executor's result is passed on unchanged.
        int result;
        QStringList calls;
    } rows[] = {
        {"ready", "InstalledPendingReboot", "", 5, {"reboot.override(true)", "reboot.execute"}},
        {"never ready", "Staged", "", 1, {}},
        {"ready during the wait",
         "Staged",
         "InstalledPendingReboot",
         5,
         {"reboot.override(true)", "reboot.execute"}},
    };
    for (const auto& row : rows) {
        // Publishing the request state synchronises the requestor: it is set again.
        ASSERT_EQ(facade().setString("WZZUVO", "OperationRequestor", "wze corlane"), 0);
        ASSERT_EQ(facade().setString("Settings", "RequestStatus", row.before), 0);
        m_calls.clear();
        int waits = 0;
        // The hook is called for each sleep on the virtual clock, so other pauses are let through
        // uncounted. For the console wait it can change the request state in the middle, which is
        // how the third row becomes ready without a second thread.
        servicetest::virtualClock().onSleep = [&](int ms) {
            if (ms != CVEXAQueuedUpdateExecutor::kConsoleStateWaitMs)
                return;
            ++waits;
            if (*row.during)
                facade().setString("Settings", "RequestStatus", row.during);
        };
        auto run = executor(false, 5);
        EXPECT_EQ(run->processResetServer(true), row.result) << row.name;
        servicetest::virtualClock().onSleep = nullptr;
        EXPECT_EQ(m_calls, row.calls) << row.name;
        // A state that is ready at once causes no wait, and one that is not is waited for a single
        // time and then read again, so waits can never exceed 1 here.
        EXPECT_EQ(waits, QString(row.before) == "Staged" ? 1 : 0) << row.name;
        // The boot time is stored in the row that is never ready too, so its presence does not
        // prove that a reset was handed on.
        EXPECT_EQ(member(tools(), "LastBootUptime").size(), 14u) << row.name;
        if (row.result == 1) {
            EXPECT_EQ(member(settings(), "MessageID"), "RebootCouldNotBeHonored");
            // The refused reset leaves the request state as it was.
            EXPECT_EQ(member(settings(), "RequestStatus"), "Staged");
        }
    }
    EXPECT_TRUE(audited("Operation requestor is wze corlane and state is Staged, could not honor "
                        "the reset server request"));

    // A local requestor: a queue item's reset always goes on; the final decision's needs leave.
    ASSERT_EQ(facade().setString("WZZUVO", "OperationRequestor", "OS Administrator"), 0);
    m_calls.clear();
    EXPECT_EQ(executor(false, 0)->processResetServer(true), 0);
    EXPECT_EQ(m_calls, QStringList({"reboot.override(true)", "reboot.execute"}));
    m_calls.clear();
    // The executor is kept in a variable because finalMessageId() has to be read from the same
    // object that refused the reset.
    auto refused = executor(false, 0);
    // Both the override and the call itself are missing when the final decision asks without
    // permission. The return value is 1, and 87 remains as the message so that the reboot is still
    // known to be required.
    EXPECT_EQ(refused->processResetServer(false), 1);
    EXPECT_EQ(refused->finalMessageId(), 87);
    EXPECT_EQ(m_calls, QStringList());
    EXPECT_EQ(countInLog("Set the zuvo service mode to autodeployreboot using command zuvo -set "
                         "mode=autodeployreboot or issue zuvo -deployreboot ondemand command"),
              1);

    // The host's uptime cannot be read: nothing is handed on.
    zuvotest::setSimState("esxcli", "uptime.rc", "1");
    m_calls.clear();
    // Neither the permission to reboot nor a queue item's claim helps when the uptime is
    // unreadable.
    EXPECT_EQ(executor(true, 0)->processResetServer(true), 1);
    EXPECT_EQ(m_calls, QStringList());
    // The time stored by the calls above is overwritten with an empty one, not kept. An old value
    // left there could later be mistaken for the boot before this reset.
    EXPECT_EQ(member(tools(), "LastBootUptime"), "");
    EXPECT_EQ(countInLog("Reset server request is not processed by ZUVO as server uptime is empty "
                         "or cannot be read"),
              1);
}

// Both rows use the same bundle file, so it is the Version of the queue item that decides. The
// installed agent has to count as no older than 2023.10.00.9 and as older than 2023.11.00; a
// change of that version means new numbers here.
TEST_F(QueuedUpdateTest, AgentSelfUpdateIsInstalledOnlyWhenNewer)
{
    putRepositoryFile("tools.zip", bundleComponent("zuvo_2023.11.00-1OEM.700_x.zip"));
    const struct {
        const char* version;
        const char* state;
        const char* messageId;
        bool selfUpdate;
    } rows[] = {
        {"2023.10.00.9", "Complete", "AlreadyUpToDate", false},
        {"2023.11.00", "Complete", "Success", true},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        // The flag is persistent and the second row leaves it set, so each row starts by clearing
        // it.
        ASSERT_EQ(facade().setBool("WZZUVO", "IsSelfUpdate", false), 0);
        Json::Value v = agentItem("tools.zip");
        // Mixed case and repeated blanks are deliberate: the agent's own package has to be
        // recognised by its name in spite of both.
        v["Component"]["Name"] = "kelvane   TOOLS for the host";
        v["Component"]["Version"] = row.version;
        add(v);
        auto run = executor();
        EXPECT_EQ(run->execute(), 0) << row.version;
        const Json::Value done = item(1);
        EXPECT_EQ(member(done, "State"), row.state) << row.version;
        EXPECT_EQ(member(done["Result"], "MessageId"), row.messageId) << row.version;
        EXPECT_EQ(tools()["IsSelfUpdate"].asBool(), row.selfUpdate) << row.version;
    }
    EXPECT_EQ(countInLog("Component (tools.zip) is already up to date. skipping the update"), 1);
    // One call over both rows: the row that is up to date ends as Complete without installing.
    EXPECT_EQ(installtest::esxcliCalls().filter("software component apply").size(), 1);
}

// An agent that replaces itself cannot close its own item, so the next process does. The item
// looks just like one left by a run that broke off; the IsSelfUpdate flag is what keeps it from
// being failed as in AgentItemsFoundInProgressAreFinished.
TEST_F(QueuedUpdateTest, SelfUpdateItemIsFinishedByTheNewAgent)
{
    for (const char* code : {"0", "96"}) {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        const int from = servicetest::restRequests().size();
        Json::Value v = agentItem("tools.zip");
        v["State"] = "InProgress";
        v["ResultLog"] = "!ZUVO!";
        add(v);
        ASSERT_EQ(facade().setBool("WZZUVO", "IsSelfUpdate", true), 0);
        // The third argument hands the new agent the return code of the finished installation, 0
        // or 96.
        auto run = executor(false, 0, code);
        EXPECT_EQ(run->execute(), 0) << code;
        const QList<Json::Value> patches = patchesOf(itemLink(1), from);
        // A single PATCH is enough, as the item was already marked InProgress before the agent was
        // replaced.
        ASSERT_EQ(patches.size(), 1) << code;
        EXPECT_EQ(member(patches[0], "State"), QString(code) == "96" ? "Exception" : "Complete");
        EXPECT_EQ(member(patches[0]["Result"], "MessageId"), "Success");
        EXPECT_FALSE(member(patches[0], "ResultLog").empty());
        // The flag has to be cleared after use. Left set, it would make a later interrupted item
        // look like a finished self-update.
        EXPECT_FALSE(tools()["IsSelfUpdate"].asBool()) << code;
    }
    EXPECT_TRUE(QFileInfo::exists("/opt/zuvo/tmp/localhost/tools.log"));
}

// An item may bring a configuration file for its component. The rows vary the path, the type and
// the encoding of that data; a file that cannot be written is logged, but the component is
// installed regardless.
TEST_F(QueuedUpdateTest, ConfigurationFileIsWrittenWithoutFollowingALink)
{
    putRepositoryFile("a.zip", bundleComponent("drva_1.0.0-1OEM.700_x.zip"));
    zuvotest::writeFile("/var/tmp/target.ini", "keep me");
    QDir().mkpath("/var/tmp/comp");
    // The link stands at the very path the first row writes to. If the write went through it,
    // target.ini would change; the checks at the end compare both files.
    ASSERT_TRUE(QFile::link("/var/tmp/target.ini", "/var/tmp/comp/conf.ini"));
    const struct {
        const char* name;
        const char* json;
        const char* path;
        bool written;
        const char* logged;
    } rows[] = {
        {"file in small letters, over a link",
         R"({"Type":"file","FileName":"/var/tmp/comp/conf.ini","Content":"key=1\n"})",
         "/var/tmp/comp/conf.ini", true, nullptr},
        {"missing folders made",
         R"({"Type":"File","FileName":"/var/tmp/new/deep/conf.ini","Content":"x"})",
         "/var/tmp/new/deep/conf.ini", true, nullptr},
        {"relative path", R"({"Type":"File","FileName":"conf.ini","Content":"x"})", "conf.ini",
         false, "Component Configuration file generation failed."},
        {"climbing path",
         R"({"Type":"File","FileName":"/var/tmp/comp/../../etc/x.ini","Content":"x"})",
         "/etc/x.ini", false, "Component Configuration file generation failed."},
        {"other type", R"({"Type":"Registry","FileName":"/var/tmp/r.ini","Content":"x"})",
         "/var/tmp/r.ini", false,
         "Only file variable type is supported for component configuration"},
        {"not JSON", "not json", "", false,
         "Component configuration data can not be converted to JSON data"},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        Json::Value v = agentItem("a.zip");
        // The configuration travels as JSON text encoded in Base64. The "not JSON" row is validly
        // encoded too, so it fails at the parsing and not at the decoding.
        v["Component"]["Configuration"] = QByteArray(row.json).toBase64().toStdString();
        add(v);
        auto run = executor();
        EXPECT_EQ(run->execute(), 0) << row.name;
        EXPECT_EQ(member(item(1), "State"), "Complete") << row.name << ": installed all the same";
        // isFile() follows links, so the link to target.ini would satisfy it without anything
        // being written. The second condition demands that a real file has taken the link's place.
        EXPECT_EQ(QFileInfo(row.path).isFile() && !QFileInfo(row.path).isSymLink(), row.written)
            << row.name;
        if (row.logged) {
            // At least one and not exactly one, because the log is shared and two rows expect the
            // same message.
            EXPECT_GE(countInLog(row.logged), 1) << row.name;
        }
    }
    EXPECT_EQ(zuvotest::readFile("/var/tmp/comp/conf.ini"), QByteArray("key=1\n"));
    EXPECT_EQ(zuvotest::readFile("/var/tmp/target.ini"), QByteArray("keep me"));
    // Qt's permission flags are hexadecimal digits, not octal ones: 0x0070 covers the group and
    // 0x0007 the others. The mask 0x0077 therefore tests read, write and execute for both.
    EXPECT_EQ(int(QFileInfo("/var/tmp/comp/conf.ini").permissions()) & 0x0077, 0)
        << "group and others cannot read it";
    EXPECT_TRUE(audited("Component configuration file /var/tmp/comp/conf.ini is written"));
}

// The item has to be marked InProgress before the installation begins. If the controller does not
// accept the mark, nothing is installed, since an interrupted run could not be recognised later.
TEST_F(QueuedUpdateTest, RefusedInProgressPatchStopsBeforeInstalling)
{
    putRepositoryFile("a.zip", bundleComponent("drva_1.0.0-1OEM.700_x.zip"));
    add(agentItem("a.zip"));
    add(agentItem("b.zip"));
    // Every attempt refused; the item itself still reads.
    ASSERT_EQ(m_sim.control("rest.fault PATCH " + itemLink(1) + " 500 3"), "ok");
    auto run = executor();
    EXPECT_EQ(run->execute(), 0);
    // The three refused attempts belong to one update of the item, so the failure is logged once.
    EXPECT_EQ(countInLog("Updating task queue item failed with return code 18"), 1);
    EXPECT_EQ(installtest::esxcliCalls().filter("apply"), QStringList());
    EXPECT_EQ(member(item(1), "State"), "Pending");
    EXPECT_EQ(getsOf(itemLink(2)), 0) << "the walk stopped";
}

// An item of this agent found "InProgress" whose package an earlier process started and
// recorded: while its group lives, the walk ends at the item (no PATCH, no later item read, no
// final message id, the staging directory not cleared). A group that is gone or a leader's pid
// another process took fails the item and stops the walk; a run past its own limit is ended
// first.
TEST_F(QueuedUpdateTest, AnItemAnEarlierRunStillInstallsIsLeftToIt)
{
    // Live is a running group within its limit, Gone one that has already exited, Reused a running
    // process whose recorded start no longer matches, and PastLimit a running group whose time is
    // up. Only Live may hold the item.
    enum class Leader { Live, Gone, Reused, PastLimit };
    const struct {
        const char* name;
        Leader leader;
        bool held;
    } rows[] = {{"its group lives", Leader::Live, true},
                {"its group is gone", Leader::Gone, false},
                {"its pid is another process's", Leader::Reused, false},
                {"past its own limit", Leader::PastLimit, false}};
    // The directory has to exist, otherwise no clearing would be called for and the check that
    // tells held rows from the others would mean nothing.
    QDir().mkpath(kStaging);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(m_sim.control("taskqueue.set"), "ok");
        Json::Value mine = agentItem("a.zip");
        mine["State"] = "InProgress";
        mine["ResultLog"] = "!ZUVO!";
        const QString first = add(mine);
        const QString second = add(agentItem("b.zip"));
        // Stored as the state of a run in progress, so that a held row can show it unchanged and
        // the other rows can show it replaced.
        ASSERT_EQ(facade().setString("Settings", "MessageID", "VexaQueuedUpdateInProgress"), 0);
        const pid_t leader =
            pid_t(zuvotest::spawnGroup(row.leader == Leader::Gone ? "exit 0" : "sleep 60"));
        // The cleanup signals the group with kill(-leader). A leader of 0 would aim that at the
        // test's own process group, so the test must stop here on a bad value.
        ASSERT_GT(leader, 0);
        // Reaping the child frees its pid. Until then it would remain as a zombie, and a probe
        // with signal 0 would still find it.
        if (row.leader == Leader::Gone)
            ::waitpid(leader, nullptr, 0);
        {
            // The scope ties the record to the link of the first item, so the run can match it to
            // the item found InProgress. The block closes it before the executor starts, and the
            // record has to remain on disk.
            CToolRunRecord::Scope scope(first);
            // The limit is in milliseconds. The clock moves on by 1000 below, which is past a
            // limit of 1 and far short of 1800000, that is 30 minutes.
            CToolRunRecord::runStarted(leader, row.leader == Leader::PastLimit ? 1 : 1800000);
        }
        if (row.leader == Leader::Reused) {
            QByteArray record = zuvotest::readFile(CToolRunRecord::path());
            // Puts a 1 in front of the stored start value, so 5000 would become 15000. The pid is
            // still alive but no longer matches the record. This works only while the number
            // directly follows the colon in the file.
            record.replace("\"leaderStart\":", "\"leaderStart\":1");
            zuvotest::writeFile(CToolRunRecord::path(), record);
        }
        // The run's own limit passes on the clock.
        servicetest::virtualClock().advance(1000);
        const int from = servicetest::restRequests().size();
        m_calls.clear();

        auto run = executor();
        EXPECT_EQ(run->execute(), row.held ? 1 : CVEXAQueuedUpdateExecutor::kItemException);
        EXPECT_EQ(getsOf(second, from), 0) << "no later item read";
        // Clearing while the earlier run still installs would take its files away from under it,
        // so a held row must not do so.
        EXPECT_EQ(m_calls.contains("clearstaging.execute"), !row.held);
        if (row.held) {
            EXPECT_EQ(patchesOf(first, from).size(), 0);
            EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateInProgress");
            EXPECT_EQ(countInLog("Component a.zip is still being installed by an earlier run; try "
                                 "again later"),
                      1);
            // Signal 0 is not delivered; it just tests whether the process exists.
            EXPECT_EQ(::kill(leader, 0), 0) << "left running";
            EXPECT_TRUE(QFileInfo::exists(CToolRunRecord::path()));
        } else {
            EXPECT_EQ(compact(patchesOf(first, from).value(0)),
                      R"({"Result":{"MessageId":"UpdateFailed"},"State":"Exception"})");
            EXPECT_EQ(member(settings(), "MessageID"), "VexaQueuedUpdateCompleted");
            // The record goes once the item is closed, so it cannot be applied to a later run of
            // the same link.
            EXPECT_FALSE(QFileInfo::exists(CToolRunRecord::path()));
        }
        if (row.leader == Leader::PastLimit) {
            int status = 0;
            // The leader is a child of the test process, so the test has to collect its status
            // even though the executor ended it. A termination by signal sets it apart from a
            // sleep that simply ran out.
            ASSERT_EQ(::waitpid(leader, &status, 0), leader);
            EXPECT_TRUE(WIFSIGNALED(status)) << "ended at its limit";
            EXPECT_EQ(countInLog("Timeout occurred = 1"), 1);
        } else if (row.leader != Leader::Gone) {
            ::kill(-leader, SIGKILL);
            ::waitpid(leader, nullptr, 0);
        }
        // A held row leaves its record on disk. Without this the next row would begin with the
        // record of a process that has just been killed.
        CToolRunRecord::remove();
    }
}
